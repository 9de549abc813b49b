// Event streams: text events that are joined, taken in turns and paced by the page.
//
// A flush takes at most flow::kScriptsCallBytes from the streams that have something, smaller
// backlogs first and at most an even share of what is left each, and hands it to the page in one
// function call whose body carries the text as string literals. The text is never a call's
// argument: the engine turns each argument into a script value in this process on its way to the
// page, and those values stayed here, all of a flood's text, long after the page had taken it
// (memory the allocator could not give back, since it was still held). A body is handed over as
// it is and nothing of it stays. At most
// flow::kScriptsCallsInFlight such calls are with the page at once, and the next flush runs when
// one of them has finished. A stream with only a few bytes waiting (a key's echo) does not wait for
// that: it goes at once in a small call of its own, behind no more than the calls the page already
// has, however much another stream has queued.
//
// This is the way of a page whose process has no stream reader: once the page's process says it
// reads streams from sockets, new streams go that way instead (stream_sockets.cpp), and their text
// never crosses as a call's arguments.
//
// Either way the page hands the text to its listeners through the bridge script's deliverStream,
// which tells the window how much of each stream its listeners have taken in (a terminal widget
// once it has parsed the text); only then, or when the text is dropped, is it settled and reported
// to the stream's `delivered`.
#include <algorithm>
#include <array>
#include <deque>
#include <optional>

#include "lib/log/log.hpp"
#include "lib/platform/gobject.hpp"
#include "lib/shell/core.hpp"
#include "lib/shell/events.hpp"
#include "lib/shell/flow_control.hpp"
#include "lib/shell/stream_state.hpp"
#include "lumox/heap.hpp"
#include "lumox/utf16_length.hpp"

namespace lumox::desktop::shell {

using nlohmann::json;

namespace {

// Bytes that a script string literal cannot hold as they are: quotes, backslashes, control
// characters, and the lead byte of U+2028/U+2029 (checked further where it occurs).
constexpr std::array<bool, 256> kSpecial = [] {
  std::array<bool, 256> t{};
  for (int c = 0; c < 0x20; ++c) t[static_cast<std::size_t>(c)] = true;
  t['"'] = t['\\'] = true;
  t[0xE2] = true;
  return t;
}();

void escape_into(std::string& out, std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  const std::size_t n = text.size();
  std::size_t run = 0;
  for (std::size_t i = 0; i < n; ++i) {
    const unsigned char c = p[i];
    if (!kSpecial[c]) continue;
    if (c == 0xE2) {
      // U+2028 and U+2029 end a line in older script grammars; the other characters after E2 pass.
      if (i + 2 >= n || p[i + 1] != 0x80 || (p[i + 2] != 0xA8 && p[i + 2] != 0xA9)) continue;
      out.append(text.data() + run, i - run);
      out += p[i + 2] == 0xA8 ? "\\u2028" : "\\u2029";
      i += 2;
      run = i + 1;
      continue;
    }
    out.append(text.data() + run, i - run);
    run = i + 1;
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        out += "\\u00";
        out.push_back(kHex[c >> 4]);
        out.push_back(kHex[c & 0xF]);
    }
  }
  out.append(text.data() + run, n - run);
}

// One stream's share of a flush.
struct Chunk {
  std::shared_ptr<StreamState> stream;
  std::string text;
  std::size_t units = 0;
  std::optional<std::pair<std::string, json>> end;
};

// A call with the page, counted until the page has run it.
struct Flight {
  std::shared_ptr<Core> core;
  std::size_t bytes = 0;  // the stream text the call carried
};

// How much stream text the page must have been handed since the heap was last given back for the
// next quiet moment to give it back again. Each call's text is freed once the page has run it, but
// a flood leaves its pieces scattered through the heap of the threads that read them, between
// allocations that live on.
constexpr std::size_t kReleaseHeapAfter = 8u << 20;

void flush_streams(const std::shared_ptr<Core>& core, bool small_only = false);

void on_call_done(GObject* source, GAsyncResult* result, gpointer data) {
  std::unique_ptr<Flight> flight(static_cast<Flight*>(data));
  // A call that failed (the page was replaced meanwhile) has still left the queue.
  platform::ErrorPtr error;
  const platform::ObjectPtr<JSCValue> value(
      webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(source), result, error.out()));
  bool quiet = false;
  {
    std::lock_guard lock(flight->core->streams_mu);
    Core& core = *flight->core;
    --core.streams_in_flight;
    core.streams_bytes_since_release += flight->bytes;
    quiet =
        core.streams_in_flight == 0 && core.streams.empty() && core.streams_bytes_since_release >= kReleaseHeapAfter;
    if (quiet) core.streams_bytes_since_release = 0;
  }
  if (quiet) lumox::release_free_heap_soon();
  flush_streams(flight->core);
}

