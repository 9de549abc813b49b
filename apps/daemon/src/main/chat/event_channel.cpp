/*
 * Carries events from one sender to one receiver under one mutex with a byte budget: send queues
 * events until the queued plus in-flight cost reaches kRoom, then holds one event and keeps its
 * on_room callback. The receiver asks either with receive, one event at a time, or with next and
 * next_pieces, which frame events with sse_frame and count them as in flight until the connection
 * asks again. A reader that finds nothing is stored and woken later by send, end_batch or
 * close_sender. Every callback runs after the lock is released.
 */
#include "main/chat/event_channel.hpp"

#include <algorithm>
#include <limits>

namespace lumox::chat {

// For data "a\r\nb" this gives "data: a" and "data: b"; empty data still yields one empty "data: "
// line.
std::string sse_frame(const Event& event) {
  std::string out;
  out.reserve(event.name.size() + event.data.size() + 16);
  out += "event: ";
  out += event.name;
  out += '\n';
  std::string_view data = event.data;
  for (;;) {
    size_t end = data.find_first_of("\r\n");
    out += "data: ";
    out.append(data.substr(0, end));
    out += '\n';
    if (end == std::string_view::npos) break;
    size_t skip = (data[end] == '\r' && end + 1 < data.size() && data[end + 1] == '\n') ? 2 : 1;
    data.remove_prefix(end + skip);
  }
  out += '\n';
  return out;
}

EventChannel::SendResult EventChannel::send(Event event, const std::function<void(bool)>& on_room) {
  std::unique_lock lock(mu_);
  if (receiver_gone_ || sender_closed_) return SendResult::closed;
  // has_room is also false while an event is held, so no later event can overtake the held one.
  if (!has_room()) {
    held_ = std::move(event);
    on_room_ = on_room;
    return SendResult::wait;
  }
  queued_bytes_ += cost(event);
  queue_.push_back(std::move(event));
  if (!batching_) deliver_waiting(lock);
  return SendResult::sent;
}

void EventChannel::begin_batch() {
  std::lock_guard lock(mu_);
  batching_ = true;
}

void EventChannel::end_batch() {
  std::unique_lock lock(mu_);
  batching_ = false;
  deliver_waiting(lock);
}

void EventChannel::deliver_waiting(std::unique_lock<std::mutex>& lock) {
  if (queue_.empty()) return;
  if (waiting_pieces_) {
    auto deliver = std::exchange(waiting_pieces_, nullptr);
    http::Pieces pieces = take(waiting_most_);
    // std::mutex is not recursive, so a callback that called back into the channel under the lock
    // would deadlock.
    lock.unlock();
    deliver(std::move(pieces));
  } else if (waiting_) {
    auto deliver = std::exchange(waiting_, nullptr);
    Event ev = std::move(queue_.front());
    queue_.pop_front();
    queued_bytes_ -= cost(ev);
    lock.unlock();
    deliver(std::move(ev));
  }
}

bool EventChannel::take_held() {
  // The held event goes in once the total is below kRoom, even when its own cost then carries the
  // total past it.
  if (!held_ || queued_bytes_ + in_flight_bytes_ >= kRoom) return false;
  queued_bytes_ += cost(*held_);
  queue_.push_back(std::move(*held_));
  held_.reset();
  return true;
}

http::Pieces EventChannel::take(std::size_t most) {
  const std::size_t n = std::min(most, queue_.size());
  http::Pieces pieces;
  pieces.reserve(n);
  std::size_t bytes = 0;
  for (std::size_t i = 0; i < n; ++i) {
    bytes += cost(queue_.front());
    pieces.push_back(sse_frame(queue_.front()));
    queue_.pop_front();
  }
  queued_bytes_ -= bytes;
  // Assigned, not added: the connection asks again only after it has written the previous
  // hand-over.
  in_flight_bytes_ = bytes;
  return pieces;
}

void EventChannel::close_sender() {
  std::unique_lock lock(mu_);
  if (sender_closed_) return;
  sender_closed_ = true;
  // With events still queued or held, the end is handed over later, when answer or receive finds
  // the queue empty.
  if (!queue_.empty() || held_) return;
  if (waiting_pieces_) {
    auto deliver = std::exchange(waiting_pieces_, nullptr);
    lock.unlock();
    deliver(std::nullopt);
  } else if (waiting_) {
    auto deliver = std::move(waiting_);
    waiting_ = nullptr;
    lock.unlock();
    deliver(std::nullopt);
  }
}

void EventChannel::receive(std::function<void(std::optional<Event>)> deliver) {
  std::unique_lock lock(mu_);
  if (receiver_gone_) return;
  if (!queue_.empty()) {
    Event ev = std::move(queue_.front());
    queue_.pop_front();
    queued_bytes_ -= cost(ev);
    std::function<void(bool)> on_room;
    // A receive hands the event off whole, so the room it frees can take the held event at once.
    if (take_held()) on_room = std::exchange(on_room_, nullptr);
    lock.unlock();
    deliver(std::move(ev));
    if (on_room) on_room(true);
    return;
  }
  if (sender_closed_) {
    lock.unlock();
    deliver(std::nullopt);
    return;
  }
  waiting_ = std::move(deliver);
}

void EventChannel::next(std::function<void(std::optional<std::string>)> deliver) {
  ask(
      [deliver = std::move(deliver)](std::optional<http::Pieces> pieces) {
        // take(1) on a non-empty queue gives exactly one piece, so front() exists whenever pieces
        // is set.
        deliver(pieces ? std::optional<std::string>(std::move(pieces->front())) : std::nullopt);
      },
      1);
}

void EventChannel::next_pieces(std::function<void(std::optional<http::Pieces>)> deliver) {
  ask(std::move(deliver), std::numeric_limits<std::size_t>::max());
}

void EventChannel::ask(PiecesDelivery deliver, std::size_t most) {
  std::unique_lock lock(mu_);
  if (receiver_gone_) return;
  // What was handed over before this call has been written.
  in_flight_bytes_ = 0;
  if (take_held()) {
    // The sender that waited for room goes on first, so that what it has ready goes out with
    // the held event in this hand-over rather than in one of its own.
    auto on_room = std::exchange(on_room_, nullptr);
    lock.unlock();
    if (on_room) on_room(true);
    lock.lock();
    // The receiver may have closed while the lock was released.
    if (receiver_gone_) return;
  }
  answer(lock, std::move(deliver), most);
}

void EventChannel::answer(std::unique_lock<std::mutex>& lock, PiecesDelivery deliver, std::size_t most) {
  // During a batch the reader waits, so end_batch hands it the whole batch at once.
  if (!queue_.empty() && !batching_) {
    http::Pieces pieces = take(most);
    lock.unlock();
    deliver(std::move(pieces));
  } else if (queue_.empty() && sender_closed_) {
    lock.unlock();
    deliver(std::nullopt);
  } else {
    waiting_pieces_ = std::move(deliver);
    waiting_most_ = most;
  }
}

bool EventChannel::next_pieces_quietly(std::function<void(std::optional<http::Pieces>)>& deliver) {
  std::unique_lock lock(mu_);
  if (receiver_gone_) return true;
  // A held event means a sender waiting to be told of room: that call must not come from here.
  if (held_) return false;
  in_flight_bytes_ = 0;
  answer(lock, std::move(deliver), std::numeric_limits<std::size_t>::max());
  return true;
}

void EventChannel::close_receiver() {
  std::unique_lock lock(mu_);
  if (receiver_gone_) return;
  receiver_gone_ = true;
  queue_.clear();
  queued_bytes_ = 0;
  // Dropping the held event is reported to the sender as on_room(false).
  held_.reset();
  waiting_ = nullptr;
  waiting_pieces_ = nullptr;
  auto on_room = std::move(on_room_);
  on_room_ = nullptr;
  lock.unlock();
  if (on_room) on_room(false);
}

std::size_t EventChannel::queued() const {
  std::lock_guard lock(mu_);
  // The held event counts as queued.
  return queue_.size() + (held_ ? 1 : 0);
}

}  // namespace lumox::chat
