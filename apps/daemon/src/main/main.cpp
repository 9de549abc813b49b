// lumoxd: the local daemon. Wiring only: runtime, logger, state, router, listener.
#include <sys/resource.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <memory>
#include <string>
#include <thread>

#include <malloc.h>
#include <pthread.h>
#include <signal.h>

#include <curl/curl.h>

#include "db/connection_cache.hpp"
#include "lumox/result.hpp"
#include "main/http/server.hpp"
#include "main/log/logger.hpp"
#include "main/net/http_client.hpp"
#include "main/routes/route_table.hpp"
#include "main/state/app_state.hpp"

namespace {

using lumox::Result;

// Descriptors that 1,000 reply streams at once need: each holds its client's connection and its
// provider's; a few more serve the listener, the log and the databases.
constexpr rlim_t kDescriptorsForStreams = 2 * 1000 + 64;

// A desktop session hands down a small soft limit on open descriptors (often 1,024) under a much
// larger hard one; raising the soft limit needs no privilege. Gives the limit now in force.
rlim_t raise_descriptor_limit() {
  rlimit lim{};
  if (getrlimit(RLIMIT_NOFILE, &lim) != 0) return 0;
  if (lim.rlim_cur < lim.rlim_max) {
    rlimit raised{lim.rlim_max, lim.rlim_max};
    if (setrlimit(RLIMIT_NOFILE, &raised) == 0) lim.rlim_cur = lim.rlim_max;
  }
  return lim.rlim_cur;
}

// A workspace that no request used for this long keeps only its writer's connection open, so the
// descriptors and memory of the others come back.
std::chrono::milliseconds workspace_idle_time() {
  std::chrono::milliseconds idle = std::chrono::minutes(1);
#ifdef LUMOX_TEST_SEAMS
  if (const char* v = std::getenv("LUMOX_TEST_WORKSPACE_IDLE_MS"); v && *v) {
    char* end = nullptr;
    const long ms = std::strtol(v, &end, 10);
    if (end && *end == '\0' && ms > 0) idle = std::chrono::milliseconds(ms);
  }
#endif
  return idle;
}

// The signals that stop the daemon; they are blocked in every thread and taken by one of its own.
sigset_t stop_signals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGHUP);
  return set;
}

// A stopping daemon first copies each workspace's log into its database file, so that a young
// workspace does not live in its log alone, then ends by the signal as it would have without it.
void checkpoint_on_stop(std::shared_ptr<lumox::db::ConnectionCache> cache) {
  std::thread([cache = std::move(cache)] {
    const sigset_t set = stop_signals();
    int sig = 0;
    while (sigwait(&set, &sig) != 0) {
    }
    cache->checkpoint_all();
    (void)std::signal(sig, SIG_DFL);
    pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
    (void)std::raise(sig);
  }).detach();
}

// Start-up in order; returns only when it fails. Everything made here lives as long as the process.
Result<void> run_server(lumox::http::Runtime& runtime, rlim_t descriptor_limit) {
  const bool color = lumox::log::color_from_env_value(std::getenv("NO_COLOR"));
  lumox::log::install(lumox::log::Filter::from_env_value(std::getenv("LUMOX_LOG")), color);
  const std::uint16_t port = lumox::http::port_from_env_value(std::getenv("LUMOXD_PORT"));

  lumox::AppState state;
  state.cache = std::make_shared<lumox::db::ConnectionCache>();
  state.cache->release_idle_after(workspace_idle_time());
  checkpoint_on_stop(state.cache);
  auto client = lumox::net::HttpClient::create(lumox::net::ClientOptions{std::chrono::seconds(300)});
  if (!client.ok()) return std::move(client).error();
  state.http = std::move(client).value();
  state.run_blocking = [&runtime](std::function<void()> job) { runtime.spawn_blocking(std::move(job)); };

  auto router = std::make_shared<const lumox::http::Router>(lumox::AppState(state), lumox::routes::route_table());

  auto listener = lumox::http::Listener::bind(runtime, port);
  if (!listener.ok()) return std::move(listener).error();

  lumox::log::info("lumoxd listening", {{"addr", "127.0.0.1:" + std::to_string(port)}});
  if (descriptor_limit < kDescriptorsForStreams) {
    lumox::log::warn("the open-file limit is below what 1,000 reply streams need",
                     {{"limit", std::to_string(descriptor_limit)}, {"needed", std::to_string(kDescriptorsForStreams)}});
  }
  listener.value()->serve(router);
  (void)listener.value().release();  // serves until the process ends
  return {};
}

}  // namespace

int main() {
  // A big reply (a long list) is mapped for itself and unmapped when it is freed, instead of
  // staying resident in the heap of whichever pool thread built it; with a fixed threshold the
  // heap does not learn to keep such sizes. Freed memory below 1 MiB at a heap's top stays for
  // the next reply, and the pool's threads share a few heaps rather than one each.
  mallopt(M_MMAP_THRESHOLD, 256 * 1024);
  mallopt(M_TRIM_THRESHOLD, 1024 * 1024);
  mallopt(M_ARENA_MAX, 8);
  // A peer that goes away makes writes fail with an error instead of ending the process.
  (void)std::signal(SIGPIPE, SIG_IGN);
  // Before any thread starts, so that every thread inherits the mask (children get theirs reset).
  const sigset_t stopping = stop_signals();
  pthread_sigmask(SIG_BLOCK, &stopping, nullptr);
  const rlim_t descriptor_limit = raise_descriptor_limit();
  curl_global_init(CURL_GLOBAL_DEFAULT);

  std::unique_ptr<lumox::http::Runtime> runtime;
  try {
    runtime = std::make_unique<lumox::http::Runtime>();
  } catch (const std::exception& e) {
    (void)std::fprintf(stderr, "Failed building the Runtime: %s\n", e.what());
    return 101;
  }

  Result<void> result = runtime->block_on([&] { return run_server(*runtime, descriptor_limit); });
  if (result.ok()) return 0;
  const lumox::Error& e = result.error();
  std::string text = "Error: " + e.message + "\n";
  if (!e.causes.empty()) {
    text += "\nCaused by:\n";
    for (const auto& c : e.causes) text += "    " + c + "\n";
  }
  (void)std::fputs(text.c_str(), stderr);
  (void)std::fflush(stderr);
  // The runtime's threads are still parked on the I/O context; leave without joining them.
  std::_Exit(1);
}