bool small(const StreamState& s) { return s.queued <= flow::kScriptsSmallBacklog; }

// Takes the next flush's chunks off the listed streams (only the small ones for a small flush).
// Called with `streams_mu` held.
std::vector<Chunk> take_chunks(Core& core, bool small_only) {
  auto& list = core.streams;
  std::stable_sort(list.begin(), list.end(), [](const auto& a, const auto& b) { return a->queued < b->queued; });
  std::vector<Chunk> chunks;
  std::size_t budget = flow::kScriptsCallBytes;
  for (std::size_t i = 0; i < list.size(); ++i) {
    auto& s = *list[i];
    if (small_only && !small(s)) break;
    const std::size_t share = budget / (list.size() - i);
    Chunk chunk{list[i], {}, 0, std::nullopt};
    // Whole pieces only, and at least one, so that a stream always moves.
    while (!s.pieces.empty() && (chunk.text.empty() || chunk.text.size() + s.pieces.front().text.size() <= share)) {
      auto& piece = s.pieces.front();
      if (chunk.text.empty()) chunk.text = std::move(piece.text);
      else chunk.text += piece.text;
      chunk.units += piece.units;
      s.pieces.pop_front();
    }
    s.queued -= std::min(s.queued, chunk.text.size());
    budget -= std::min(budget, chunk.text.size());
    if (s.pieces.empty()) {
      chunk.end = std::move(s.end);
      s.end.reset();
      s.listed = false;
    }
    chunks.push_back(std::move(chunk));
  }
  std::erase_if(list, [](const auto& s) { return !s->listed; });
  return chunks;
}

void flush_streams(const std::shared_ptr<Core>& core_ref, bool small_only) {
  Core& core = *core_ref;
  std::vector<Chunk> chunks;
  {
    std::lock_guard lock(core.streams_mu);
    if (core.streams.empty()) return;
    if (!small_only && core.streams_in_flight >= flow::kScriptsCallsInFlight) return;
    chunks = take_chunks(core, small_only);
    if (chunks.empty()) return;
  }

  // The call: for each chunk in turn, its text to deliverStream and its end to deliver() with the end
  // event's targets.
  std::string body = "const i=window.__LUMOX_IPC__;if(!i)return;";
  bool any = false;
  auto add_end = [&](const json& targets, const std::string& event, const std::string& payload_source) {
    body += "i.deliver([";
    bool first = true;
    for (const auto& t : targets) {
      if (!first) body += ',';
      first = false;
      body += '[';
      body += t[0].dump();
      body += ",{\"event\":";
      body += json(event).dump(-1, ' ', false, json::error_handler_t::replace);
      body += ",\"id\":";
      body += t[1].dump();
      body += ",\"payload\":";
      body += payload_source;
      body += "}]";
    }
    body += "]);";
    any = true;
  };
  auto flight = std::make_unique<Flight>();
  flight->core = core_ref;
  std::vector<std::pair<std::shared_ptr<StreamState>, std::size_t>> dropped;
  for (auto& chunk : chunks) {
    if (chunk.units > 0) {
      // Text that no page listens to is dropped here rather than sent.
      if (!core.view || page_targets(core, chunk.stream->event).empty()) {
        dropped.emplace_back(chunk.stream, chunk.units);
      } else {
        body += "i.deliverStream(";
        body += json(chunk.stream->event).dump(-1, ' ', false, json::error_handler_t::replace);
        body += ",\"";
        escape_into(body, chunk.text);
        flight->bytes += chunk.text.size();
        body += '"';
        body += ");";
        any = true;
      }
    }
    if (chunk.end) {
      auto& [event, payload] = *chunk.end;
      run_native_listeners(core, event, payload);
      const json end_targets = core.view ? page_targets(core, event) : json::array();
      if (!end_targets.empty())
        add_end(end_targets, event, payload.dump(-1, ' ', false, json::error_handler_t::replace));
    }
  }

  if (any) {
    {
      std::lock_guard lock(core.streams_mu);
      ++core.streams_in_flight;
    }
    webkit_web_view_call_async_javascript_function(core.view, body.c_str(), static_cast<gssize>(body.size()), nullptr,
                                                   nullptr, nullptr, nullptr, on_call_done, flight.release());
  }
  for (const auto& [stream, units] : dropped) settle(*stream, units);
  // Dropped text made no script; whatever else waits goes out now.
  if (!any && !dropped.empty()) flush_streams(core_ref);
}

