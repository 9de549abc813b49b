// A loopback listener that never answers, standing in for a daemon that hangs: either it accepts
// every connection and then says nothing, or its queue is full so that a connection is never made.
#pragma once

#include <mutex>
#include <thread>
#include <vector>

namespace lumox::test {

class SilentListener {
 public:
  enum class Mode {
    AcceptsAndSaysNothing,  // connections are made; no byte ever comes back
    NeverAccepts,           // the accept queue is full: a connection attempt waits for ever
  };
  // Listens on 127.0.0.1:`port` (0: a free one). Throws std::runtime_error when it cannot.
  explicit SilentListener(Mode mode, int port = 0);
  ~SilentListener();
  SilentListener(const SilentListener&) = delete;
  SilentListener& operator=(const SilentListener&) = delete;

  int port() const { return port_; }
  // Connections accepted so far (AcceptsAndSaysNothing).
  std::size_t accepted() const;
  // Closes every accepted connection, so that those waiting on them see the end.
  void hang_up();

 private:
  void accept_loop();

  Mode mode_;
  int fd_ = -1;
  int port_ = 0;
  int stop_[2] = {-1, -1};
  std::vector<int> fillers_;  // NeverAccepts: the connections that fill the queue
  mutable std::mutex mutex_;
  std::vector<int> accepted_;
  std::size_t accepted_count_ = 0;
  std::thread thread_;
};

}  // namespace lumox::test
