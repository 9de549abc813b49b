/*
 * Builds the reply values that handlers return and looks up request and reply headers. The three
 * json_text_reply forms differ only in where the body lives: an owned string, a shared string, or
 * a sealed text whose string and file both borrow ownership of the one sealed object. Stream
 * bodies are counted across all threads so that the one whose destruction brings the count to zero
 * asks for freed heap memory to be given back.
 */
#include "main/http/message.hpp"

#include <algorithm>
#include <atomic>

#include <nlohmann/json.hpp>

#include "lumox/heap.hpp"
#include "lumox/sealed_text.hpp"

namespace lumox::http {

namespace {

// Stream bodies alive right now in the whole process; increments can be relaxed because only the
// decrement that reaches zero acts on the count.
std::atomic<long> g_live_streams{0};

// Scans in header order, so with duplicate names the first one wins; names are compared exactly,
// so callers must pass them in lower case.
const std::string* find_header(const Headers& headers, std::string_view lower_name) {
  for (const auto& h : headers) {
    if (h.name == lower_name) return &h.value;
  }
  return nullptr;
}

}  // namespace

StreamBody::StreamBody() { g_live_streams.fetch_add(1, std::memory_order_relaxed); }

StreamBody::~StreamBody() {
  // A thousand streams leave their connection buffers, transfers and parser texts as free memory
  // spread over every heap; without a trim most of it stays resident for the daemon's life.
  if (g_live_streams.fetch_sub(1, std::memory_order_acq_rel) == 1) lumox::release_free_heap_soon();
}

const std::string* Request::header(std::string_view lower_name) const { return find_header(headers, lower_name); }

const std::string* Reply::header(std::string_view lower_name) const { return find_header(headers, lower_name); }

void Reply::set_header(std::string name, std::string value) {
  // Removing every match first keeps the name unique even if duplicates were pushed earlier; the
  // new header goes last in the send order.
  std::erase_if(headers, [&](const Header& h) { return h.name == name; });
  headers.push_back(Header{std::move(name), std::move(value)});
}

Reply text_reply(std::uint16_t status, std::string text) {
  Reply r;
  r.status = status;
  r.headers.push_back(Header{"content-type", std::string(kTextPlain)});
  r.body = std::move(text);
  return r;
}

Reply json_reply(const nlohmann::ordered_json& value) {
  std::string text;
  try {
    // The strict handler makes invalid UTF-8 throw instead of being replaced, which turns into the
    // 500 below.
    text = value.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::strict);
  } catch (const nlohmann::ordered_json::exception& e) {
    return text_reply(500, e.what());
  }
  Reply r;
  r.status = 200;
  r.headers.push_back(Header{"content-type", std::string(kApplicationJson)});
  r.body = std::move(text);
  return r;
}

Reply json_text_reply(lumox::Result<std::string> written) {
  if (!written) return text_reply(500, std::move(written).error().message);
  Reply r;
  r.status = 200;
  r.headers.push_back(Header{"content-type", std::string(kApplicationJson)});
  r.body = std::move(*written);
  return r;
}

Reply json_text_reply(const lumox::Result<std::shared_ptr<const std::string>>& written) {
  if (!written) return text_reply(500, written.error().message);
  Reply r;
  r.status = 200;
  r.headers.push_back(Header{"content-type", std::string(kApplicationJson)});
  r.shared_body = *written;
  return r;
}

Reply json_text_reply(const lumox::Result<std::shared_ptr<const lumox::SealedText>>& written) {
  if (!written) return text_reply(500, written.error().message);
  const auto& sealed = *written;
  // Aliasing constructor: the pointer aims at the text but shares ownership of the whole sealed
  // object, so the text (and its file) live as long as the reply holds either.
  Reply r = json_text_reply(
      lumox::Result<std::shared_ptr<const std::string>>(std::shared_ptr<const std::string>(sealed, &sealed->text)));
  // body_file is set only when the sealed text's file tests true; otherwise the reply carries the
  // shared text alone.
  if (sealed->file) r.body_file = std::shared_ptr<const lumox::UniqueFd>(sealed, &sealed->file);
  return r;
}

Reply empty_reply(std::uint16_t status) {
  Reply r;
  r.status = status;
  return r;
}

Reply error_response(std::uint16_t status, const lumox::Error& failure) {
  return text_reply(status, std::string(failure.message));
}

Reply event_stream_reply(std::shared_ptr<StreamBody> body, KeepAlive keep_alive) {
  Reply r;
  r.status = 200;
  r.headers.push_back(Header{"content-type", "text/event-stream"});
  r.headers.push_back(Header{"cache-control", "no-cache"});
  r.stream = std::move(body);
  r.keep_alive = std::move(keep_alive);
  return r;
}

}  // namespace lumox::http
