// What it costs to keep the page's stream reader of the same version as the program, both ways:
//
//   archive   the update archive carries the module and the install replaces it with the two
//             programs (what the updater does): the cost falls on each update, A B A B against an
//             archive without the module.
//   write-out the program would carry the module's bytes and write them where WebKit loads them
//             at every start (not built): the cost falls on each start, measured for a runtime
//             folder (tmpfs, no sync), a cache folder on disk (written, synced and renamed) and
//             the common case of a start that finds the same bytes there already (read and
//             compared).
//
//   lumox-module-bench <lumox-desktop> <lumoxd> <module> [rounds=20]
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "lib/updater/install.hpp"
#include "lumox/unique_fd.hpp"

namespace fs = std::filesystem;
namespace updater = lumox::desktop::updater;
using Clock = std::chrono::steady_clock;

namespace {

std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

double ms_since(Clock::time_point t0) { return std::chrono::duration<double, std::milli>(Clock::now() - t0).count(); }

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

void run(const std::string& command) {
  if (std::system(command.c_str()) != 0) {
    std::fprintf(stderr, "failed: %s\n", command.c_str());
    std::exit(1);
  }
}

// Writes `bytes` as `target` the way a start would: a temporary file beside it, renamed over it.
void write_out(const fs::path& target, const std::string& bytes, bool sync) {
  const fs::path tmp = target.string() + ".tmp";
  lumox::UniqueFd fd(::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0755));
  if (!fd || ::write(fd.get(), bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size())) std::exit(1);
  if (sync) ::fsync(fd.get());
  fd.close();
  ::rename(tmp.c_str(), target.c_str());
}

bool same_bytes(const fs::path& target, const std::string& bytes) { return read_file(target) == bytes; }

}  // namespace

int main(int argc, char** argv) {
  if (argc < 4) {
    std::fprintf(stderr, "usage: %s <lumox-desktop> <lumoxd> <module> [rounds]\n", argv[0]);
    return 2;
  }
  const fs::path desktop = argv[1], daemon = argv[2], module = argv[3];
  const int rounds = argc > 4 ? std::atoi(argv[4]) : 20;
  const std::string name = updater::page_streams_file_name();
  const fs::path base = fs::current_path() / ("module-bench-" + std::to_string(::getpid()));
  const fs::path stage = base / "stage", root = base / "install", bin = root / "bin",
                 modules = root / "lib/lumox-desktop/web-extensions";
  for (const auto& d : {stage / "bin", stage / "lib/lumox-desktop/web-extensions", bin, modules})
    fs::create_directories(d);
  fs::copy_file(desktop, stage / "bin/lumox-desktop");
  fs::copy_file(daemon, stage / "bin/lumoxd");
  fs::copy_file(module, stage / "lib/lumox-desktop/web-extensions" / name);
  for (const char* f : {"lumox-desktop", "lumoxd"}) fs::copy_file(stage / "bin" / f, bin / f);
  fs::copy_file(module, modules / name);
  const std::string with = (base / "with.tar.gz").string(), without = (base / "without.tar.gz").string();
  run("tar -C '" + stage.string() + "' -czf '" + with +
      "' bin/lumox-desktop bin/lumoxd lib/lumox-desktop/web-extensions/" + name);
  run("tar -C '" + stage.string() + "' -czf '" + without + "' bin/lumox-desktop bin/lumoxd");

  const auto files = updater::installed_files(bin);
  std::vector<double> a, b;
  for (int i = 0; i < rounds; ++i) {
    for (auto* pick : {&a, &b}) {
      lumox::UniqueFd fd(::open((pick == &a ? with : without).c_str(), O_RDONLY | O_CLOEXEC));
      const auto t0 = Clock::now();
      auto r = updater::install_archive(fd.get(), bin, files);
      pick->push_back(ms_since(t0));
      if (!r) {
        std::fprintf(stderr, "install failed: %s\n", r.error().message.c_str());
        return 1;
      }
    }
  }

  const std::string bytes = read_file(module);
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  const fs::path runtime_dir =
      fs::path(runtime && *runtime ? runtime : "/dev/shm") / ("module-bench-" + std::to_string(::getpid()));
  const fs::path cache_dir = base / "cache";
  fs::create_directories(runtime_dir);
  fs::create_directories(cache_dir);
  std::vector<double> tmpfs, disk, compare;
  for (int i = 0; i < rounds; ++i) {
    auto t0 = Clock::now();
    write_out(runtime_dir / name, bytes, false);
    tmpfs.push_back(ms_since(t0));
    t0 = Clock::now();
    write_out(cache_dir / name, bytes, true);
    disk.push_back(ms_since(t0));
    t0 = Clock::now();
    if (!same_bytes(cache_dir / name, bytes)) return 1;
    compare.push_back(ms_since(t0));
  }

  std::printf("module %zu bytes; archive %ju bytes with it, %ju without (+%ju)\n", bytes.size(),
              static_cast<std::uintmax_t>(fs::file_size(with)), static_cast<std::uintmax_t>(fs::file_size(without)),
              static_cast<std::uintmax_t>(fs::file_size(with) - fs::file_size(without)));
  std::printf("%-44s %10s\n", ("median of " + std::to_string(rounds) + " rounds").c_str(), "ms");
  std::printf("%-44s %10.2f\n", "install, archive with the module", median(a));
  std::printf("%-44s %10.2f\n", "install, archive without it", median(b));
  std::printf("%-44s %10.3f\n", "start: write out to the runtime folder", median(tmpfs));
  std::printf("%-44s %10.3f\n", "start: write out, sync, rename on disk", median(disk));
  std::printf("%-44s %10.3f\n", "start: find the same bytes there already", median(compare));
  fs::remove_all(runtime_dir);
  fs::remove_all(base);
  return 0;
}
