/*
 * Starts a throwaway D-Bus session daemon, and optionally gnome-keyring-daemon, as children of the
 * test process, and runs short helper programs with piped input and output. The constructor
 * creates a temporary root with XDG folders and writes a bus config that listens in root/bus. It
 * then points the environment at that root, reads the bus address from the daemon's first output
 * line and, when asked, starts the keyring and polls the bus until the Secret Service name is
 * owned. The destructor stops the children, puts back every environment variable it changed and
 * removes the root.
 */
#include "support/secret_service_fixture.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <stdexcept>
#include <thread>

// environ is declared here so that spawned children inherit the current environment, including the
// variables the fixture has set.
extern char** environ;

namespace lumox::test {
namespace {

namespace fs = std::filesystem;

// A descriptor left at -1 was not requested. The caller closes in and out.
struct Spawned {
  pid_t pid = -1;
  int in = -1;   // write end of the child's standard input, or -1
  int out = -1;  // read end of the child's standard output, or -1
};

// Starts argv with optional pipes on standard input and output; other streams are inherited,
// standard output goes to /dev/null when it is not captured.
Spawned spawn(const std::vector<std::string>& argv, bool pipe_in, bool pipe_out) {
  int in_pipe[2] = {-1, -1}, out_pipe[2] = {-1, -1};
  // O_CLOEXEC keeps the pipe ends out of the child. The dup2 file actions still install the chosen
  // ends as descriptors 0 and 1, because dup2 clears close-on-exec on the copy.
  if (pipe_in && ::pipe2(in_pipe, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  if (pipe_out && ::pipe2(out_pipe, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  if (pipe_in) posix_spawn_file_actions_adddup2(&fa, in_pipe[0], 0);
  else posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  if (pipe_out) posix_spawn_file_actions_adddup2(&fa, out_pipe[1], 1);
  else posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t all, none;
  sigfillset(&all);
  sigemptyset(&none);
  // Every signal goes back to its default action and none is blocked in the child. This lets
  // SIGTERM from stop end the child even when the test process ignores or blocks signals.
  posix_spawnattr_setsigdefault(&attr, &all);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  Spawned s;
  const int rc = posix_spawnp(&s.pid, args[0], &fa, &attr, args.data(), environ);
  posix_spawnattr_destroy(&attr);
  posix_spawn_file_actions_destroy(&fa);
  // Closing the parent's copy of the output pipe's write end lets read_all see end of file once
  // the child exits. The read end of the input pipe belongs to the child alone.
  if (pipe_in) ::close(in_pipe[0]);
  if (pipe_out) ::close(out_pipe[1]);
  if (rc != 0) throw std::runtime_error("cannot start " + argv[0]);
  s.in = in_pipe[1];
  s.out = out_pipe[0];
  return s;
}

void write_all(int fd, const std::string& data) {
  std::size_t done = 0;
  while (done < data.size()) {
    ssize_t n = ::write(fd, data.data() + done, data.size() - done);
    // A write error, such as a pipe whose reader has gone, ends the loop without reporting it, and
    // the bytes not yet written are dropped.
    if (n <= 0) return;
    done += static_cast<std::size_t>(n);
  }
}

std::string read_all(int fd) {
  std::string out;
  char buf[4096];
  ssize_t n;
  while ((n = ::read(fd, buf, sizeof buf)) > 0) out.append(buf, static_cast<std::size_t>(n));
  return out;
}

int wait_exit(pid_t pid) {
  int status = 0;
  // Retries on EINTR. Any other wait error gives -1, and so does a death by signal.
  while (::waitpid(pid, &status, 0) < 0)
    if (errno != EINTR) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

void stop(pid_t pid) {
  if (pid <= 0) return;
  ::kill(pid, SIGTERM);
  wait_exit(pid);
}

// @DIR@ is replaced with the bus folder, and the unix:dir address makes the daemon pick a socket
// name inside it. The policy lets any client own any name and send to any destination. No service
// folders are listed, so nothing is started on demand.
const char* kBusConfig = R"(<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>session</type>
  <listen>unix:dir=@DIR@</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow send_destination="*" eavesdrop="true"/>
    <allow eavesdrop="true"/>
    <allow own="*"/>
  </policy>
</busconfig>
)";

}  // namespace

ProcessOutput run_program_with_input(const std::vector<std::string>& argv, const std::string& input) {
  Spawned s = spawn(argv, true, true);
  // Closing the input after writing it gives the program end of file, so a program that reads to
  // the end can finish and close its output.
  write_all(s.in, input);
  ::close(s.in);
  ProcessOutput result;
  result.out = read_all(s.out);
  ::close(s.out);
  result.exit_code = wait_exit(s.pid);
  return result;
}

PrivateSecretService::PrivateSecretService(Keyring keyring) {
  // mkdtemp replaces the six X characters in place and creates the folder with mode 0700.
  char tmpl[] = "/tmp/lumox-keyring-XXXXXX";
  if (!::mkdtemp(tmpl)) throw std::runtime_error("mkdtemp failed");
  root_ = tmpl;
  for (const char* sub : {"bus", "runtime", "data", "config", "cache"}) {
    fs::create_directories(root_ / sub);
    ::chmod((root_ / sub).c_str(), 0700);
  }
  std::string config = kBusConfig;
  // The 5 is the length of "@DIR@".
  config.replace(config.find("@DIR@"), 5, (root_ / "bus").string());
  std::ofstream(root_ / "bus.conf") << config;

  const std::pair<const char*, std::string> env[] = {
      {"HOME", root_.string()},
      {"XDG_RUNTIME_DIR", (root_ / "runtime").string()},
      {"XDG_DATA_HOME", (root_ / "data").string()},
      {"XDG_CONFIG_HOME", (root_ / "config").string()},
      {"XDG_CACHE_HOME", (root_ / "cache").string()},
  };
  // Each variable's previous value, or its absence, is recorded before it is changed so the
  // destructor can restore it. DBUS_SESSION_BUS_ADDRESS is recorded the same way further down.
  auto set = [this](const char* name, std::optional<std::string> value) {
    const char* old = std::getenv(name);
    saved_env_.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
    if (value) ::setenv(name, value->c_str(), 1);
    else ::unsetenv(name);
  };
  for (const auto& [name, value] : env) set(name, value);

  // --print-address=1 writes the address to descriptor 1, which the pipe captures. --nofork keeps
  // the daemon as the spawned child, so bus_pid_ is the process to stop.
  Spawned bus = spawn(
      {"dbus-daemon", "--nofork", "--print-address=1", "--config-file=" + (root_ / "bus.conf").string()}, false, true);
  bus_pid_ = bus.pid;
  std::string line;
  char c;
  while (::read(bus.out, &c, 1) == 1 && c != '\n') line += c;
  ::close(bus.out);
  if (line.empty()) throw std::runtime_error("dbus-daemon gave no address");
  address_ = line;
  set("DBUS_SESSION_BUS_ADDRESS", address_);

  if (keyring == Keyring::Absent) return;
  // --unlock makes the daemon read a password from standard input. The password is written next,
  // and the pipe is closed to mark its end.
  Spawned kr = spawn({"gnome-keyring-daemon", "--foreground", "--unlock", "--components=secrets"}, true, false);
  keyring_pid_ = kr.pid;
  write_all(kr.in, "lumox-test-password");
  ::close(kr.in);
  // Readiness: the keyring has claimed the Secret Service name on the private bus.
  for (int i = 0; i < 1000; ++i) {
    // Polls NameHasOwner up to 1000 times with a 10 ms pause between attempts, so it waits at
    // least about 10 s, plus the time each dbus-send takes, before giving up.
    auto owner = run_program_with_input({"dbus-send", "--session", "--print-reply", "--dest=org.freedesktop.DBus",
                                         "/org/freedesktop/DBus", "org.freedesktop.DBus.NameHasOwner",
                                         "string:org.freedesktop.secrets"});
    // With --print-reply, dbus-send prints the boolean reply as "boolean true". Any other output,
    // including that of a failed call, keeps the loop polling.
    if (owner.out.find("boolean true") != std::string::npos) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  throw std::runtime_error("gnome-keyring did not appear on the private bus");
}

PrivateSecretService::~PrivateSecretService() {
  // The keyring is stopped before the bus it is connected to.
  stop(keyring_pid_);
  stop(bus_pid_);
  // Values are restored in the reverse of the order they were saved, so a variable saved twice
  // ends at the value it had before the first change.
  for (auto it = saved_env_.rbegin(); it != saved_env_.rend(); ++it) {
    if (it->second) ::setenv(it->first.c_str(), it->second->c_str(), 1);
    else ::unsetenv(it->first.c_str());
  }
  std::error_code ec;
  // Errors are ignored because a destructor must not throw.
  fs::remove_all(root_, ec);
}

}  // namespace lumox::test
