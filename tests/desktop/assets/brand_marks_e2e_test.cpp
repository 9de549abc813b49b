// The makers' marks as the window shows them: every picture on the catalogue pages, the settings
// page's tools and the skills page's agents loads, and what the page is served for it is the icon
// package's own file (or, for the few no package has, our own drawing).
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <set>

#include "support/desktop_harness.hpp"
#include "support/fake_desktop_daemon.hpp"
#include "support/files.hpp"

namespace {

namespace fs = std::filesystem;
using lumox::test::DesktopSandbox;
using lumox::test::slurp;
using lumox::test::WebDriverSession;
using nlohmann::json;

// The file each /icons/ path must be, from the table the build copies them by.
std::map<std::string, fs::path> expected_marks() {
  const fs::path desktop = fs::path(LUMOX_SOURCE_DIR) / "apps/desktop";
  const json table = json::parse(slurp(desktop / "brand-marks.json"));
  std::map<std::string, fs::path> files;
  for (const auto& [name, mark] : table.at("marks").items()) {
    const std::string from = mark.at("from").get<std::string>();
    if (from == "own") {
      files["/icons/" + name + ".svg"] = desktop / "public/icons" / (name + ".svg");
      continue;
    }
    const auto& source = table.at("sources").at(from);
    files["/icons/" + name + ".svg"] = desktop / "node_modules" / source.at("package").get<std::string>() /
                                       source.at("folder").get<std::string>() / mark.at("file").get<std::string>();
  }
  return files;
}

// Shows a page through the control the sidebar gives it, waits for its heading and for every
// picture on it to have loaded or failed, and answers each picture's path, whether it drew, and
// the bytes the page is served for it.
json pictures_of(WebDriverSession& s, const std::string& open_script, const std::string& heading) {
  s.execute(open_script);
  EXPECT_EQ(
      s.wait_until("const h = document.querySelector('.page h1'); return h?.textContent === " + json(heading).dump() +
                   " && [...document.querySelectorAll('.page img')].every((i) => i.complete)"),
      true)
      << heading;
  // The harness gives the script its `done`.
  return s.execute_async(R"JS(
    const imgs = [...document.querySelectorAll('.page img')];
    Promise.all(imgs.map(async (img) => {
      const path = new URL(img.src).pathname;
      const text = await fetch(img.src).then((r) => r.text());
      return { path, drawn: img.naturalWidth > 0, text };
    })).then(done, (e) => done({ error: String(e) }));
  )JS");
}

TEST(BrandMarks, EveryPictureThePagesShowLoadsAndIsTheIconPackagesFile) {
  REQUIRE_DISPLAY();
  lumox::test::FakeDesktopDaemon daemon;
  DesktopSandbox box;
  box.env["LUMOXD_URL"] = daemon.server.base_url();
  lumox::test::SignedInDesktop desktop(box, {{"id", "user_ada"}, {"first_name", "Ada"}});
  WebDriverSession& s = desktop.session;
  ASSERT_TRUE(lumox::test::wait_signed_in(s));

  const auto expected = expected_marks();
  const auto nav = [](const std::string& label) {
    return "[...document.querySelectorAll('button.nav-item')].find((b) => b.textContent.includes(" +
           json(label).dump() + ")).click()";
  };
  const std::vector<std::pair<std::string, std::string>> pages = {
      {nav("Marketplace"), "Marketplace"},
      {nav("Connectors"), "Connectors"},
      {nav("Gateways"), "Gateways"},
      {nav("Agent Skills"), "Agent Skills"},
      {"document.querySelector('.side-head-actions button[title=\"Settings\"]').click()", "Settings"},
  };
  std::set<std::string> seen;
  for (const auto& [open, heading] : pages) {
    const json shown = pictures_of(s, open, heading);
    ASSERT_TRUE(shown.is_array()) << heading << ": " << shown.dump();
    EXPECT_FALSE(shown.empty()) << heading << " shows no picture";
    for (const auto& picture : shown) {
      const std::string path = picture.at("path").get<std::string>();
      seen.insert(path);
      EXPECT_TRUE(picture.at("drawn").get<bool>()) << heading << ": " << path << " did not draw";
      const auto file = expected.find(path);
      ASSERT_NE(file, expected.end()) << heading << " shows " << path << ", which brand-marks.json does not name";
      EXPECT_EQ(picture.at("text").get<std::string>(), slurp(file->second)) << heading << ": " << path;
    }
  }
  // Most of what the pages show comes from the packages, not from our own nine.
  std::size_t packaged = 0;
  for (const auto& path : seen)
    if (expected.at(path).string().find("node_modules") != std::string::npos) ++packaged;
  EXPECT_GE(packaged, 30u) << seen.size() << " pictures seen";
}

}  // namespace