gboolean flush_streams_idle(gpointer data) {
  const auto& core = *static_cast<std::shared_ptr<Core>*>(data);
  {
    std::lock_guard lock(core->streams_mu);
    core->streams_flush_scheduled = false;
  }
  flush_streams(core);
  return G_SOURCE_REMOVE;
}

gboolean flush_small_streams_idle(gpointer data) {
  const auto& core = *static_cast<std::shared_ptr<Core>*>(data);
  {
    std::lock_guard lock(core->streams_mu);
    core->small_flush_scheduled = false;
  }
  flush_streams(core, true);
  return G_SOURCE_REMOVE;
}

void free_core_ref(gpointer data) { delete static_cast<std::shared_ptr<Core>*>(data); }

enum class Flush { kNone, kAll, kSmall };

// Lists the stream and tells which flush to ask the main thread for, if any: none when one is
// coming anyway; a small one when the page is busy with its limit of scripts and this stream has
// only a little waiting. Called with `streams_mu` held.
Flush list_and_want_flush(Core& core, const std::shared_ptr<StreamState>& state) {
  if (!state->listed) {
    state->listed = true;
    core.streams.push_back(state);
  }
  if (core.streams_in_flight < flow::kScriptsCallsInFlight) {
    if (core.streams_flush_scheduled) return Flush::kNone;
    core.streams_flush_scheduled = true;
    return Flush::kAll;
  }
  if (!small(*state) || core.small_flush_scheduled) return Flush::kNone;
  core.small_flush_scheduled = true;
  return Flush::kSmall;
}

void schedule_flush(const std::shared_ptr<Core>& core, Flush flush) {
  if (flush == Flush::kNone) return;
  g_idle_add_full(G_PRIORITY_DEFAULT, flush == Flush::kAll ? flush_streams_idle : flush_small_streams_idle,
                  new std::shared_ptr<Core>(core), free_core_ref);
}

// The page reads a stream from a socket of its own when its process can at the stream's start.
StreamState::Way choose_way(const Core& core, StreamState& s) {
  std::lock_guard lock(s.socket_mu);
  if (s.way == StreamState::Way::kUndecided)
    s.way = core.page_reads_streams ? StreamState::Way::kSocket : StreamState::Way::kScripts;
  return s.way;
}

}  // namespace

EventStream::~EventStream() = default;

void EventStream::text(std::string_view piece) {
  if (piece.empty()) return;
  const std::size_t units = lumox::utf16_length(piece);
  if (!state_->valid) {
    if (state_->delivered) state_->delivered(units);
    return;
  }
  accept(*state_, units);
  if (choose_way(*core_, *state_) == StreamState::Way::kSocket && socket_text(core_, state_, piece)) return;
  StreamState::Piece p{std::string(piece), units};
  Flush flush = Flush::kNone;
  {
    std::lock_guard lock(core_->streams_mu);
    state_->queued += p.text.size();
    state_->pieces.push_back(std::move(p));
    flush = list_and_want_flush(*core_, state_);
  }
  schedule_flush(core_, flush);
}

