/*
 * Tests resolve, which turns a request URL into an AssetResponse drawn from a brotli-compressed
 * table held in memory. request_path cuts the URL to a path: origin, query and fragment go,
 * escapes are decoded, one trailing "/" is dropped, and an empty path means index.html.
 * candidate_keys turns that path into four keys, which are tried in order, and the first entry
 * that decodes is served. When even the start page cannot be served, the reply is a plain-text
 * 500. HTML bodies pass through lossy_utf8, while other files go out byte for byte.
 */
#include "lib/assets/resolver.hpp"

#include <gtest/gtest.h>

#include "desktop/assets/test_table.hpp"
#include "support/param_names.hpp"

namespace lumox::desktop::assets {
namespace {

using testing::brotli;
using testing::TestTable;
using Files = std::map<std::string, std::string>;

// The origin handed to resolve, and also the value every served reply must carry in
// Access-Control-Allow-Origin.
constexpr std::string_view kOrigin = "lumox-app://localhost";
// Served bodies are compared with this to tell when a request fell back to the start page.
const std::string kStartPage = "<!doctype html>\n<html lang=\"en\"><head><title>Lumox</title></head></html>\n";

// A case's address without the page's origin, to name the case by.
std::string without_origin(std::string_view url) {
  return std::string(url.starts_with(kOrigin) ? url.substr(kOrigin.size()) : url);
}

// One file for each kind the cases need. HTML sits at the root, as docs.html and as a folder
// index, alongside CSS, a script with its source map, SVG, JSON and a font known only by its
// leading bytes.
TestTable app_table() {
  TestTable table(Files{
      {"/index.html", kStartPage},
      {"/assets/index-abc.css", "body{margin:0}"},
      {"/assets/index-abc.js", "import x from './y.js';console.log(x)"},
      {"/assets/index-abc.js.map", "{\"version\":3,\"sources\":[]}"},
      {"/icons/claude-color.svg", "<svg xmlns=\"http://www.w3.org/2000/svg\"></svg>"},
      {"/docs.html", "<!doctype html><p>docs</p>"},
      {"/guide/index.html", "<html><p>guide</p></html>"},
      {"/data.json", "{\"a\":1}"},
      {"/font.woff2", std::string("wOF2\0\1\0\0", 8)},
  });
  // Returning moves the table. Its keys and streams sit behind unique_ptr, so the addresses its
  // entries refer to stay the same.
  return table;
}

std::string body_of(const AssetResponse& r) { return {r.body.begin(), r.body.end()}; }

// Finds the first header whose name matches exactly. A missing header yields "<absent>", so the
// failed comparison prints a readable value.
std::string header(const AssetResponse& r, std::string_view name) {
  for (const auto& [k, v] : r.headers)
    if (k == name) return v;
  return "<absent>";
}

struct ServedCase {
  std::string url;
  std::string served;  // the plain content expected
  std::string type;
};

class ResolverServes : public ::testing::TestWithParam<ServedCase> {};

// Besides the body and type, every served case must carry the origin it was resolved against as
// its CORS header.
TEST_P(ResolverServes, TheFileTheRequestNamesWithItsType) {
  TestTable table = app_table();
  const ServedCase& c = GetParam();
  AssetResponse r = resolve(table.view(), c.url, kOrigin);
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(body_of(r), c.served);
  EXPECT_EQ(r.content_type, c.type);
  EXPECT_EQ(header(r, "Access-Control-Allow-Origin"), kOrigin);
}

// "/docs/" needs two rules in turn. The trailing "/" is dropped to give "docs"; then "/docs"
// misses and "/docs.html" is served.
INSTANTIATE_TEST_SUITE_P(
    EdgeCases, ResolverServes,
    ::testing::Values(
        // The bare origin, "/" and the page itself all give the start page.
        ServedCase{"lumox-app://localhost", kStartPage, "text/html"},
        ServedCase{"lumox-app://localhost/", kStartPage, "text/html"},
        ServedCase{"lumox-app://localhost/index.html", kStartPage, "text/html"},
        // Query and fragment are ignored.
        ServedCase{"lumox-app://localhost/assets/index-abc.css?v=2", "body{margin:0}", "text/css"},
        ServedCase{"lumox-app://localhost/assets/index-abc.css#x", "body{margin:0}", "text/css"},
        ServedCase{"lumox-app://localhost/assets/index-abc.js", "import x from './y.js';console.log(x)",
                   "text/javascript"},
        // Percent-encoded names are decoded before the lookup.
        ServedCase{"lumox-app://localhost/icons/%63laude-color.svg", "<svg xmlns=\"http://www.w3.org/2000/svg\"></svg>",
                   "image/svg+xml"},
        // One trailing "/" is dropped.
        ServedCase{"lumox-app://localhost/docs/", "<!doctype html><p>docs</p>", "text/html"},
        // ".html" and "/index.html" fallbacks.
        ServedCase{"lumox-app://localhost/docs", "<!doctype html><p>docs</p>", "text/html"},
        ServedCase{"lumox-app://localhost/guide", "<html><p>guide</p></html>", "text/html"},
        // Unknown paths show the start page, typed by its bytes even when the path says ".js".
        ServedCase{"lumox-app://localhost/projects", kStartPage, "text/html"},
        ServedCase{"lumox-app://localhost/assets/", kStartPage, "text/html"},
        ServedCase{"lumox-app://localhost/no/such/file.js", kStartPage, "text/html"},
        // Keys match case exactly.
        ServedCase{"lumox-app://localhost/Index.html", kStartPage, "text/html"},
        // A source map has no signature and its extension is not in the table.
        ServedCase{"lumox-app://localhost/assets/index-abc.js.map", "{\"version\":3,\"sources\":[]}", "text/html"},
        ServedCase{"lumox-app://localhost/data.json", "{\"a\":1}", "application/json"},
        // A font is recognised by its signature although its extension is unknown.
        ServedCase{"lumox-app://localhost/font.woff2", std::string("wOF2\0\1\0\0", 8), "font/woff2"},
        // A URL of another origin has no path here and so gets the start page.
        ServedCase{"https://example.com/assets/index-abc.css", kStartPage, "text/html"}),
    test::named_by<ServedCase>([](const ServedCase& c) { return without_origin(c.url); }));

// The Content-Type header adds "; charset=utf-8" to text types only. The font's header stays bare,
// and content_type itself never carries the charset.
TEST(Resolver, TextRepliesNameTheirCharsetInTheHeader) {
  TestTable table = app_table();
  EXPECT_EQ(header(resolve(table.view(), "lumox-app://localhost/", kOrigin), "Content-Type"),
            "text/html; charset=utf-8");
  EXPECT_EQ(header(resolve(table.view(), "lumox-app://localhost/font.woff2", kOrigin), "Content-Type"), "font/woff2");
}

// For "projects", each of the three misses before the start page is logged at Debug with the next
// key, and the hit on "/index.html" logs nothing. With an empty table all four keys miss: the
// three Debug notes are followed by one Error naming the path.
TEST(Resolver, LogsEachMissAtDebugNamingThePathAndTheNextCandidate) {
  TestTable table = app_table();
  std::vector<std::pair<Note, std::string>> notes;
  resolve(table.view(), "lumox-app://localhost/projects", kOrigin,
          [&](Note level, const std::string& text) { notes.emplace_back(level, text); });
  EXPECT_EQ(notes, (std::vector<std::pair<Note, std::string>>{
                       {Note::Debug, "asset projects not found, trying /projects.html"},
                       {Note::Debug, "asset projects not found, trying /projects/index.html"},
                       {Note::Debug, "asset projects not found, trying /index.html"}}));

  TestTable empty(Files{});
  notes.clear();
  resolve(empty.view(), "lumox-app://localhost/x", kOrigin,
          [&](Note level, const std::string& text) { notes.emplace_back(level, text); });
  ASSERT_EQ(notes.size(), 4u);
  EXPECT_EQ(notes.back(), (std::pair<Note, std::string>{Note::Error, "asset not found: x"}));
}

// The exact key holds a corrupt entry, and "/guide.html" holds a real stream cut in half. Both
// must be skipped so the reply comes from "/guide/index.html" rather than failing or showing the
// start page.
TEST(Resolver, CorruptEntryFallsThroughToTheNextCandidate) {
  TestTable table(Files{{"/index.html", kStartPage}, {"/guide/index.html", "<html>guide</html>"}});
  auto cut = brotli("<html>never seen</html>");
  cut.resize(cut.size() / 2);
  table.add_stream("/guide", std::vector<std::uint8_t>{0xff, 0xff, 0xff, 0xff});
  table.add_stream("/guide.html", cut);
  AssetResponse r = resolve(table.view(), "lumox-app://localhost/guide", kOrigin);
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(body_of(r), "<html>guide</html>");
}

// Every candidate for "projects" misses or fails to decode, the last being the start page itself.
// The result is a 500 whose plain-text body names the requested path.
TEST(Resolver, MissingStartPageIsAPlainTextServerError) {
  TestTable table(Files{{"/assets/a.css", "x"}});
  table.add_stream("/index.html", {1, 2, 3});  // present but undecodable
  AssetResponse r = resolve(table.view(), "lumox-app://localhost/projects", kOrigin);
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(r.content_type, "text/plain");
  EXPECT_NE(body_of(r).find("projects"), std::string::npos) << body_of(r);
}

// The stray byte is replaced by U+FFFD, and everything around it is kept.
TEST(Resolver, HtmlIsPassedThroughLossyUtf8) {
  TestTable table(Files{{"/index.html", "<html>caf\xc3\xa9 \xff end</html>"}});
  AssetResponse r = resolve(table.view(), "lumox-app://localhost/", kOrigin);
  EXPECT_EQ(body_of(r), "<html>caf\xc3\xa9 \xef\xbf\xbd end</html>");
}

// Bytes that would be replaced in HTML are kept as they are in any other file.
TEST(Resolver, OtherFilesAreServedByteForByte) {
  const std::string bytes = "\xff\xfe binary \x80";
  TestTable table(Files{{"/index.html", kStartPage}, {"/blob.bin", bytes}});
  EXPECT_EQ(body_of(resolve(table.view(), "lumox-app://localhost/blob.bin", kOrigin)), bytes);
}

struct PathCase {
  std::string url;
  std::string path;
};

class RequestPath : public ::testing::TestWithParam<PathCase> {};

TEST_P(RequestPath, IsCutDecodedAndTrimmed) { EXPECT_EQ(request_path(GetParam().url, kOrigin), GetParam().path); }

// The query is cut before decoding, so "%3F" becomes part of the name. The "//x" case shows that
// only the first "/" after the origin is removed.
INSTANTIATE_TEST_SUITE_P(Steps, RequestPath,
                         ::testing::Values(PathCase{"lumox-app://localhost", "index.html"},
                                           PathCase{"lumox-app://localhost/", "index.html"},
                                           PathCase{"lumox-app://localhost/?q=1", "index.html"},
                                           PathCase{"lumox-app://localhost/a/b/", "a/b"},
                                           // Only one trailing "/" goes.
                                           PathCase{"lumox-app://localhost/a//", "a/"},
                                           PathCase{"lumox-app://localhost/a%20b", "a b"},
                                           // A "?" decoded from the path is part of the name.
                                           PathCase{"lumox-app://localhost/a%3Fb", "a?b"},
                                           // Escapes that are not hex stay as written.
                                           PathCase{"lumox-app://localhost/a%zz%4", "a%zz%4"},
                                           // Decoded bytes that are not UTF-8 become U+FFFD.
                                           PathCase{"lumox-app://localhost/%ff.js", "\xef\xbf\xbd.js"},
                                           PathCase{"lumox-app://localhost//x", "/x"}),
                         test::named_by<PathCase>([](const PathCase& c) { return without_origin(c.url); }));

// A name without a leading "/" gets one, and "/x" is not doubled. The start page is always the
// last key tried.
TEST(CandidateKeys, TryTheNameThenHtmlThenFolderIndexThenTheStartPage) {
  EXPECT_EQ(candidate_keys("docs"),
            (std::vector<std::string>{"/docs", "/docs.html", "/docs/index.html", "/index.html"}));
  EXPECT_EQ(candidate_keys("/x"), (std::vector<std::string>{"/x", "/x.html", "/x/index.html", "/index.html"}));
}

}  // namespace
}  // namespace lumox::desktop::assets
