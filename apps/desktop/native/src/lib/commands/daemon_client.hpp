// The one road from the desktop's commands to the daemon's HTTP API. Stateless: every call reads
// the base URL anew, builds a fresh client, sends one request and decodes the whole reply.
// A started call holds no thread while it waits for the daemon; its outcome comes on the thread
// that runs the desktop's outgoing exchanges. Every call has a deadline for its connection, and a
// call that only reads one for its reply as well, so a daemon that hangs gives an error in time.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <string_view>

#include "lib/records/records.hpp"
#include "lumox/result.hpp"

namespace lumox::commands {

inline constexpr std::string_view kDefaultDaemonUrl = "http://127.0.0.1:47821";

// LUMOXD_URL when it is set and valid UTF-8 (used exactly as it is, an empty value included),
// else the daemon's default address.
std::string daemon_base_url();

// How long a call may wait: for its connection to the daemon (every call), and for the whole
// reply (only the calls that read; a write, and above all a skill's installation, may take long).
// In builds with test seams LUMOX_TEST_DAEMON_CONNECT_MS and LUMOX_TEST_DAEMON_REPLY_MS replace
// the two values, read at each call.
struct DaemonDeadlines {
  std::chrono::milliseconds connect{5'000};
  std::chrono::milliseconds reply{30'000};
};
DaemonDeadlines daemon_deadlines();

using BodyDone = std::function<void(Result<std::string>)>;
using DeleteDone = std::function<void(Result<void>)>;

// The raw operations: base URL + path, one request, the status rule. Each gives back the whole
// reply body on success. `body` is already-written JSON text. `done` gets the outcome, on the
// calling thread when nothing could be sent, otherwise on the thread of the outgoing exchanges.
void start_daemon_get(const std::string& path, BodyDone done);
void start_daemon_post(const std::string& path, const std::string& body, BodyDone done);
void start_daemon_put(const std::string& path, const std::string& body, BodyDone done);
void start_daemon_patch(const std::string& path, const std::string& body, BodyDone done);
// A deletion accepts every status and stops reading as soon as the headers have arrived.
void start_daemon_delete(const std::string& path, DeleteDone done);

inline constexpr const char* kDecodeError = "error decoding response body";

// Reads a body into the record a command expects, every fault becoming the one decode text.
template <class T>
Result<T> decode_reply(const Result<std::string>& body) {
  if (!body) return body.error();
  auto record = read_record<T>(*body);
  if (!record) return fail(kDecodeError);
  return std::move(record).value();
}

}  // namespace lumox::commands
