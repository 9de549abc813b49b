// The one road from the desktop's commands to the daemon's HTTP API. Stateless: every call reads
// the base URL anew, builds a fresh client, sends one request and decodes the whole reply.
// Calls block the calling (worker) thread until the daemon answers; there is no time-out.
#pragma once

#include <string>
#include <string_view>

#include "lib/records/records.hpp"
#include "lumox/result.hpp"

namespace lumox::commands {

inline constexpr std::string_view kDefaultDaemonUrl = "http://127.0.0.1:47821";

// LUMOXD_URL when it is set and valid UTF-8 (used exactly as it is, an empty value included),
// else the daemon's default address.
std::string daemon_base_url();

// The raw operations: base URL + path, one request, the status rule. Each gives back the whole
// reply body on success. `body` is already-written JSON text.
Result<std::string> daemon_get_body(const std::string& path);
Result<std::string> daemon_post_body(const std::string& path, const std::string& body);
Result<std::string> daemon_put_body(const std::string& path, const std::string& body);
Result<std::string> daemon_patch_body(const std::string& path, const std::string& body);

// A deletion accepts every status and stops reading as soon as the headers have arrived.
Result<void> daemon_delete(const std::string& path);

inline constexpr const char* kDecodeError = "error decoding response body";

// Reads a body into the record a command expects, every fault becoming the one decode text.
template <class T>
Result<T> decode_reply(const Result<std::string>& body) {
  if (!body) return body.error();
  auto record = read_record<T>(*body);
  if (!record) return fail(kDecodeError);
  return std::move(record).value();
}

template <class T>
Result<T> daemon_get(const std::string& path) {
  return decode_reply<T>(daemon_get_body(path));
}
template <class T>
Result<T> daemon_post(const std::string& path, const std::string& body) {
  return decode_reply<T>(daemon_post_body(path, body));
}
template <class T>
Result<T> daemon_put(const std::string& path, const std::string& body) {
  return decode_reply<T>(daemon_put_body(path, body));
}
template <class T>
Result<T> daemon_patch(const std::string& path, const std::string& body) {
  return decode_reply<T>(daemon_patch_body(path, body));
}

}  // namespace lumox::commands
