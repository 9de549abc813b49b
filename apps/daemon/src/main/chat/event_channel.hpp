// The bounded channel between one chat task (its only sender) and one reply stream (its only
// receiver). It never drops what is queued: the stream ends only after the sender has closed its
// end and every queued event has been handed to the connection, so a last `done` always arrives.
#pragma once

#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "main/http/message.hpp"

namespace lumox::chat {

struct Event {
  std::string name;
  std::string data;
  bool operator==(const Event&) const = default;
};

// One event in the server-sent events framing: "event: NAME", one "data: " line per line of the
// data, then a blank line. The framing cannot carry a carriage return, so the data is split into
// lines at CRLF, CR and LF alike, which is how a receiver reads line ends anyway.
std::string sse_frame(const Event& event);

class EventChannel : public http::StreamBody, public std::enable_shared_from_this<EventChannel> {
 public:
  // What may wait unwritten, queued or handed to the connection whose write has not yet
  // completed: each event counts its bytes plus kEventCost, and a channel holding kRoom or more
  // makes the sender wait. Bounded by bytes, not by a count of events, so that all the tokens of
  // one upstream read fit at once and the transfer is not paused for a fast client.
  static constexpr std::size_t kRoom = 64 * 1024;
  static constexpr std::size_t kEventCost = 64;
  static std::size_t cost(const Event& e) { return e.name.size() + e.data.size() + kEventCost; }

  enum class SendResult {
    sent,    // queued (or handed straight to a waiting receiver)
    wait,    // the channel is full: the event is held and `on_room` runs once it is queued
    closed,  // the receiver is gone; the event is dropped
  };

  static std::shared_ptr<EventChannel> make() { return std::make_shared<EventChannel>(); }

  // Sender side. After `wait`, the sender sends nothing more until `on_room` has run: with true
  // when the held event was queued, with false when the receiver went away instead. `on_room`
  // never runs inside send().
  SendResult send(Event event, const std::function<void(bool)>& on_room);
  // Between these two, sent events are only queued; a waiting receiver is handed all of them at
  // the end, at once, instead of being woken for each.
  void begin_batch();
  void end_batch();
  // The sender is finished; the stream ends once everything sent so far has been received.
  void close_sender();

  // Receiver side, one event at a time: `deliver` gets the next event, or nullopt once the
  // stream has ended.
  void receive(std::function<void(std::optional<Event>)> deliver);
  void close_receiver();

  // The reply body: the next event framed for the wire (`next`), or every queued event, each
  // framed as a piece of its own (`next_pieces`). The connection asks again only once what it got
  // is written, so those events count against the room until then.
  void next(std::function<void(std::optional<std::string>)> deliver) override;
  void next_pieces(std::function<void(std::optional<http::Pieces>)> deliver) override;
  bool next_pieces_quietly(std::function<void(std::optional<http::Pieces>)>& deliver) override;
  void cancel() override { close_receiver(); }

  std::size_t queued() const;

 private:
  using PiecesDelivery = std::function<void(std::optional<http::Pieces>)>;
  bool has_room() const { return queued_bytes_ + in_flight_bytes_ < kRoom && !held_; }
  // Both ways of asking for the body, with the most events one answer may carry.
  void ask(PiecesDelivery deliver, std::size_t most);
  // Hands `deliver` what is queued (or the end), or keeps it waiting; the lock is held on entry
  // and may be released.
  void answer(std::unique_lock<std::mutex>& lock, PiecesDelivery deliver, std::size_t most);
  // Queues the held event when there is room again; true when it did.
  bool take_held();
  // Up to `most` queued events, framed, now counted as in flight.
  http::Pieces take(std::size_t most);
  // Hands what is queued to a waiting receiver, with the lock held on entry and released.
  void deliver_waiting(std::unique_lock<std::mutex>& lock);

  mutable std::mutex mu_;
  std::deque<Event> queue_;
  std::optional<Event> held_;
  std::function<void(bool)> on_room_;
  std::function<void(std::optional<Event>)> waiting_;  // a `receive` waiting for an event
  PiecesDelivery waiting_pieces_;                      // the body's reader waiting for pieces
  std::size_t waiting_most_ = 0;
  std::size_t queued_bytes_ = 0;     // the cost of queue_
  std::size_t in_flight_bytes_ = 0;  // the cost of what the connection is writing
  bool batching_ = false;
  bool sender_closed_ = false;
  bool receiver_gone_ = false;
};

// The sending end as the task owns it: dropping it closes the sender side.
class EventSender {
 public:
  EventSender() = default;
  explicit EventSender(std::shared_ptr<EventChannel> ch) : ch_(std::move(ch)) {}
  EventSender(EventSender&&) noexcept = default;
  EventSender& operator=(EventSender&& other) noexcept {
    if (this != &other) {
      close();
      ch_ = std::move(other.ch_);
    }
    return *this;
  }
  ~EventSender() { close(); }

  EventChannel::SendResult send(Event event, const std::function<void(bool)>& on_room) {
    if (!ch_) return EventChannel::SendResult::closed;
    return ch_->send(std::move(event), on_room);
  }
  // The channel itself, for a batch that must end even when this end is handed on meanwhile.
  const std::shared_ptr<EventChannel>& channel() const { return ch_; }
  void close() {
    if (ch_) ch_->close_sender();
    ch_.reset();
  }

 private:
  std::shared_ptr<EventChannel> ch_;
};

}  // namespace lumox::chat
