#include "lib/platform/child.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>

#include <fmt/format.h>

#include "lib/platform/spawn.hpp"
#include "lib/platform/worker_pool.hpp"
#include "lumox/os_error.hpp"
#include "lumox/unique_fd.hpp"

namespace lumox::desktop::platform {
namespace {

using lumox::os_error_text;
using lumox::UniqueFd;

// One standard stream of the child, cut into lines as it arrives.
struct LineStream {
  UniqueFd fd;
  ChildEvent::Kind kind;
  std::string pending;

  bool open() const { return static_cast<bool>(fd); }

  // Reads once (or, when `drain`, until nothing more is there, at most kDrainLimit bytes, since
  // a program that inherited the pipe may keep writing) and hands on every whole line; the stream
  // closes at its end or on an error.
  void read(ChildEvents& out, bool drain) {
    constexpr std::size_t kDrainLimit = 1u << 20;
    char buf[4096];
    for (std::size_t drained = 0; fd && drained < kDrainLimit; drained += sizeof buf) {
      ssize_t n = ::read(fd.get(), buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && errno == EAGAIN) return;
      if (n < 0) out.push(ChildEvent{ChildEvent::Kind::Error, os_error_text(errno), {}, {}});
      if (n <= 0) {
        fd.reset();
        break;
      }
      pending.append(buf, static_cast<std::size_t>(n));
      std::size_t start = 0;
      for (auto nl = pending.find('\n', start); nl != std::string::npos; nl = pending.find('\n', start)) {
        out.push(ChildEvent{kind, pending.substr(start, nl + 1 - start), {}, {}});
        start = nl + 1;
      }
      pending.erase(0, start);
      if (!drain) return;
    }
  }

  void finish(ChildEvents& out) {
    if (!pending.empty()) out.push(ChildEvent{kind, std::move(pending), {}, {}});
    pending.clear();
    fd.reset();
  }
};

// A descriptor that becomes readable when the process ends, or none where the system has no
// such descriptors; then the end is seen once both pipes have closed.
UniqueFd process_fd(pid_t pid) { return UniqueFd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0))); }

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

  // One thread reads both streams and watches the process itself: the daemon's end is its
  // process ending, not its pipes closing, which a grandchild that inherited them can put off for
  // ever. Once the process has ended, what it wrote is drained without waiting, then its end is
  // reported after every line of both streams. The task is a copyable function, so the
  // descriptors travel as plain numbers and are owned again inside it.
  UniqueFd ended = process_fd(pid);
  start_long_task(
      [state, events, out_fd = out->read.release(), err_fd = err->read.release(), ended_fd = ended.release()] {
        LineStream streams[] = {{UniqueFd(out_fd), ChildEvent::Kind::Stdout, {}},
                                {UniqueFd(err_fd), ChildEvent::Kind::Stderr, {}}};
        UniqueFd process_ended(ended_fd);
        for (;;) {
          pollfd fds[3];
          nfds_t count = 0;
          for (auto& s : streams)
            if (s.open()) fds[count++] = pollfd{s.fd.get(), POLLIN, 0};
          if (process_ended) fds[count++] = pollfd{process_ended.get(), POLLIN, 0};
          if (count == 0) break;  // both pipes closed, and no process descriptor to wait on
          if (::poll(fds, count, -1) < 0) {
            if (errno == EINTR) continue;
            break;
          }
          if (process_ended && fds[count - 1].revents != 0) {
            for (auto& s : streams) {
              if (!s.open()) continue;
              // A stream that cannot be read without waiting is left: its writer may never end.
              const int flags = ::fcntl(s.fd.get(), F_GETFL);
              if (flags >= 0 && ::fcntl(s.fd.get(), F_SETFL, flags | O_NONBLOCK) == 0) s.read(*events, true);
            }
            break;
          }
          nfds_t at = 0;
          for (auto& s : streams) {
            if (!s.open()) continue;
            if (fds[at++].revents != 0) s.read(*events, false);
          }
          if (!process_ended && !streams[0].open() && !streams[1].open()) break;
        }
        // Every descriptor of the child is given back before its end is reported.
        for (auto& s : streams) s.finish(*events);
        process_ended.reset();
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
