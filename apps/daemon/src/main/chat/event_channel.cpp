#include "main/chat/event_channel.hpp"

namespace lumox::chat {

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

EventChannel::SendResult EventChannel::send(Event event, std::function<void(bool)> on_room) {
  std::unique_lock lock(mu_);
  if (receiver_gone_ || sender_closed_) return SendResult::closed;
  if (waiting_) {
    auto deliver = std::move(waiting_);
    waiting_ = nullptr;
    lock.unlock();
    deliver(std::move(event));
    return SendResult::sent;
  }
  if (queue_.size() < kCapacity && !held_) {
    queue_.push_back(std::move(event));
    return SendResult::sent;
  }
  held_ = std::move(event);
  on_room_ = std::move(on_room);
  return SendResult::wait;
}

void EventChannel::close_sender() {
  std::unique_lock lock(mu_);
  if (sender_closed_) return;
  sender_closed_ = true;
  if (waiting_ && queue_.empty() && !held_) {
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
    std::function<void(bool)> on_room;
    if (held_) {
      queue_.push_back(std::move(*held_));
      held_.reset();
      on_room = std::move(on_room_);
      on_room_ = nullptr;
    }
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

void EventChannel::close_receiver() {
  std::unique_lock lock(mu_);
  if (receiver_gone_) return;
  receiver_gone_ = true;
  queue_.clear();
  held_.reset();
  waiting_ = nullptr;
  auto on_room = std::move(on_room_);
  on_room_ = nullptr;
  lock.unlock();
  if (on_room) on_room(false);
}

void EventChannel::next(std::function<void(std::optional<std::string>)> deliver) {
  receive([deliver = std::move(deliver)](std::optional<Event> ev) {
    if (ev) {
      deliver(sse_frame(*ev));
    } else {
      deliver(std::nullopt);
    }
  });
}

std::size_t EventChannel::queued() const {
  std::lock_guard lock(mu_);
  return queue_.size() + (held_ ? 1 : 0);
}

}  // namespace lumox::chat
