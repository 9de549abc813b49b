#include "main/chat/stream_task.hpp"

#include <algorithm>
#include <chrono>
#include <deque>
#include <exception>
#include <mutex>

#include "lumox/utf8.hpp"
#include "main/chat/stream_parser.hpp"

namespace lumox::chat {

namespace {

// A reply's text gathered in blocks of a fixed size and joined once at the end: a growing string
// would be copied into fresh memory each time it outgrew its room, over and over for a long reply.
class ReplyText {
 public:
  // A block grows as a string does until it holds kBlock, so that a short reply stays small.
  void append(std::string_view text) {
    while (!text.empty()) {
      if (blocks_.empty() || blocks_.back().size() == kBlock) blocks_.emplace_back();
      std::string& last = blocks_.back();
      const std::size_t n = std::min(text.size(), kBlock - last.size());
      last.append(text.substr(0, n));
      text.remove_prefix(n);
    }
  }

  std::string take() {
    if (blocks_.size() == 1) return std::move(blocks_.front());
    std::string out;
    std::size_t size = 0;
    for (const auto& b : blocks_) size += b.size();
    out.reserve(size);
    for (const auto& b : blocks_) out += b;
    blocks_.clear();
    return out;
  }

 private:
  static constexpr std::size_t kBlock = 16 * 1024;
  std::vector<std::string> blocks_;
};

class ChatTask final : public net::ResponseSink, public std::enable_shared_from_this<ChatTask> {
 public:
  explicit ChatTask(ChatTaskInputs in) : in_(std::move(in)) {}

  void start() {
    const Provider& provider = chat_provider_for_model(in_.model);
    std::optional<std::string> key;
    std::string_view model = in_.model;
    if (!provider.key_variable.empty()) {
      if (in_.resolve_key) key = in_.resolve_key(in_.workspace, provider.name);
      if (!key) return fail_now(std::string(provider.missing_key));
      model = strip_provider_prefix(in_.model);
    }
    dialect_ = *provider.dialect;
    net::Request request =
        chat_request(provider, in_.endpoints, key.value_or(std::string()), model, in_.history, in_.system_prompt);
    parser_ = make_parser(dialect_);
    // The body holds the history now; the list of it goes as a whole, not only its texts, rather
    // than staying with the task for as long as the reply takes.
    in_.history = {};
    // Holding the lock while starting keeps the first chunk from arriving before the handle is kept.
    std::lock_guard lock(mu_);
    transfer_ = in_.http->start(std::move(request), shared_from_this());
  }

  void on_chunk(std::string_view chunk) override {
    std::lock_guard lock(mu_);
    if (finished_ || stopped_reading_) return;
    // What one read brings reaches the connection in one hand-over when the read is over.
    if (!burst_ && in_.events.channel()) {
      burst_ = in_.events.channel();
      burst_->begin_batch();
    }
    found_.clear();
    // A chunk of whole characters (nearly every one) is its own text: no copy is made of it.
    if (decoder_.idle() && lumox::is_valid_utf8(chunk)) {
      parser_->feed(chunk, found_);
    } else {
      parser_->feed(decoder_.feed(chunk), found_);
    }
    for (auto& item : found_) {
      items_.push_back(std::move(item));
      if (items_.back().kind != ReplyItem::Kind::delta) stop_reading();
    }
    pump();
  }

  void on_chunks_end() override {
    std::lock_guard lock(mu_);
    end_burst();
  }

  void on_end(Result<void> outcome) override {
    std::lock_guard lock(mu_);
    if (finished_ || stopped_reading_) return;
    stopped_reading_ = true;
    if (outcome) {
      items_.push_back({ReplyItem::Kind::stop, {}});
    } else {
      items_.push_back({ReplyItem::Kind::error, std::move(outcome).error().message});
    }
    pump();
  }

 private:
  // A failure found before any request was made.
  void fail_now(std::string text) {
    std::lock_guard lock(mu_);
    finish_error(std::move(text));
  }

  void stop_reading() {
    if (stopped_reading_) return;
    stopped_reading_ = true;
    if (transfer_) transfer_->cancel();
  }

