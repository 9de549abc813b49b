// Counts of a process's threads and descriptors, for tests that assert what a burst of work took
// comes back once it is over.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace lumox::test {

// The entries of a folder such as /proc/self/fd; 0 when it cannot be read.
std::size_t count_entries(const std::string& folder);

// This process's threads and open descriptors.
std::size_t threads();
std::size_t descriptors();

// What each open descriptor of this process names (the target of its /proc/self/fd link: a path,
// "socket:[…]", a path with " (deleted)" after it, …).
std::vector<std::string> descriptor_targets();

// Another process's threads.
std::size_t threads_of(pid_t pid);

// Another process's sockets and terminals, and its mappings of the terminal sessions' rings. Other
// descriptors are left out: WebKit opens files of its memory monitor (/proc/meminfo, the cgroup's
// limits) once the page has grown.
std::size_t sockets_and_terminals(pid_t pid);

// The web process a window started: its first child named WebKitWebProcess (the kernel keeps 15
// bytes of a command name).
// A child of `parent` whose name (as /proc gives it, at most 15 characters) begins with `prefix`.
std::optional<pid_t> child_named(pid_t parent, std::string_view prefix);

std::optional<pid_t> web_process_of(pid_t window);

// The names of a process's threads (15 bytes each, as the kernel keeps them).
std::vector<std::string> thread_names(pid_t pid);

// Waits until `count()` is back at `baseline` or below, or `patience` has passed; the count last
// seen. Threads and descriptors of work just ended can take a moment to go.
template <class F>
std::size_t settles_to(std::size_t baseline, F count, std::chrono::seconds patience = std::chrono::seconds(30)) {
  const auto deadline = std::chrono::steady_clock::now() + patience;
  std::size_t now = count();
  while (now > baseline && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    now = count();
  }
  return now;
}

}  // namespace lumox::test
