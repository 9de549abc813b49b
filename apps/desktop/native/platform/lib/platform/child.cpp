#include "lib/platform/child.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <atomic>

#include <fmt/format.h>

#include "lib/platform/spawn.hpp"
#include "lib/platform/worker_pool.hpp"
#include "lumox/os_error.hpp"
#include "lumox/unique_fd.hpp"

namespace lumox::desktop::platform {
namespace {

using lumox::os_error_text;
using lumox::UniqueFd;

void read_lines(UniqueFd fd, ChildEvent::Kind kind, ChildEvents& out) {
  std::string pending;
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      out.push(ChildEvent{ChildEvent::Kind::Error, os_error_text(errno), {}, {}});
      break;
    }
    if (n == 0) break;
    pending.append(buf, static_cast<std::size_t>(n));
    std::size_t start = 0;
    for (auto nl = pending.find('\n', start); nl != std::string::npos; nl = pending.find('\n', start)) {
      out.push(ChildEvent{kind, pending.substr(start, nl + 1 - start), {}, {}});
      start = nl + 1;
    }
    pending.erase(0, start);
  }
  if (!pending.empty()) out.push(ChildEvent{kind, std::move(pending), {}, {}});
}

// Both ends of a new pipe, each closed on exec.
struct Pipe {
  UniqueFd read;
  UniqueFd write;
};

lumox::Result<Pipe> make_pipe() {
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) return lumox::fail(os_error_text(errno));
  return Pipe{UniqueFd(fds[0]), UniqueFd(fds[1])};
}

}  // namespace

std::optional<ChildEvent> ChildEvents::next() {
  std::unique_lock lock(mu_);
  cv_.wait(lock, [&] { return !queue_.empty() || closed_; });
  if (queue_.empty()) return std::nullopt;
  ChildEvent e = std::move(queue_.front());
  queue_.pop_front();
  return e;
}

void ChildEvents::push(ChildEvent e) {
  {
    std::lock_guard lock(mu_);
    if (closed_) return;
    queue_.push_back(std::move(e));
  }
  cv_.notify_one();
}

void ChildEvents::close() {
  {
    std::lock_guard lock(mu_);
    closed_ = true;
  }
  cv_.notify_all();
}

struct Child::State {
  std::mutex mu;
  pid_t pid = -1;
  bool reaped = false;
  UniqueFd stdin_fd;  // our end of the child's standard input, until kill() or ~Child()
};

lumox::Result<Child::Spawned> Child::spawn(const std::string& program, const std::vector<std::string>& args) {
  auto in = make_pipe();
  if (!in) return std::move(in).error();
  auto out = make_pipe();
  if (!out) return std::move(out).error();
  auto err = make_pipe();
  if (!err) return std::move(err).error();

  std::vector<std::string> argv{program};
  argv.insert(argv.end(), args.begin(), args.end());
  SpawnSetup setup;
  setup.search_path = false;
  // A desktop that is killed cannot kill its child: the child then gets SIGTERM from the system.
  setup.parent_death_signal = SIGTERM;
  setup.dup2 = {{in->read.get(), 0}, {out->write.get(), 1}, {err->write.get(), 2}};
  pid_t pid = -1;
  int rc = spawn_clean(argv, setup, pid);
  // The child's ends are the child's alone now: a reader sees the end of output only once every
  // writer has gone.
  in->read.reset();
  out->write.reset();
  err->write.reset();
  if (rc != 0) return lumox::fail(os_error_text(rc));

  auto state = std::make_shared<State>();
  state->pid = pid;
  state->stdin_fd = std::move(in->write);
  auto events = std::make_shared<ChildEvents>();

  // Each stream is read on a thread of its own, since it lasts as long as the child; whichever
  // reader ends last waits for the child and reports its end, after every line of both streams.
  auto readers_left = std::make_shared<std::atomic<int>>(2);
  auto finish = [state, events, readers_left] {
    if (--*readers_left != 0) return;
    // Wait without reaping first: until we reap, the pid cannot be reused, so kill() under the
    // same lock can never hit another process.
    siginfo_t info{};
    while (waitid(P_PID, static_cast<id_t>(state->pid), &info, WEXITED | WNOWAIT) != 0 && errno == EINTR) {
    }
    int status = 0;
    {
      std::lock_guard lock(state->mu);
      while (waitpid(state->pid, &status, 0) < 0 && errno == EINTR) {
      }
      state->reaped = true;
    }
    ChildEvent end{ChildEvent::Kind::Terminated, {}, {}, {}};
    if (WIFEXITED(status)) end.code = WEXITSTATUS(status);
    if (WIFSIGNALED(status)) end.signal = WTERMSIG(status);
    events->push(std::move(end));
    events->close();
  };
  // The tasks are copyable functions, so each reader's descriptor travels as a plain number and is
  // owned again by read_lines.
  start_long_task([events, finish, fd = out->read.release()] {
    read_lines(UniqueFd(fd), ChildEvent::Kind::Stdout, *events);
    finish();
  });
  start_long_task([events, finish, fd = err->read.release()] {
    read_lines(UniqueFd(fd), ChildEvent::Kind::Stderr, *events);
    finish();
  });

  return Spawned{events, std::unique_ptr<Child>(new Child(state))};
}

// The readers keep the shared state until the child ends; its standard input is ours alone and
// closes with this handle, so a child left running sees the end of its input.
Child::~Child() {
  std::lock_guard lock(state_->mu);
  state_->stdin_fd.reset();
}

void Child::kill() {
  std::lock_guard lock(state_->mu);
  if (!state_->reaped) ::kill(state_->pid, SIGKILL);
  state_->stdin_fd.reset();
}

pid_t Child::pid() const { return state_->pid; }

lumox::Result<std::string> companion_path(std::string_view name) {
  char buf[PATH_MAX];
  ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n < 0) return lumox::fail(os_error_text(errno));
  std::string exe(buf, static_cast<std::size_t>(n));
  auto slash = exe.rfind('/');
  if (slash == std::string::npos) return lumox::fail("the executable's folder cannot be determined");
  return exe.substr(0, slash + 1) + std::string(name);
}

}  // namespace lumox::desktop::platform
