#include "lib/context/context.hpp"

#include <fmt/format.h>

#include <memory>
#include <stdexcept>

#include "lib/assets/resolver.hpp"
#include "lib/context/build_settings.hpp"
#include "lib/url/url.hpp"
#include "lumox/build_info.hpp"

namespace lumox::desktop::context {

lumox::Result<Url> parse_url(std::string_view text) {
  auto parsed = url::parse_url(text);
  if (!parsed || (parsed->scheme != "http" && parsed->scheme != "https") || !parsed->host || parsed->host->empty())
    return lumox::fail(fmt::format("invalid URL: {}", text));
  Url result;
  result.scheme = parsed->scheme;
  result.host = *parsed->host;
  if (parsed->port) result.port = *parsed->port;
  for (const auto& segment : parsed->path) result.path += "/" + segment;
  if (result.path.empty()) result.path = "/";
  return result;
}

shell::SchemeProvider asset_provider(assets::EmbeddedAssets table) {
  return [table](std::string_view uri) {
    assets::AssetResponse a = assets::resolve(table, uri, shell::kAppOrigin);
    shell::SchemeResponse r;
    r.status = a.status;
    // The shell sends `content_type` as the Content-Type header itself.
    for (auto& [name, value] : a.headers) {
      if (name == "Content-Type") r.content_type = std::move(value);
      else r.headers.emplace_back(std::move(name), std::move(value));
    }
    r.body.assign(a.body.begin(), a.body.end());
    return r;
  };
}

EmbeddedAssets embedded_assets() { return EmbeddedAssets{assets::embedded_assets()}; }

namespace {

template <class T>
T must(lumox::Result<T> r) {
  if (!r) throw std::runtime_error(r.error().message);
  return std::move(*r);
}

}  // namespace

namespace {

// The authority's check for the calling window, as the shell asks it.
class ContextAuthorizer final : public shell::Authorizer {
 public:
  explicit ContextAuthorizer(AccessCheck check) : check_(std::move(check)) {}
  lumox::Result<void> authorize(std::string_view command, std::string_view window_label) const override {
    return check_(command, window_label);
  }

 private:
  AccessCheck check_;
};

}  // namespace

shell::Config shell_config(const ApplicationContext& ctx) {
  shell::Config config;
  config.identifier = ctx.identifier;
  config.product_name = ctx.product_name;
  config.name = ctx.package.name;
  config.version = ctx.package.version;
  config.version_numbers = {ctx.package.semver.major, ctx.package.semver.minor, ctx.package.semver.patch};
  config.windows = ctx.windows;
  config.icon = ctx.default_window_icon;
  config.assets = ctx.assets;
  if (ctx.authorize) config.authorizer = std::make_shared<ContextAuthorizer>(ctx.authorize);
  return config;
}

ApplicationContext inner(EmbeddedAssets embedded) {
  // 1. The window record.
  WindowConfig window;

  // 2. The application record: the one window, the security settings, every flag off.
  std::vector<WindowConfig> windows{window};
  SecuritySettings security;
  AppFlags flags;

  // 3. The build record.
  BuildSettings build{"../dist", must(parse_url("http://127.0.0.1:1420/"))};

  // 4. The bundle record: the daemon travels next to the desktop executable.
  BundleSettings bundle{
      {"icons/32x32.png", "icons/128x128.png", "icons/128x128@2x.png", "icons/icon.icns", "icons/icon.ico"},
      {"binaries/lumoxd"},
      "10.13"};

  // 5. The plug-in settings, deep-link first, then the updater.
  std::map<std::string, nlohmann::json> plugins;
  plugins["deep-link"] = nlohmann::json{{"desktop", {{"schemes", {"lumox"}}}}};
  plugins["updater"] = nlohmann::json{{"dialog", false},
                                      {"endpoints", {std::string(build_settings::kUpdateEndpoint)}},
                                      {"pubkey", std::string(build_settings::kUpdatePubkey)}};

  // 6. The configuration.
  Configuration config{"Lumox",
                       std::string(build_info::kVersion),
                       std::string(build_info::kAppId),
                       windows,
                       std::move(security),
                       flags,
                       std::move(build),
                       std::move(bundle),
                       std::move(plugins)};

  ApplicationContext ctx;
  // 7. The asset table behind the shell's provider interface.
  ctx.assets = asset_provider(embedded.table);

  // 8. The package details.
  ctx.package.name = config.product_name;
  ctx.package.version = config.version;
  ctx.package.semver = must(updater::parse_semver(config.version));
  ctx.package.authors = "";
  ctx.package.description = "A desktop app for AI agents and chats.";
  ctx.package.package_name = "lumox-desktop";

  // 9. The command authority.
  ctx.authority = permissions::CommandAuthority::built_in();
#ifdef LUMOX_TEST_SEAMS
  // Test builds register a plug-in that makes the shell emit events on request.
  for (const char* cmd : {"plugin:lumox-test|emit", "plugin:lumox-test|emit_from_thread"})
    ctx.authority.allow_for_main(cmd);
#endif

  // 10. The context, with the icon lent from constant data.
  ctx.default_window_icon = default_window_icon();
  ctx.product_name = config.product_name;
  ctx.identifier = config.identifier;
  ctx.windows = config.windows;
  for (const auto& s : config.plugins.at("deep-link").at("desktop").at("schemes")) ctx.deep_link_schemes.push_back(s);
  ctx.authorize = [authority = ctx.authority](std::string_view command, std::string_view window) {
    return authority.check(permissions::Request{command, window, window, permissions::Origin::Local});
  };
  ctx.config = std::move(config);
  return ctx;
}

}  // namespace lumox::desktop::context
