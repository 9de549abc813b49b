#include "lib/assets/lossy_utf8.hpp"

#include <gtest/gtest.h>

#include "desktop/assets/test_table.hpp"

namespace lumox::desktop::assets {
namespace {

struct Case {
  std::string in;
  std::string out;
};

class LossyUtf8 : public ::testing::TestWithParam<Case> {};

TEST_P(LossyUtf8, ReplacesEachMaximalInvalidSubsequenceOnce) {
  EXPECT_EQ(lossy_utf8(testing::bytes_of(GetParam().in)), GetParam().out);
}

#define FFFD "\xef\xbf\xbd"
INSTANTIATE_TEST_SUITE_P(
    Cases, LossyUtf8,
    ::testing::Values(Case{"plain", "plain"}, Case{"\xc3\xa9\xe2\x80\xa6\xf0\x9f\x98\x80", "\xc3\xa9\xe2\x80\xa6\xf0\x9f\x98\x80"},
                      Case{"a\xff" "b", "a" FFFD "b"},
                      // A cut sequence is one replacement; the breaking byte is read afresh.
                      Case{"\xe2\x80" "a", FFFD "a"}, Case{"\xf0\x9f\x98", FFFD},
                      // Overlong forms, surrogates and values past U+10FFFF.
                      Case{"\xc0\xaf", FFFD FFFD}, Case{"\xe0\x80\xaf", FFFD FFFD FFFD},
                      Case{"\xed\xa0\x80", FFFD FFFD FFFD}, Case{"\xf4\x90\x80\x80", FFFD FFFD FFFD FFFD},
                      // A lone continuation byte.
                      Case{"\x80", FFFD}));
#undef FFFD

}  // namespace
}  // namespace lumox::desktop::assets
