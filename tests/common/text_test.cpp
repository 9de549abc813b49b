/*
 * Table tests for percent_decode and is_loopback_host.
 */
#include "lumox/text.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

TEST(PercentDecode, DecodesEscapesAndKeepsAPercentWithoutTwoHexDigits) {
  struct Case {
    std::string in, out;
  };
  // Escapes decode to raw bytes, including NUL and bytes outside UTF-8; a percent without two hex
  // digits after it stays, and "+" is not turned into a space.
  const std::vector<Case> cases = {
      {"", ""},
      {"plain", "plain"},
      {"a%20b", "a b"},
      {"%41", "A"},
      {"%e2%82%ac%E2%82%AC", "\xE2\x82\xAC\xE2\x82\xAC"},
      {"%ff", "\xFF"},  // any byte, not only UTF-8
      {"%00", std::string(1, '\0')},
      {"%", "%"},
      {"%4", "%4"},
      {"a%4", "a%4"},
      {"%zz", "%zz"},
      {"%4g", "%4g"},
      {"%%41", "%A"},
      {"%2541", "%41"},  // decoded once only
      {"+", "+"},
  };
  for (const auto& c : cases) EXPECT_EQ(lumox::percent_decode(c.in), c.out) << c.in;
}

TEST(LoopbackHost, AcceptsLocalhostIpv6LoopbackAndAll127Addresses) {
  struct Case {
    const char* host;
    bool loopback;
  };
  // Only "localhost", the IPv6 loopback in both forms, and hosts made of "127." followed by digits
  // and dots pass; a trailing dot or a suffix fails.
  const std::vector<Case> cases = {
      {"localhost", true},    {"[::1]", true},           {"::1", true},        {"127.0.0.1", true},
      {"127.1.2.3", true},    {"127.255.255.255", true}, {"128.0.0.1", false}, {"127.0.0.1.example.com", false},
      {"127.example", false}, {"example.com", false},    {"", false},          {"localhost.", false},
      {"[::2]", false},       {"10.0.0.1", false},
  };
  for (const auto& c : cases) EXPECT_EQ(lumox::is_loopback_host(c.host), c.loopback) << c.host;
}

}  // namespace
