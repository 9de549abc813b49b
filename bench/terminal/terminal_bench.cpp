// Terminal session benchmark, native side: how fast a child's output travels from its terminal
// through the session's reader to the event emitter, how long a key takes from shell_write to its
// echo event, and, as a yardstick, how fast `cat` moves the same data into /dev/null.
//
//   lumox-terminal-bench [megabytes=100] [echo-rounds=2000] [throughput-rounds=4]
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "bench_support.hpp"
#include "lib/commands/terminal_commands.hpp"

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;
using namespace lumox::commands;

struct Sink {
  std::mutex mutex;
  std::condition_variable changed;
  std::size_t bytes = 0;
  std::string tail;
  bool exited = false;
  // Whether the waiter is woken for every piece (the echo's) or only at the exit (the throughput's:
  // a wake-up per piece costs the session's reader a quarter of the terminal's rate here).
  bool wake_for_each = true;

  lumox::terminal::EventEmitter emitter(const std::string& id) {
    return [this, id](const std::string& event, const nlohmann::json& payload) {
      std::lock_guard lock(mutex);
      if (event == "shell-data:" + id) {
        const auto& text = payload.get_ref<const std::string&>();
        bytes += text.size();
        tail += text;
        if (tail.size() > 64) tail.erase(0, tail.size() - 64);
      } else if (event == "shell-exit:" + id) {
        exited = true;
        changed.notify_all();
        return;
      }
      if (wake_for_each) changed.notify_all();
    };
  }
};

double seconds_since(Clock::time_point t0) { return std::chrono::duration<double>(Clock::now() - t0).count(); }

double cat_to_dev_null(const std::string& file) {
  const auto t0 = Clock::now();
  std::string sh = "/bin/sh", c = "-c", script = "cat '" + file + "' > /dev/null";
  char* argv[] = {sh.data(), c.data(), script.data(), nullptr};
  pid_t pid = -1;
  if (posix_spawn(&pid, "/bin/sh", nullptr, nullptr, argv, environ) != 0) return -1;
  int status = 0;
  waitpid(pid, &status, 0);
  return seconds_since(t0);
}

}  // namespace

int main(int argc, char** argv) {
  const std::size_t megabytes = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 100;
  const int rounds = argc > 2 ? std::atoi(argv[2]) : 2000;
  const int throughput_rounds = argc > 3 ? std::atoi(argv[3]) : 4;
  namespace fs = std::filesystem;
  const fs::path dir = fs::temp_directory_path() / ("lumox-term-bench-" + std::to_string(getpid()));
  fs::create_directories(dir);
  const std::string file = (dir / "data.txt").string();
  const auto size = lumox::bench::write_sample_file(file, megabytes);

  // Throughput, in turns with the bare terminal (the same child, its master read in 64 KiB
  // reads): output processing is turned off so the terminal passes the bytes through unchanged.
  lumox::terminal::ShellRegistry shells;
  std::vector<double> bare, session;
  for (int round = 0; round < throughput_rounds; ++round) {
    bare.push_back(lumox::bench::bare_pty_mbps(file, size));
    Sink sink;
    sink.wake_for_each = false;
    const std::string id = "tp" + std::to_string(round);
    const auto t0 = Clock::now();
    auto r =
        shell_spawn(shells, lumox::terminal::system_pty(), sink.emitter(id),
                    SpawnRequest{id, "/bin/sh", {"-c", "stty -opost -echo; cat '" + file + "'"}, std::nullopt, 80, 24});
    if (!r) {
      std::fprintf(stderr, "spawn failed: %s\n", r.error().message.c_str());
      return 1;
    }
    {
      std::unique_lock lock(sink.mutex);
      sink.changed.wait(lock, [&] { return sink.exited; });
    }
    session.push_back(static_cast<double>(size) / seconds_since(t0) / 1e6);
    std::printf("  round %d: bare terminal %6.1f MB/s | session reader %6.1f MB/s (ratio %.2f)%s\n", round + 1,
                bare.back(), session.back(), session.back() / bare.back(), sink.bytes == size ? "" : " (LOST OUTPUT)");
  }
  std::printf("  median: bare terminal %.1f | session reader %.1f; ratio %.2f\n", lumox::bench::median(bare),
              lumox::bench::median(session), lumox::bench::median(session) / lumox::bench::median(bare));
  const double cat_s = cat_to_dev_null(file);
  std::printf("cat > /dev/null: %.1f MB/s\n", static_cast<double>(size) / cat_s / 1e6);

  // Echo: the terminal echoes each key as soon as it is written.
  Sink echo;
  auto r = shell_spawn(shells, lumox::terminal::system_pty(), echo.emitter("echo"),
                       SpawnRequest{"echo", "/bin/cat", {}, std::nullopt, 80, 24});
  if (!r) return 1;
  std::vector<double> micros;
  for (int i = 0; i < rounds; ++i) {
    std::size_t before;
    {
      std::lock_guard lock(echo.mutex);
      before = echo.bytes;
    }
    const char key = static_cast<char>('a' + i % 26);
    const auto k0 = Clock::now();
    if (!shell_write(shells, "echo", std::string(1, key))) return 1;
    std::unique_lock lock(echo.mutex);
    echo.changed.wait(lock, [&] { return echo.bytes > before; });
    micros.push_back(seconds_since(k0) * 1e6);
  }
  (void)shell_close(shells, "echo");
  std::sort(micros.begin(), micros.end());
  auto pct = [&](double p) { return micros[static_cast<std::size_t>(p * static_cast<double>(micros.size() - 1))]; };
  std::printf("echo (%d keys): p50 %.0f us, p99 %.0f us, max %.0f us\n", rounds, pct(0.5), pct(0.99), micros.back());
  fs::remove_all(dir);
  return 0;
}