  // Sends what was found, in order, until the channel is full, the reply is over or the client left.
  // Everything sent in one go reaches the connection in one hand-over, not one per token.
  void pump() {
    struct Batch {
      // The sending end may be handed on (to store the reply) before the batch ends.
      std::shared_ptr<EventChannel> channel;
      explicit Batch(std::shared_ptr<EventChannel> c) : channel(std::move(c)) {
        if (channel) channel->begin_batch();
      }
      ~Batch() {
        if (channel) channel->end_batch();
      }
    } batch(burst_ ? nullptr : in_.events.channel());
    // Made once for all the tokens of this call; the channel keeps a copy only when it is full.
    std::function<void(bool)> on_room;
    while (!finished_ && !waiting_ && !items_.empty()) {
      ReplyItem item = std::move(items_.front());
      items_.pop_front();
      switch (item.kind) {
        case ReplyItem::Kind::delta: {
          reply_.append(item.text);
          if (!on_room) on_room = [self = shared_from_this()](bool ok) { self->room(ok); };
          auto sent = in_.events.send(Event{"token", std::move(item.text)}, on_room);
          if (sent == EventChannel::SendResult::wait) {
            waiting_ = true;
            if (transfer_ && !stopped_reading_) transfer_->pause();
          } else if (sent == EventChannel::SendResult::closed) {
            client_gone();
          }
          break;
        }
        case ReplyItem::Kind::stop: finish_ok(); break;
        case ReplyItem::Kind::error: finish_error(std::move(item.text)); break;
      }
    }
  }

  void room(bool ok) {
    std::lock_guard lock(mu_);
    waiting_ = false;
    if (finished_) return;
    if (!ok) return client_gone();
    if (transfer_ && !stopped_reading_) transfer_->resume();
    pump();
  }

  // Nobody listens any more: what was read so far, the last delta included, is the reply.
  void client_gone() {
    stop_reading();
    items_.clear();
    finish_ok();
  }

  // What storing the reply needs, kept apart from the task so that a refused hand-over can
  // still end the stream.
  struct Finish {
    ReplyStore store;
    std::string chat_id;
    std::string reply;
    EventSender events;

    void run() {
      // A reply that was not stored ends with the store's text, so that the screen never shows
      // a reply that the next load of the chat does not have. A client that has gone makes
      // either send fail, which changes nothing.
      if (store) {
        if (auto stored = store(chat_id, reply); !stored) {
          (void)events.send(Event{"error", stored.error().message}, [](bool) {});
          events.close();
          return;
        }
      }
      (void)events.send(Event{"done", ""}, [](bool) {});
      events.close();
    }
  };

  void end_burst() {
    if (auto channel = std::move(burst_)) channel->end_batch();
  }

  void finish_ok() {
    // The last events must not wait for the end of a read that may never be reported.
    end_burst();
    finished_ = true;
    transfer_.reset();
    auto finish = std::make_shared<Finish>(
        Finish{std::move(in_.store), std::move(in_.chat_id), reply_.take(), std::move(in_.events)});
    in_.http.reset();
    if (!in_.run_blocking) return finish->run();
    // Storing blocks on the workspace's lock and on SQLite; the HTTP client's thread must not
    // wait for it, and no thread is made for it: one per finished stream can exhaust the system.
    try {
      in_.run_blocking([finish] { finish->run(); });
    } catch (const std::exception& e) {
      (void)finish->events.send(Event{"error", std::string("could not store the reply: ") + e.what()}, [](bool) {});
      finish->events.close();
    }
  }

  void finish_error(std::string text) {
    end_burst();
    finished_ = true;
    stop_reading();
    transfer_.reset();
    (void)in_.events.send(Event{"error", std::move(text)}, [](bool) {});
    in_.events.close();
    in_.http.reset();
  }

  ChatTaskInputs in_;
  Dialect dialect_ = Dialect::ollama;
  std::unique_ptr<ReplyParser> parser_;
  Utf8StreamDecoder decoder_;

  std::mutex mu_;
  std::shared_ptr<net::Transfer> transfer_;
  std::deque<ReplyItem> items_;   // found but not yet sent
  std::vector<ReplyItem> found_;  // what one chunk held, kept for its capacity
  // The channel while a read's events are gathered into one hand-over.
  std::shared_ptr<EventChannel> burst_;
  ReplyText reply_;
  bool waiting_ = false;          // a token is held by the full channel
  bool stopped_reading_ = false;  // the body has ended or is no longer read
  bool finished_ = false;
};

}  // namespace

void chat_stream_task(ChatTaskInputs inputs) {
  auto task = std::make_shared<ChatTask>(std::move(inputs));
  task->start();
}

}  // namespace lumox::chat
