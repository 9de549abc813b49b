/*
 * Tests the ApplicationContext built from the embedded assets: the single main window, product and
 * build records, plugin settings, update feed, package details, default icon, command checks and
 * the served front end. Every test reads one shared instance built on first use, so none may
 * change it. Values set when the build is configured are compared with build_info and
 * build_settings constants rather than literals.
 */
#include "lib/context/context.hpp"

#include <gtest/gtest.h>

#include "lib/context/build_settings.hpp"
#include "lib/updater/feed.hpp"
#include "lib/updater/minisign.hpp"
#include "lumox/build_info.hpp"

namespace lumox::desktop::context {
namespace {

// A function-local static is built once, on the first call, and C++ makes that first
// initialisation thread-safe; later calls return the same object.
const ApplicationContext& ctx() {
  static const ApplicationContext built = inner(embedded_assets());
  return built;
}

TEST(ApplicationContext, HasTheOneMainWindowWithItsSizesAndReaderDefaults) {
  ASSERT_EQ(ctx().config.windows.size(), 1u);
  const WindowConfig& w = ctx().config.windows.front();
  EXPECT_EQ(w.label, "main");
  EXPECT_EQ(w.title, "Lumox");
  EXPECT_EQ(w.url, "index.html");
  EXPECT_TRUE(w.create);
  EXPECT_EQ(w.width, 1200.0);
  EXPECT_EQ(w.height, 800.0);
  EXPECT_EQ(w.min_width, 900.0);
  EXPECT_EQ(w.min_height, 600.0);
  EXPECT_FALSE(w.max_width || w.max_height || w.x || w.y) << "no maximum; the system places the window";
  EXPECT_TRUE(w.resizable && w.maximizable && w.minimizable && w.closable && w.decorations && w.focus && w.visible);
  EXPECT_FALSE(w.center || w.fullscreen || w.maximized || w.always_on_top || w.transparent || w.incognito);
  EXPECT_EQ(w.title_bar_style, WindowConfig::TitleBarStyle::Visible);
  // The shell's own view of the window is the same record.
  ASSERT_EQ(ctx().windows.size(), 1u);
  EXPECT_EQ(ctx().windows.front().label, "main");
}

TEST(ApplicationContext, HoldsTheProductRecordsAndNoSecurityPolicy) {
  const Configuration& c = ctx().config;
  EXPECT_EQ(c.product_name, "Lumox");
  EXPECT_EQ(c.version, build_info::kVersion);
  EXPECT_EQ(c.identifier, build_info::kAppId);
  EXPECT_EQ(ctx().identifier, c.identifier);
  EXPECT_FALSE(c.security.csp || c.security.dev_csp);
  EXPECT_TRUE(c.security.headers.empty() && c.security.capabilities.empty() && c.security.asset_protocol_scope.empty());
  EXPECT_FALSE(c.security.asset_protocol_enabled || c.security.freeze_prototype);
  EXPECT_FALSE(c.app.with_global_api || c.app.macos_private_api || c.app.tray_icon);
  EXPECT_EQ(c.build.frontend_dist, "../dist");
  EXPECT_EQ(c.build.dev_url.scheme, "http");
  EXPECT_EQ(c.build.dev_url.host, "127.0.0.1");
  EXPECT_EQ(c.build.dev_url.port, 1420);
  EXPECT_EQ(c.bundle.icons, (std::vector<std::string>{"icons/32x32.png", "icons/128x128.png", "icons/128x128@2x.png",
                                                      "icons/icon.icns", "icons/icon.ico"}));
  EXPECT_EQ(c.bundle.external_bin, std::vector<std::string>{"binaries/lumoxd"});
}

TEST(ApplicationContext, WritesThePluginSettingsWithKeysInByteOrder) {
  const auto& plugins = ctx().config.plugins;
  ASSERT_EQ(plugins.size(), 2u);
  // The expected text lists keys in byte order (dialog, endpoints, pubkey) with no spaces, and is
  // compared whole, so any other order or spacing fails.
  EXPECT_EQ(plugins.at("deep-link").dump(), R"({"desktop":{"schemes":["lumox"]}})");
  EXPECT_EQ(plugins.at("updater").dump(), std::string(R"({"dialog":false,"endpoints":[")") +
                                              std::string(build_settings::kUpdateEndpoint) + R"("],"pubkey":")" +
                                              std::string(build_settings::kUpdatePubkey) + R"("})");
  EXPECT_EQ(ctx().deep_link_schemes, std::vector<std::string>{"lumox"});
}

