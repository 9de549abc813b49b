/*
 * Checks parse_url against a recorded JSON corpus of inputs and expected hrefs, then against a few
 * fixed cases. Both compare through href_or_failure, which turns a failed parse into the marker
 * text "(failure)", so success and failure compare as one string.
 */
#include "lib/url/url.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include <nlohmann/json.hpp>

using lumox::desktop::url::parse_url;

namespace {
std::string href_or_failure(std::string_view input) {
  auto url = parse_url(input);
  return url ? url->href() : "(failure)";
}
}  // namespace

// The corpus was written by Node's built-in URL (make_url_corpus.mjs beside this file): for every
// input our parser gives the same href, or fails where Node's refuses.
TEST(WhatwgUrl, AgreesWithNodesUrlOnTheWholeCorpus) {
  auto path = std::filesystem::path(LUMOX_SOURCE_DIR) / "tests" / "desktop" / "url" / "url_corpus.json";
  std::ifstream in(path);
  ASSERT_TRUE(in) << path;
  auto corpus = nlohmann::json::parse(in);
  // A floor on the entry count, so a truncated or empty corpus fails instead of passing with
  // nothing checked.
  ASSERT_GE(corpus.size(), 300u);
  std::size_t mismatches = 0;
  for (const auto& entry : corpus) {
    std::string input = entry["input"];
    std::string expected = entry["href"].is_null() ? "(failure)" : entry["href"].get<std::string>();
    auto got = href_or_failure(input);
    if (got != expected) {
      ++mismatches;
      // The input is printed as a JSON string, so spaces, control characters and empty inputs show
      // up plainly.
      ADD_FAILURE() << "input " << nlohmann::json(input).dump() << "\n  node: " << expected << "\n  ours: " << got;
    }
  }
  EXPECT_EQ(mismatches, 0u);
}

TEST(WhatwgUrl, KeepsTheDeepLinkCasesOfTheSignInFlow) {
  struct Case {
    const char* input;
    const char* href;
  } cases[] = {
      {"LUMOX://cb?code=a b", "lumox://cb?code=a%20b"},
      {"LUMOX://x", "lumox://x"},
      {"lumox://callback?code=abc&state=xyz", "lumox://callback?code=abc&state=xyz"},
      {"lumox:", "lumox:"},
      {"not a url", "(failure)"},
      {"", "(failure)"},
  };
  for (const auto& c : cases) EXPECT_EQ(href_or_failure(c.input), c.href) << c.input;
}
