/*
 * Runs a program as a child with a chosen environment, captures its output to files in a private
 * temporary folder and inspects the child through /proc. Subprocess caches the exit status once
 * the child is reaped, so wait, exited and stop can be called in any order and more than once. The
 * destructor kills a child that is still running and deletes the folder. start_lumoxd and
 * wait_until_healthy start the daemon, then poll its /health over raw HTTP until it answers or
 * exits.
 */
#include "support/subprocess.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "support/raw_http.hpp"

namespace lumox::test {

namespace fs = std::filesystem;

namespace {

std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

}  // namespace

Subprocess::Subprocess(const std::vector<std::string>& argv, std::map<std::string, std::string> env) {
  std::string templ = (fs::temp_directory_path() / "lumox-proc-XXXXXX").string();
  if (!::mkdtemp(templ.data())) throw std::runtime_error("mkdtemp failed");
  dir_ = templ;
  // The child gets only env, so sanitizer option variables are copied in from the test's
  // environment unless the caller set them.
  for (const char* keep : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS"}) {
    if (const char* v = std::getenv(keep); v && !env.count(keep)) env[keep] = v;
  }
  std::vector<std::string> env_text;
  for (const auto& [k, v] : env) env_text.push_back(k + "=" + v);
  std::vector<char*> envp, args;
  // envp and args point into env_text and argv_copy, which must outlive posix_spawn.
  for (auto& e : env_text) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::vector<std::string> argv_copy = argv;
  for (auto& a : argv_copy) args.push_back(a.data());
  args.push_back(nullptr);

  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  // Output goes to files rather than pipes, so a child that writes a lot never blocks waiting for
  // a reader. stdout_text and stderr_text read whatever has been written so far.
  posix_spawn_file_actions_addopen(&fa, 1, (dir_ / "stdout").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_addopen(&fa, 2, (dir_ / "stderr").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  // posix_spawn, unlike posix_spawnp, does not search PATH, so args[0] must be a path.
  int rc = ::posix_spawn(&pid_, args[0], &fa, nullptr, args.data(), envp.data());
  posix_spawn_file_actions_destroy(&fa);
  if (rc != 0) throw std::runtime_error("cannot start " + argv[0] + ": " + std::strerror(rc));
}

Subprocess::~Subprocess() {
  stop();
  std::error_code ec;
  fs::remove_all(dir_, ec);
}

void Subprocess::stop() {
  if (status_ || pid_ <= 0) return;
  ::kill(pid_, SIGKILL);
  wait();
}

int Subprocess::wait() {
  if (status_) return *status_;
  int st = 0;
  while (::waitpid(pid_, &st, 0) < 0 && errno == EINTR) {
  }
  // A death by signal maps to 128 plus the signal number, as shells report it. For example,
  // SIGKILL (9) gives 137.
  status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
  return *status_;
}

bool Subprocess::exited() {
  if (status_) return true;
  int st = 0;
  // With WNOHANG, waitpid returns 0 while the child runs, so any result other than its pid means
  // it has not exited yet.
  if (::waitpid(pid_, &st, WNOHANG) != pid_) return false;
  status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
  return true;
}

std::string Subprocess::stdout_text() const { return slurp(dir_ / "stdout"); }
std::string Subprocess::stderr_text() const { return slurp(dir_ / "stderr"); }

std::optional<int> Subprocess::listening_port() const {
  // The socket inodes of the process's descriptors, then the listening entries of /proc/net/tcp.
  std::vector<std::string> inodes;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(fs::path("/proc") / std::to_string(pid_) / "fd", ec)) {
    std::string target = fs::read_symlink(e.path(), ec).string();
    // A link reads like "socket:[12345]". substr(8, size - 9) drops the 8-character prefix and the
    // closing bracket, which leaves "12345".
    if (target.rfind("socket:[", 0) == 0) inodes.push_back(target.substr(8, target.size() - 9));
  }
  std::ifstream tcp("/proc/net/tcp");
  std::string line;
  // The first line of /proc/net/tcp is a column header.
  std::getline(tcp, line);
  while (std::getline(tcp, line)) {
    std::istringstream s(line);
    std::string sl, local, remote, state, queues, timer, retr, uid, timeout, inode;
    s >> sl >> local >> remote >> state >> queues >> timer >> retr >> uid >> timeout >> inode;
    // 0A is the kernel's hex code for the listening state.
    if (state != "0A") continue;
    for (const auto& i : inodes) {
      // The local address is hex IP:PORT, and the port after the colon is parsed in base 16. For
      // example, "0100007F:1F90" gives 8080. Only IPv4 sockets are seen, because /proc/net/tcp6 is
      // not read.
      if (i == inode) return std::stoi(local.substr(local.find(':') + 1), nullptr, 16);
    }
  }
  return std::nullopt;
}

std::unique_ptr<Subprocess> start_lumoxd(std::map<std::string, std::string> env) {
  // The given environment replaces the test's own, apart from the sanitizer options that
  // Subprocess copies in.
  return std::make_unique<Subprocess>(std::vector<std::string>{LUMOXD_BINARY}, std::move(env));
}

bool wait_until_healthy(Subprocess& process, int port) {
  for (;;) {
    // This is checked before each attempt, so a daemon that died ends the loop with false. The
    // loop has no other time limit.
    if (process.exited()) return false;
    try {
      // Each probe uses its own connection. A refused connection throws from RawConnection and is
      // treated as not ready yet.
      auto r = raw_request(port, get_request("/health", "Connection: close\r\n"));
      if (r && r->status == 200) return true;
    } catch (const std::exception&) {
      // Not listening yet.
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

int open_descriptors(pid_t pid) {
  int n = 0;
  DIR* d = ::opendir(("/proc/" + std::to_string(pid) + "/fd").c_str());
  // Gives -1 when the process is gone or its fd folder cannot be read.
  if (!d) return -1;
  while (dirent* e = ::readdir(d)) {
    // Skips the "." and ".." entries.
    if (e->d_name[0] != '.') ++n;
  }
  ::closedir(d);
  return n;
}

}  // namespace lumox::test
