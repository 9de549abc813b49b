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

namespace lumox::desktop::platform {
namespace {

std::string os_error(int err) { return lumox::os_error_text(err); }

void read_lines(int fd, ChildEvent::Kind kind, ChildEvents& out) {
  std::string pending;
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      out.push(ChildEvent{ChildEvent::Kind::Error, os_error(errno), {}, {}});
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
  ::close(fd);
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
  int stdin_fd = -1;
};

lumox::Result<Child::Spawned> Child::spawn(const std::string& program, const std::vector<std::string>& args) {
  int in[2], out[2], err[2];
  if (pipe2(in, O_CLOEXEC) != 0) return lumox::fail(os_error(errno));
  if (pipe2(out, O_CLOEXEC) != 0) {
    int e = errno;
    ::close(in[0]), ::close(in[1]);
    return lumox::fail(os_error(e));
  }
  if (pipe2(err, O_CLOEXEC) != 0) {
    int e = errno;
    ::close(in[0]), ::close(in[1]), ::close(out[0]), ::close(out[1]);
    return lumox::fail(os_error(e));
  }

  std::vector<std::string> argv{program};
  argv.insert(argv.end(), args.begin(), args.end());
  SpawnSetup setup;
  setup.search_path = false;
  // A desktop that is killed cannot kill its child: the child then gets SIGTERM from the system.
  setup.parent_death_signal = SIGTERM;
  setup.dup2 = {{in[0], 0}, {out[1], 1}, {err[1], 2}};
  pid_t pid = -1;
  int rc = spawn_clean(argv, setup, pid);
  ::close(in[0]);
  ::close(out[1]);
  ::close(err[1]);
  if (rc != 0) {
    ::close(in[1]), ::close(out[0]), ::close(err[0]);
    return lumox::fail(os_error(rc));
  }

  auto state = std::make_shared<State>();
  state->pid = pid;
  state->stdin_fd = in[1];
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
  start_long_task([events, finish, fd = out[0]] {
    read_lines(fd, ChildEvent::Kind::Stdout, *events);
    finish();
  });
  start_long_task([events, finish, fd = err[0]] {
    read_lines(fd, ChildEvent::Kind::Stderr, *events);
    finish();
  });

  return Spawned{events, std::unique_ptr<Child>(new Child(state))};
}

Child::~Child() = default;

void Child::kill() {
  std::lock_guard lock(state_->mu);
  if (!state_->reaped) ::kill(state_->pid, SIGKILL);
  if (state_->stdin_fd >= 0) {
    ::close(state_->stdin_fd);
    state_->stdin_fd = -1;
  }
}

pid_t Child::pid() const { return state_->pid; }

lumox::Result<std::string> companion_path(std::string_view name) {
  char buf[PATH_MAX];
  ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n < 0) return lumox::fail(os_error(errno));
  std::string exe(buf, static_cast<std::size_t>(n));
  auto slash = exe.rfind('/');
  if (slash == std::string::npos) return lumox::fail("the executable's folder cannot be determined");
  return exe.substr(0, slash + 1) + std::string(name);
}

}  // namespace lumox::desktop::platform
