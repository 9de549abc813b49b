#include "main/records/utf8.hpp"

#include <gtest/gtest.h>

namespace {

using namespace lumox::records;

TEST(Utf8Lossy, ReplacesEachMaximalIllFormedSubpartOnce) {
  const std::string fffd = "\xEF\xBF\xBD";
  struct Case {
    std::string in, out;
    bool valid;
  };
  const std::vector<Case> cases = {
      {"plain", "plain", true},
      {"\xC3\xA9\xF0\x9F\x98\x80", "\xC3\xA9\xF0\x9F\x98\x80", true},
      {"a\xFF" "b", "a" + fffd + "b", false},
      {"\xE2\x82", fffd, false},                      // truncated three-byte form: one subpart
      {"\xE2\x82" "a", fffd + "a", false},
      {"\xC0\xAF", fffd + fffd, false},               // overlong lead
      {"\xED\xA0\x80", fffd + fffd + fffd, false},    // encoded surrogate
      {"\xF4\x90\x80\x80", fffd + fffd + fffd + fffd, false},  // past U+10FFFF
      {"\xF0\x9F\x98", fffd, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(to_utf8_lossy(c.in), c.out);
    EXPECT_EQ(is_valid_utf8(c.in), c.valid);
  }
}

}  // namespace
