// Child processes with piped standard streams whose output arrives line by line: how the desktop
// runs its companion executable lumoxd. The child gets SIGTERM when the thread that started it
// ends, so start it from the main thread.
#pragma once

#include <sys/types.h>

#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lumox/result.hpp"

namespace lumox::desktop::platform {

struct ChildEvent {
  enum class Kind { Stdout, Stderr, Error, Terminated };
  Kind kind;
  std::string data;           // a line with its line ending (Stdout, Stderr), or an error text
  std::optional<int> code;    // Terminated: the exit status, absent when a signal ended it
  std::optional<int> signal;  // Terminated: the signal that ended it
};

// The one channel of a child's events. The last event is Terminated, after every output line;
// then the channel closes.
class ChildEvents {
 public:
  // Blocks until the next event; nullopt once the channel is closed and drained.
  std::optional<ChildEvent> next();

  void push(ChildEvent e);
  void close();

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<ChildEvent> queue_;
  bool closed_ = false;
};

class Child {
 public:
  struct Spawned;
  // Starts `program` with `args`, our environment and working folder, and three new pipes.
  static lumox::Result<Spawned> spawn(const std::string& program, const std::vector<std::string>& args);

  ~Child();
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  // SIGKILL at once (never a process already reaped, so never a reused pid) and closes the
  // standard-input pipe. A child already gone is not an error.
  void kill();
  pid_t pid() const;

  struct State;

 private:
  explicit Child(std::shared_ptr<State> state) : state_(std::move(state)) {}
  std::shared_ptr<State> state_;
};

struct Child::Spawned {
  std::shared_ptr<ChildEvents> events;
  std::unique_ptr<Child> child;
};

// The path of a companion executable: the folder of our own executable joined with `name`.
// Fails only when that folder cannot be determined. Does not check that the file exists.
lumox::Result<std::string> companion_path(std::string_view name);

}  // namespace lumox::desktop::platform
