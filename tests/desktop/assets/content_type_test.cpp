#include "lib/assets/content_type.hpp"

#include <gtest/gtest.h>

#include "desktop/assets/test_table.hpp"

#include "support/param_names.hpp"

namespace lumox::desktop::assets {
namespace {

using testing::bytes_of;

struct Case {
  std::string path;
  std::string bytes;
  std::string type;
};

class ContentType : public ::testing::TestWithParam<Case> {};

TEST_P(ContentType, FollowsNameThenSignatureThenExtension) {
  const Case& c = GetParam();
  EXPECT_EQ(content_type(c.path, bytes_of(c.bytes)), c.type) << c.path;
}

INSTANTIATE_TEST_SUITE_P(
    Rules, ContentType,
    ::testing::Values(
        // ".svg" wins without looking at the bytes, even over an HTML-looking body.
        Case{"icons/a.svg", "<html>not svg</html>", "image/svg+xml"},
        // A signature wins over the extension.
        Case{"a.js", "<!DOCTYPE html><html>", "text/html"}, Case{"a.txt", "\x89PNG\r\n\x1a\nrest", "image/png"},
        Case{"a", std::string("\0\0\1\0\1\0", 6), "image/vnd.microsoft.icon"}, Case{"f.woff", "wOFFxxxx", "font/woff"},
        Case{"doc", "%PDF-1.7", "application/pdf"}, Case{"x", "  \n<?xml version=\"1.0\"?><a/>", "text/xml"},
        Case{"x", "\xef\xbb\xbf<html>", "text/html"},
        // Scripts and other text carry no signature: the extension decides.
        Case{"assets/index.js", "const a = '<html>';", "text/javascript"},
        Case{"m.mjs", "#!/usr/bin/env node\nexport {}", "text/javascript"}, Case{"s.css", "a{}", "text/css"},
        Case{"s.less", "a{}", "text/css"}, Case{"s.sass", "a", "text/css"}, Case{"s.styl", "a", "text/css"},
        Case{"t.csv", "a,b", "text/csv"}, Case{"p.html", "just words", "text/html"},
        Case{"i.ico", "no header", "image/vnd.microsoft.icon"}, Case{"d.json", "{}", "application/json"},
        Case{"d.jsonld", "{}", "application/ld+json"}, Case{"v.mp4", "no box", "video/mp4"},
        Case{"r.rtf", "{\\rtf1}", "application/rtf"}, Case{"n.txt", "notes", "text/plain"},
        Case{"b.bin", "data", "application/octet-stream"},
        // Anything else is HTML, a source map and a name without a dot included.
        Case{"assets/index.js.map", "{\"version\":3}", "text/html"}, Case{"projects", "words", "text/html"},
        // "<a" must be followed by a space or ">" to count as markup.
        Case{"x.js", "<abc>", "text/javascript"}),
    test::named_by<Case>([](const Case& c) { return c.path; }));

TEST(Sniff, FindsNothingInEmptyOrShortInput) {
  EXPECT_EQ(sniff({}), std::nullopt);
  EXPECT_EQ(sniff(bytes_of("<p")), std::nullopt);
  EXPECT_EQ(sniff(bytes_of("RIFF1234WEBPVP8 ")), "image/webp");
}

}  // namespace
}  // namespace lumox::desktop::assets
