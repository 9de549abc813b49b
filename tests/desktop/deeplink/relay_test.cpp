/*
 * Drives relay_urls with a table of payloads. A JSON array of strings, with whitespace around it,
 * yields every URL with the scheme lowercased and spaces percent-encoded. Anything else yields no
 * list at all, including one bad element, a non-array, trailing text or an embedded NUL.
 */
#include "lib/deeplink/relay.hpp"

#include <gtest/gtest.h>

using lumox::desktop::deeplink::relay_urls;
using List = std::vector<std::string>;

TEST(DeepLinkRelay, RelaysEveryUrlOfAValidListAndNothingOfAnyOther) {
  struct Case {
    std::string payload;
    std::optional<List> urls;
  } cases[] = {
      {R"(["lumox://callback?code=1"])", List{"lumox://callback?code=1"}},
      {R"(["lumox://a","lumox://b"])", List{"lumox://a", "lumox://b"}},
      {" \t\r\n[ \"lumox://a\" ,\n\"lumox://b\" ] \n", List{"lumox://a", "lumox://b"}},
      {"[]", List{}},
      {R"(["LUMOX://x"])", List{"lumox://x"}},
      {R"(["lumox://cb?code=a b"])", List{"lumox://cb?code=a%20b"}},
      {R"(["lumox://a","not a url"])", std::nullopt},
      {R"(["lumox://a",7])", std::nullopt},
      {R"(["lumox://a",null])", std::nullopt},
      {R"({"url":"lumox://a"})", std::nullopt},
      {R"("lumox://a")", std::nullopt},
      {R"(["lumox://a"] x)", std::nullopt},
      {R"(["lumox://a"][])", std::nullopt},
      {std::string("[\"lumox://a\"]\0", 14), std::nullopt},
      {"", std::nullopt},
      {"[", std::nullopt},
  };
  // No list and an empty list differ: "[]" is valid and relays nothing, while a rejected payload
  // gives nullopt.
  for (const auto& c : cases) EXPECT_EQ(relay_urls(c.payload), c.urls) << c.payload;
}
