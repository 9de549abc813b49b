// The table built into the program must be exactly the front end's build output.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <regex>
#include <set>

#include <nlohmann/json.hpp>

#include "lib/assets/asset_table.hpp"
#include "lib/assets/script_hash.hpp"

namespace lumox::desktop::assets {
namespace {

namespace fs = std::filesystem;

// Reads the whole file as bytes. A file that cannot be opened yields an empty vector, because the
// stream iterator range is then empty.
std::vector<std::uint8_t> read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Folder holding the front end's build output, taken from a compile-time definition.
const fs::path kDist = LUMOX_FRONTEND_DIST;

TEST(EmbeddedAssets, HoldsExactlyTheFilesOfTheBuiltFrontEnd) {
  ASSERT_TRUE(fs::is_directory(kDist)) << kDist;
  EmbeddedAssets table = embedded_assets();

  std::set<std::string> on_disk;
  // Each key is "/" plus the path relative to the dist folder, with forward slashes. For example,
  // dist/assets/index.js becomes /assets/index.js.
  for (const auto& item : fs::recursive_directory_iterator(kDist))
    if (item.is_regular_file()) on_disk.insert("/" + fs::relative(item.path(), kDist).generic_string());
  std::set<std::string> embedded;
  for (const auto& e : table.entries()) embedded.insert(std::string(e.key));
  // Sets collapse duplicates, so equal sets alone would miss a key stored twice. The size check on
  // the next line catches that case.
  ASSERT_EQ(embedded, on_disk);
  EXPECT_EQ(embedded.size(), table.entries().size()) << "a key is stored twice";

  for (const auto& key : on_disk) {
    // get must decode every stored entry. The result must equal the file on disk, found by
    // removing the key's leading "/".
    auto bytes = table.get(key);
    ASSERT_TRUE(bytes) << key << " does not decode";
    EXPECT_EQ(*bytes, read_file(kDist / key.substr(1))) << key;
  }
}

TEST(EmbeddedAssets, ListsOneHashPerScript) {
  EmbeddedAssets table = embedded_assets();
  // A multiset is used so that two scripts with identical content each contribute their own hash.
  std::multiset<std::string> expected;
  for (const auto& e : table.entries())
    if (e.key.ends_with(".js")) expected.insert(script_hash(read_file(kDist / std::string(e.key.substr(1)))));
  std::multiset<std::string> listed(table.script_hashes().begin(), table.script_hashes().end());
  EXPECT_FALSE(expected.empty()) << "the front end has no script";
  EXPECT_EQ(listed, expected);
  for (const auto& h : listed) {
    // 53 characters: the 44-character Base64 of a 32-byte digest, plus the "sha256-" prefix and
    // the two single quotes.
    EXPECT_EQ(h.size(), 53u) << h;
    EXPECT_TRUE(h.starts_with("'sha256-") && h.ends_with("'")) << h;
  }
  EXPECT_TRUE(table.page_hashes().empty());
}

TEST(EmbeddedAssets, LookupIsExactAndIndexedBySortedKeys) {
  EmbeddedAssets table = embedded_assets();
  auto entries = table.entries();
  // Entries must come sorted by key. The lookups below must match exactly, which means
  // case-sensitive and with the leading slash.
  EXPECT_TRUE(std::is_sorted(entries.begin(), entries.end(),
                             [](const StoredAsset& a, const StoredAsset& b) { return a.key < b.key; }));
  ASSERT_TRUE(table.stored("/index.html"));
  EXPECT_FALSE(table.stored("/Index.html"));
  EXPECT_FALSE(table.stored("index.html"));
}

// The start page and the style sheets may refer only to the app's own files (and data URLs):
// fonts travel inside the program, so opening the window asks no outside host for anything.
TEST(EmbeddedAssets, PagesAndStyleSheetsReferToNoOutsideHost) {
  EmbeddedAssets table = embedded_assets();
  const std::regex reference(
      R"re((?:\b(?:src|href)\s*=\s*["']([^"']*)["'])|(?:url\(\s*["']?([^"')]*))|(?:@import\s+["']([^"']*)))re",
      std::regex::icase);
  // "Outside" means a protocol-relative "//" or any scheme such as "https:". Relative paths and
  // root-relative paths do not match.
  const std::regex outside(R"re(^\s*(?://|[a-z][a-z0-9+.-]*:))re", std::regex::icase);
  std::size_t seen = 0;
  for (const auto& e : table.entries()) {
    if (!e.key.ends_with(".html") && !e.key.ends_with(".css")) continue;
    auto bytes = table.get(e.key);
    ASSERT_TRUE(bytes);
    std::string text(bytes->begin(), bytes->end());
    for (std::sregex_iterator it(text.begin(), text.end(), reference), end; it != end; ++it) {
      std::string url = (*it)[1].matched ? (*it)[1].str() : (*it)[2].matched ? (*it)[2].str() : (*it)[3].str();
      ++seen;
      // data: URLs would match the scheme pattern, so they are skipped before the outside check.
      if (url.starts_with("data:")) continue;
      EXPECT_FALSE(std::regex_search(url, outside)) << e.key << " refers to " << url;
    }
  }
  // Guards against the pattern matching nothing, which would let the test pass vacuously.
  EXPECT_GT(seen, 0u) << "the start page names no script or style sheet";
}

