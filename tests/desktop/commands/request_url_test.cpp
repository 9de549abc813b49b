/*
 * Checks two helpers. parse_absolute_url must give an href in the normal form that error texts
 * show, and a request form without the fragment. route_segment must turn one value into a single
 * percent-encoded path segment, or refuse it with an error that names the argument. Each row
 * streams its input into the failure message, so a failing row can be told apart.
 */
#include "lib/commands/request_url.hpp"

#include <gtest/gtest.h>

namespace lumox::commands {
namespace {

TEST(ParseAbsoluteUrl, WritesTheNormalFormThatErrorTextsShow) {
  struct Case {
    const char* input;
    const char* href;
  };
  // Rows cover a lowered scheme and host, dropped default ports (80 for http, 443 for https) and
  // an empty path becoming "/". They also cover resolved dot segments, spaces as %20, short and
  // hex IPv4 forms expanded to four decimals, trimmed whitespace and a compressed IPv6 address.
  const Case cases[] = {
      {"http://127.0.0.1:47821/version", "http://127.0.0.1:47821/version"},
      {"HTTP://LOCALHOST:8080/Workspaces/W1", "http://localhost:8080/Workspaces/W1"},
      {"http://127.0.0.1:80/x", "http://127.0.0.1/x"},
      {"https://example.com:443", "https://example.com/"},
      {"http://127.0.0.1:1//version", "http://127.0.0.1:1//version"},
      {"http://h/a/./b/../c", "http://h/a/c"},
      {"http://h/a b", "http://h/a%20b"},
      {"http://h/p?q=a b&c#frag ment", "http://h/p?q=a%20b&c#frag%20ment"},
      {"http://127.1:5/", "http://127.0.0.1:5/"},
      {"http://0x7f.0.0.1/", "http://127.0.0.1/"},
      {"  http://h/x\t\n ", "http://h/x"},
      {"ftp://Files.Example/x", "ftp://files.example/x"},
      {"mailto:Someone", "mailto:Someone"},
      {"http://[0:0::1]:5/", "http://[::1]:5/"},
      {"http://\xC3\x89xample.com/", "http://xn--xample-9ua.com/"},
  };
  for (const auto& c : cases) {
    auto url = parse_absolute_url(c.input);
    ASSERT_TRUE(url) << c.input;
    EXPECT_EQ(url->href, c.href) << c.input;
  }
}

TEST(ParseAbsoluteUrl, RefusesTextThatIsNoAbsoluteUrl) {
  // Port 99999 does not fit in 16 bits and 256 is no IPv4 octet, so both are refused rather than
  // wrapped.
  for (const char* input : {"", "/version", "127.0.0.1:47821/version" /* scheme "127…" is invalid */, "http://",
                            "http://:80/", "http://h:99999/", "http://h:8a/", "http://a b/", "http://256.0.0.1/"}) {
    EXPECT_FALSE(parse_absolute_url(input)) << input;
  }
}

TEST(ParseAbsoluteUrl, KeepsTheFragmentOutOfTheRequestLine) {
  auto url = parse_absolute_url("http://h/p?x#y");
  ASSERT_TRUE(url);
  EXPECT_EQ(url->request, "http://h/p?x");
  EXPECT_EQ(url->href, "http://h/p?x#y");
}

TEST(RouteSegment, EncodesEveryByteButTheUnreservedOnes) {
  struct Case {
    const char* value;
    const char* segment;
  };
  // Only ASCII letters, digits and -._~ pass unchanged. Every other byte becomes %XX in upper-case
  // hex, '%' included, and "..." passes because only "." and ".." are dot segments.
  const Case cases[] = {
      {"w1", "w1"},     {"a/b", "a%2Fb"}, {"\xC3\xA9", "%C3%A9"},   {"a b", "a%20b"},
      {"#?", "%23%3F"}, {"...", "..."},   {"A-z_0.9~", "A-z_0.9~"}, {"%", "%25"},
  };
  for (const auto& c : cases) {
    auto seg = route_segment("id", c.value);
    ASSERT_TRUE(seg) << c.value;
    EXPECT_EQ(*seg, c.segment) << c.value;
  }
}

TEST(RouteSegment, RefusesValuesThatWouldChangeTheRouteAndNamesTheArgument) {
  for (const char* value : {"", ".", ".."}) {
    auto seg = route_segment("workspace", value);
    ASSERT_FALSE(seg) << value;
    EXPECT_NE(seg.error().message.find("workspace"), std::string::npos);
  }
}

}  // namespace
}  // namespace lumox::commands