void EventStream::end(std::string_view event, nlohmann::json payload) {
  if (!valid_event_name(event)) return;
  if (choose_way(*core_, *state_) == StreamState::Way::kSocket)
    return socket_end(core_, state_, {std::string(event), std::move(payload)});
  Flush flush = Flush::kNone;
  {
    std::lock_guard lock(core_->streams_mu);
    state_->end.emplace(std::string(event), std::move(payload));
    flush = list_and_want_flush(*core_, state_);
  }
  schedule_flush(core_, flush);
}

void scripts_take_over(const std::shared_ptr<Core>& core, const std::shared_ptr<StreamState>& stream,
                       std::string_view text, std::optional<StreamState::End> end) {
  Flush flush = Flush::kNone;
  {
    std::lock_guard lock(core->streams_mu);
    // Pieces of at most a flush each, cut between characters, so that this text is taken in turns
    // with the other streams' like any other.
    std::string_view rest = text;
    while (!rest.empty()) {
      std::size_t n = std::min(rest.size(), flow::kScriptsCallBytes);
      while (n < rest.size() && n > 0 && (static_cast<unsigned char>(rest[n]) & 0xC0) == 0x80) --n;
      if (n == 0) n = std::min(rest.size(), flow::kScriptsCallBytes);
      const std::string_view piece = rest.substr(0, n);
      rest.remove_prefix(n);
      stream->queued += piece.size();
      stream->pieces.push_back({std::string(piece), lumox::utf16_length(piece)});
    }
    if (end) stream->end = std::move(end);
    if (!stream->pieces.empty() || stream->end) flush = list_and_want_flush(*core, stream);
  }
  schedule_flush(core, flush);
}

std::unique_ptr<EventStream> AppHandle::open_stream(std::string event,
                                                    std::function<void(std::size_t units)> delivered) const {
  auto state = std::make_shared<StreamState>();
  state->valid = valid_event_name(event);
  state->event = std::move(event);
  state->delivered = std::move(delivered);
  if (state->valid) {
    std::lock_guard lock(core_->streams_mu);
    auto& named = core_->named_streams;
    for (auto it = named.begin(); it != named.end();) {
      std::erase_if(it->second, [](const auto& weak) { return weak.expired(); });
      it = it->second.empty() ? named.erase(it) : std::next(it);
    }
    named[state->event].push_back(state);
  }
  return std::make_unique<EventStream>(core_, std::move(state));
}

void accept(StreamState& stream, std::size_t units) {
  std::lock_guard lock(stream.settle_mu);
  stream.unsettled += units;
}

std::size_t settle(StreamState& stream, std::size_t units) {
  std::size_t taken = 0;
  {
    std::lock_guard lock(stream.settle_mu);
    taken = std::min(units, stream.unsettled);
    stream.unsettled -= taken;
  }
  if (taken > 0 && stream.delivered) stream.delivered(taken);
  return taken;
}

namespace {

// The open streams named `event` (all of them when it is empty), oldest first.
std::vector<std::shared_ptr<StreamState>> streams_named(Core& core, const std::string* event) {
  std::vector<std::shared_ptr<StreamState>> live;
  std::lock_guard lock(core.streams_mu);
  for (const auto& [name, streams] : core.named_streams) {
    if (event && name != *event) continue;
    for (const auto& weak : streams)
      if (auto s = weak.lock()) live.push_back(std::move(s));
  }
  return live;
}

}  // namespace

void acknowledge_stream(Core& core, const std::string& event, std::size_t units) {
  // A session id used again has an older stream of the same name whose text came first.
  for (const auto& stream : streams_named(core, &event)) {
    if (units == 0) break;
    units -= settle(*stream, units);
  }
}

void settle_all_streams(Core& core) {
  for (const auto& stream : streams_named(core, nullptr)) settle(*stream, static_cast<std::size_t>(-1));
}

}  // namespace lumox::desktop::shell