// The makers' marks are the icon packages' own files, byte for byte, each package's licence is
// carried beside them, and /icons/ holds nothing that brand-marks.json does not name: a mark drawn
// by hand, or one copied in from elsewhere, fails here.
TEST(EmbeddedAssets, BrandMarksAreTheIconPackagesOwnFiles) {
  const fs::path desktop = fs::path(LUMOX_SOURCE_DIR) / "apps/desktop";
  std::ifstream in(desktop / "brand-marks.json");
  ASSERT_TRUE(in) << desktop / "brand-marks.json";
  const auto table_json = nlohmann::json::parse(in);
  EmbeddedAssets table = embedded_assets();

  std::set<std::string> named;
  // Records the key as named. It then requires the key to be embedded, its source file to be
  // non-empty, and the two to be equal byte for byte.
  auto expect_embedded = [&](const std::string& key, const fs::path& file) {
    named.insert(key);
    auto bytes = table.get(key);
    ASSERT_TRUE(bytes) << key << " is not embedded";
    auto expected = read_file(file);
    ASSERT_FALSE(expected.empty()) << file;
    EXPECT_EQ(*bytes, expected) << key << " is not " << file;
  };
  const auto& sources = table_json.at("sources");
  for (const auto& [id, source] : sources.items()) {
    const fs::path package = desktop / "node_modules" / source.at("package").get<std::string>();
    const std::string key = "/icons/" + source.at("licence").get<std::string>();
    // A package that ships LICENSE.md must have that file embedded verbatim. Otherwise the
    // embedded licence under the source's name only has to mention the MIT License.
    if (fs::exists(package / "LICENSE.md")) {
      expect_embedded(key, package / "LICENSE.md");
    } else {
      named.insert(key);
      auto bytes = table.get(key);
      ASSERT_TRUE(bytes) << key;
      EXPECT_NE(std::string(bytes->begin(), bytes->end()).find("MIT License"), std::string::npos) << key;
    }
  }
  std::size_t packaged = 0;
  for (const auto& [name, mark] : table_json.at("marks").items()) {
    const std::string key = "/icons/" + name + ".svg";
    const std::string from = mark.at("from").get<std::string>();
    // Hand-drawn marks are compared with public/icons. Every other mark is counted as packaged and
    // compared with the file in the folder its source names.
    if (from == "own") {
      expect_embedded(key, desktop / "public/icons" / (name + ".svg"));
      continue;
    }
    ++packaged;
    const auto& source = sources.at(from);
    expect_embedded(key, desktop / "node_modules" / source.at("package").get<std::string>() /
                             source.at("folder").get<std::string>() / mark.at("file").get<std::string>());
  }
  EXPECT_EQ(table_json.at("marks").size(), 49u);
  EXPECT_GE(packaged, 40u) << "most marks come from the packages";

  std::set<std::string> embedded;
  for (const auto& e : table.entries())
    if (e.key.starts_with("/icons/")) embedded.insert(std::string(e.key));
  // Every /icons/ entry must be a mark or a licence named above, so any stray file there fails the
  // test.
  EXPECT_EQ(embedded, named);
}

// Fixes the output format on a known digest: single-quoted, with the sha256- prefix, in standard
// Base64 with padding.
TEST(ScriptHash, IsTheBase64Sha256SourceExpression) {
  // SHA-256 of the empty input, in standard Base64.
  EXPECT_EQ(script_hash({}), "'sha256-47DEQpj8HBSa+/TImW+5JCeuQeRkm5NMpJWZG3hSuFU='");
}

}  // namespace
}  // namespace lumox::desktop::assets