TEST(ApplicationContext, UpdateFeedFillsToThisBuildsPathAndTheKeyIsAMinisignFile) {
  auto settings = updater::read_settings(ctx().config.plugins.at("updater"));
  ASSERT_TRUE(settings.ok()) << settings.error().message;
  ASSERT_EQ(settings->endpoints.size(), 1u);
  // Filling the single endpoint for linux, x86_64 and this build's version must give an https
  // address ending in that path, with those three parts in that order.
  std::string url = updater::fill_endpoint(settings->endpoints[0], "linux", "x86_64", ctx().package.version);
  EXPECT_TRUE(url.starts_with("https://")) << url;
  EXPECT_TRUE(url.ends_with("/updates/linux/x86_64/" + std::string(build_info::kVersion))) << url;

  // 152 base64 characters decode to at most 152 / 4 × 3 = 114 bytes. That text must be a minisign
  // public key file of two newline-ended lines that parse_public_key_file accepts.
  EXPECT_EQ(settings->pubkey.size(), 152u);
  auto file = updater::base64_decode(settings->pubkey);
  ASSERT_TRUE(file.ok());
  EXPECT_TRUE(file->starts_with("untrusted comment: minisign public key ")) << *file;
  EXPECT_EQ(std::count(file->begin(), file->end(), '\n'), 2) << "two lines";
  EXPECT_TRUE(updater::parse_public_key_file(*file).ok());
}

TEST(ApplicationContext, PackageDetailsCarryTheParsedVersion) {
  const PackageInfo& p = ctx().package;
  EXPECT_EQ(p.name, "Lumox");
  EXPECT_EQ(p.version, build_info::kVersion);
  auto parsed = updater::parse_semver(std::string(build_info::kVersion));
  ASSERT_TRUE(parsed.ok());
  EXPECT_EQ(p.semver.major, parsed->major);
  EXPECT_EQ(p.semver.minor, parsed->minor);
  EXPECT_EQ(p.semver.patch, parsed->patch);
  EXPECT_EQ(p.semver.pre, parsed->pre);
  EXPECT_EQ(p.semver.build, parsed->build);
  EXPECT_EQ(p.authors, "");
  // Only the description's length is pinned, not its wording.
  EXPECT_EQ(p.description.size(), 38u);
  EXPECT_EQ(p.package_name, "lumox-desktop");
}

TEST(ApplicationContext, DefaultIconIsA32By32RgbaPictureWithTransparentCorners) {
  const WindowIcon& icon = ctx().default_window_icon;
  EXPECT_EQ(icon.width, 32);
  EXPECT_EQ(icon.height, 32);
  ASSERT_EQ(icon.rgba.size(), 4096u);
  // Pixels are stored row by row, four bytes each with alpha last: 32 × 32 × 4 = 4096 bytes, and
  // pixel (16,16) has its alpha at (16 × 32 + 16) × 4 + 3 = 2115.
  auto alpha = [&](int x, int y) { return icon.rgba[static_cast<std::size_t>((y * 32 + x) * 4 + 3)]; };
  for (auto [x, y] : {std::pair{0, 0}, {31, 0}, {0, 31}, {31, 31}}) EXPECT_EQ(alpha(x, y), 0) << x << "," << y;
  EXPECT_EQ(alpha(16, 16), 255);
  EXPECT_EQ(icon.rgba.data(), default_window_icon().rgba.data()) << "lent from constant data, not copied";
}

TEST(ApplicationContext, ChecksPluginCommandsAndServesTheFrontEnd) {
  // Permission depends on both the command and the window label. The updater check is allowed for
  // main but refused for another label, and window close is refused even for main, each refusal
  // with the same message form.
  EXPECT_TRUE(ctx().authorize("plugin:updater|check", "main").ok());
  EXPECT_EQ(ctx().authorize("plugin:window|close", "main").error().message,
            "Command plugin:window|close not allowed by ACL");
  EXPECT_EQ(ctx().authorize("plugin:updater|check", "other").error().message,
            "Command plugin:updater|check not allowed by ACL");

  // The root of the app scheme must serve the HTML page holding the root div, with an
  // Access-Control-Allow-Origin header equal to the app's own origin.
  shell::SchemeResponse page = ctx().assets("lumox-app://localhost/");
  EXPECT_EQ(page.status, 200);
  EXPECT_EQ(page.content_type, "text/html; charset=utf-8");
  EXPECT_NE(page.body.find("<div id=\"root\">"), std::string::npos);
  bool cors = false;
  for (const auto& [k, v] : page.headers) cors |= k == "Access-Control-Allow-Origin" && v == "lumox-app://localhost";
  EXPECT_TRUE(cors);
}

TEST(ParseUrl, RefusesWhatIsNotAnAbsoluteWebAddress) {
  EXPECT_TRUE(parse_url("https://example.com/x").ok());
  // A file URL is refused even though it is absolute, so being absolute alone does not make a URL
  // pass.
  EXPECT_FALSE(parse_url("not a url").ok());
  EXPECT_FALSE(parse_url("file:///etc").ok());
}

}  // namespace
}  // namespace lumox::desktop::context
