// The updater plug-in: "plugin:updater|check", "download", "install" and
// "download_and_install" for the page, over the updater of this folder. Network and file work
// runs on the desktop's worker pool; the answers and the progress channel go back from there.
#include <fmt/format.h>

#include <cstdlib>
#include <filesystem>
#include <map>
#include <mutex>

#include "lib/context/build_settings.hpp"
#include "lib/context/context.hpp"
#include "lib/log/log.hpp"
#include "lib/platform/worker_pool.hpp"
#include "lib/plugins/plugins.hpp"
#include "lib/updater/updater.hpp"

namespace lumox::desktop::plugins {
namespace {

using shell::AppHandle;
using shell::Reply;

using nlohmann::json;
using updater::Release;
using updater::Updater;

// What the page's checks found, by resource id, and the archives downloaded for them.
struct UpdaterState {
  std::mutex mu;
  std::optional<Updater> updater;
  std::string unavailable;  // why there is no updater, when there is none
  std::uint64_t next_rid = 1;
  std::map<std::uint64_t, Release> releases;
  std::map<std::uint64_t, updater::DownloadedArchive> downloaded;
  bool has_feed = true;  // false while the build's feed is the placeholder of a default build
};

std::string arg_error(const char* key, const std::string& cmd, const char* reason) {
  return fmt::format("invalid args `{}` for command `{}`: {}", key, cmd, reason);
}

// The release a call names by its `rid`, or the refusal text.
lumox::Result<Release> release_of(UpdaterState& state, const json& args, const std::string& cmd) {
  if (!args.is_object() || !args.contains("rid"))
    return lumox::fail(arg_error("rid", cmd, fmt::format("command {} missing required key rid", cmd).c_str()));
  const json& rid = args["rid"];
  if (!rid.is_number_unsigned()) return lumox::fail(arg_error("rid", cmd, "expected a resource id"));
  std::lock_guard lock(state.mu);
  auto it = state.releases.find(rid.get<std::uint64_t>());
  if (it == state.releases.end()) return lumox::fail("resource id " + rid.dump() + " is invalid");
  return it->second;
}

// The page passes a progress channel as "__CHANNEL__:<callback id>"; nothing when absent.
lumox::Result<std::optional<std::uint64_t>> channel_of(const json& args, const std::string& cmd) {
  if (!args.is_object() || !args.contains("onEvent") || args["onEvent"].is_null())
    return std::optional<std::uint64_t>{};
  const json& v = args["onEvent"];
  constexpr std::string_view prefix = "__CHANNEL__:";
  if (v.is_string()) {
    const std::string s = v.get<std::string>();
    if (s.starts_with(prefix)) {
      try {
        std::size_t used = 0;
        auto id = std::stoull(s.substr(prefix.size()), &used);
        if (used == s.size() - prefix.size()) return std::optional<std::uint64_t>(id);
      } catch (const std::exception&) {
      }
    }
  }
  return lumox::fail(arg_error("onEvent", cmd, "expected a channel"));
}

updater::ProgressSink progress_to(const AppHandle& app, std::optional<std::uint64_t> channel) {
  if (!channel) return {};
  return [app, id = *channel](const json& message) { app.send_channel(id, message); };
}

// A default build carries a placeholder feed on a host that does not exist; asking it would only
// end in a name-resolution error, so the check says what is really the matter.
bool build_has_feed() {
#ifdef LUMOX_TEST_SEAMS
  if (const char* url = std::getenv("LUMOX_TEST_UPDATE_URL"); url && *url) return true;
#endif
  return context::build_settings::kUpdateFeedConfigured;
}

lumox::Result<updater::UpdaterConfig> make_updater_config(const AppHandle& app) {
  const auto& ctx = app.state<context::ApplicationContext>();
  auto it = ctx.config.plugins.find("updater");
  if (it == ctx.config.plugins.end()) return lumox::fail("the updater has no settings");
  json settings = it->second;
#ifdef LUMOX_TEST_SEAMS
  // Test builds can point the updater at a loopback feed signed with a test key.
  if (const char* url = std::getenv("LUMOX_TEST_UPDATE_URL"); url && *url) settings["endpoints"] = json::array({url});
  if (const char* key = std::getenv("LUMOX_TEST_UPDATE_PUBKEY"); key && *key) settings["pubkey"] = key;
#endif
  std::filesystem::path folder = std::filesystem::path(app.executable_path()).parent_path();
  auto config = updater::make_config(settings, ctx.package.semver, folder);
#ifdef LUMOX_TEST_SEAMS
  // And can shorten the check's deadline and the download's low-speed window, so that a feed or
  // an archive trickling a byte at a time is given up within a test's time.
  if (const char* ms = std::getenv("LUMOX_TEST_UPDATE_CHECK_MS"); config && ms && *ms)
    config->check_deadline = std::chrono::milliseconds(std::atol(ms));
  if (const char* s = std::getenv("LUMOX_TEST_UPDATE_SLOW_S"); config && s && *s)
    config->slow_window = std::chrono::seconds(std::atol(s));
#endif
  return config;
}

}  // namespace

Plugin updater_plugin() {
  auto state = std::make_shared<UpdaterState>();
  Plugin p;
  p.name = "updater";
  p.init = [state](const AppHandle& app) {
    auto config = make_updater_config(app);
    std::lock_guard lock(state->mu);
    state->has_feed = build_has_feed();
    if (config) state->updater.emplace(std::move(*config));
    else state->unavailable = config.error().message;
  };
  p.command = [state](const AppHandle& app, const std::string& cmd, const json& args, const Reply& reply) {
    if (cmd != "check" && cmd != "download" && cmd != "install" && cmd != "download_and_install") return false;
    {
      std::lock_guard lock(state->mu);
      if (cmd == "check" && !state->has_feed) return reply.reject("this build has no update feed"), true;
      if (!state->updater) return reply.reject("the updater is not available: " + state->unavailable), true;
    }
    const Updater& u = *state->updater;  // set once in init, never changed afterwards

    // A check and a download wait on the network for as long as the feed takes: each runs on a
    // thread of its own, so that no worker of the shared pool is held meanwhile.
    if (cmd == "check") {
      platform::start_long_task([state, &u, reply] {
        auto found = u.check();
        if (!found) return void(reply.reject(found.error().message));
        if (!found->has_value()) return void(reply.resolve(nullptr));
        std::uint64_t rid;
        {
          std::lock_guard lock(state->mu);
          rid = state->next_rid++;
          state->releases.emplace(rid, **found);
        }
        log::info("update {} is available", (*found)->version_text);
        reply.resolve(updater::describe(**found, rid, u.config().current));
      });
      return true;
    }

    auto release = release_of(*state, args, cmd);
    if (!release) return reply.reject(release.error().message), true;
    std::optional<std::uint64_t> channel;
    if (cmd != "install") {
      auto c = channel_of(args, cmd);
      if (!c) return reply.reject(c.error().message), true;
      channel = *c;
    }
    const std::uint64_t rid = args["rid"].get<std::uint64_t>();

    platform::start_long_task([state, &u, app, cmd, rid, channel, release = std::move(*release), reply] {
      if (cmd == "install") {
        updater::DownloadedArchive archive;
        {
          std::lock_guard lock(state->mu);
          auto it = state->downloaded.find(rid);
          if (it == state->downloaded.end()) return void(reply.reject("the update has not been downloaded"));
          archive = std::move(it->second);
          state->downloaded.erase(it);
        }
        auto ok = u.install(archive);
        if (!ok) return void(reply.reject(ok.error().message));
        log::info("update {} installed", release.version_text);
        return void(reply.resolve(nullptr));
      }
      auto archive = u.download(release, progress_to(app, channel));
      if (!archive) return void(reply.reject(archive.error().message));
      if (cmd == "download") {
        std::lock_guard lock(state->mu);
        state->downloaded[rid] = std::move(*archive);
        return void(reply.resolve(nullptr));
      }
      auto ok = u.install(*archive);
      if (!ok) return void(reply.reject(ok.error().message));
      log::info("update {} installed", release.version_text);
      reply.resolve(nullptr);
    });
    return true;
  };
  return p;
}

}  // namespace lumox::desktop::plugins
