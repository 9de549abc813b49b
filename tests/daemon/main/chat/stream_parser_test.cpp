/*
 * Feeds streamed model replies through the UTF-8 decoder and each dialect's parser, then checks
 * the reply items against expected lists written as "d:", "e:" and "stop" strings. The same bodies
 * are fed whole, byte by byte and cut at chosen or sampled positions, so a parser's result must
 * not depend on where the network splits the data. Single-line cases are also checked against a
 * reference that parses the whole JSON value and reads it by JSON pointer, which the parsers must
 * match without building it. The decoder and the white-space trimmer get tests of their own.
 */
#include "main/chat/stream_parser.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>

#include <nlohmann/json.hpp>

#include "support/fake_providers.hpp"

namespace lumox::chat {
namespace {

using Kind = ReplyItem::Kind;

// What a parser makes of the body fed in the given pieces, as "d:text", "e:text" and "stop".
std::vector<std::string> parse(Dialect d, const std::vector<std::string>& pieces) {
  // One parser and one decoder live across all pieces, so a character or line cut between pieces
  // is rebuilt before it is read; items collects what every feed appends.
  auto parser = make_parser(d);
  Utf8StreamDecoder decoder;
  std::vector<ReplyItem> items;
  for (const auto& p : pieces) parser->feed(decoder.feed(p), items);
  std::vector<std::string> out;
  for (const auto& i : items) {
    // Any kind other than delta or error is written as "stop".
    out.push_back(i.kind == Kind::delta ? "d:" + i.text : i.kind == Kind::error ? "e:" + i.text : "stop");
  }
  return out;
}

// A body fed as one piece.
std::vector<std::string> parse(Dialect d, const std::string& body) { return parse(d, std::vector{body}); }

// The body cut into pieces at the given positions (sorted, repeats allowed: empty pieces).
std::vector<std::string> cut_at(const std::string& body, const std::vector<size_t>& cuts) {
  // For "abcd" and cuts {1, 1, 3} the pieces are "a", "", "bc" and "d"; a cut at 0 gives an empty
  // first piece.
  std::vector<std::string> pieces;
  size_t from = 0;
  for (size_t cut : cuts) {
    pieces.push_back(body.substr(from, cut - from));
    from = cut;
  }
  pieces.push_back(body.substr(from));
  return pieces;
}

// Replies as the services send them for a short answer.
const std::vector<std::string> kTokens = {"Hel", "lo", " wörld 🎉", "two\nlines", "", "end"};
// What Ollama writes when the model fails mid-reply, and a refusal as OpenAI streams it.
constexpr const char* kModelFailure = "an error was encountered while running the model";
// Joined, the refusal pieces read as one sentence.
const std::vector<std::string> kRefusal = {"I'm very sorry, but I ", "can't assist", " with that request."};

// A named body in one dialect with the items it must give.
struct Fixture {
  const char* name;
  Dialect dialect;
  std::string body;
  std::vector<std::string> expected;
};

// Both SSE dialects yield one delta per token, the empty token included. The OpenAI list starts
// with one more empty delta, while Ollama drops empty tokens and ends with "stop".
std::vector<Fixture> fixtures() {
  std::vector<std::string> sse;
  for (const auto& t : kTokens) sse.push_back("d:" + t);
  std::vector<std::string> openai = {"d:"};
  openai.insert(openai.end(), sse.begin(), sse.end());
  std::vector<std::string> ollama;
  for (const auto& t : kTokens) {
    if (!t.empty()) ollama.push_back("d:" + t);
  }
  ollama.push_back("stop");
  // A model that fails part-way: the lines so far, then the failure in place of the last line.
  std::string failed = test::ollama_stream(kTokens);
  // Searching back from size - 2 skips the final newline, so the cut keeps everything up to and
  // including the newline before the last line. For "x\ny\n", rfind finds 1 and the body becomes
  // "x\n".
  failed.resize(failed.rfind('\n', failed.size() - 2) + 1);
  // A further stream follows the error line; the expected items end at the error, so nothing after
  // it may appear.
  failed += test::ollama_error_line(kModelFailure) + test::ollama_stream({"after"});
  // The Ollama items without the final "stop".
  std::vector<std::string> failed_items(ollama.begin(), ollama.end() - 1);
  failed_items.push_back("e:" + std::string(kModelFailure));
  // The refusal also starts with the extra empty delta, then one delta per piece.
  std::vector<std::string> refusal = {"d:"};
  for (const auto& p : kRefusal) refusal.push_back("d:" + p);
  return {
      {"anthropic", Dialect::anthropic, test::anthropic_stream(kTokens), sse},
      {"anthropic crlf", Dialect::anthropic, test::anthropic_stream(kTokens, true), sse},
      {"openai", Dialect::openai, test::openai_stream(kTokens), openai},
      {"openai crlf", Dialect::openai, test::openai_stream(kTokens, true), openai},
      {"openai refusal", Dialect::openai, test::openai_refusal_stream(kRefusal), refusal},
      {"ollama", Dialect::ollama, test::ollama_stream(kTokens), ollama},
      {"ollama failing after content", Dialect::ollama, failed, failed_items},
  };
}

// Each dialect's framing around the least that a cut can break: characters of two and four
// bytes, a newline inside the text, an empty text, a frame to skip and the end of the reply.
// Small enough to be cut at every position.
std::vector<Fixture> short_fixtures() {
  // nl is "\n" or "\r\n", so the same events are checked with both line ends.
  const auto anthropic = [](const std::string& nl) {
    const auto event = [&](const std::string& name, const std::string& data) {
      return "event: " + name + nl + "data: " + data + nl + nl;
    };
    const auto delta = [&](const std::string& text) {
      return event("content_block_delta",
                   R"({"type":"content_block_delta","delta":{"type":"text_delta","text":)" + text + "}}");
    };
    // A ping event must be skipped, and message_stop adds no item, as the expected list shows.
    return delta(R"("é🎉")") + event("ping", R"({"type":"ping"})") + delta(R"("a\nb")") + delta(R"("")") +
           event("message_stop", R"({"type":"message_stop"})");
  };
  const auto openai = [](const std::string& nl) {
    const auto chunk = [&](const std::string& text) {
      return R"(data: {"choices":[{"delta":{"content":)" + text + "}}]}" + nl + nl;
    };
    // The keep-alive comment block must be skipped, and [DONE] ends the body.
    return chunk(R"("é🎉")") + ": keep-alive" + nl + nl + chunk(R"("a\nb")") + chunk(R"("")") + "data: [DONE]" + nl + nl;
  };
  // Lines with empty content yield nothing, and done true yields "stop".
  const std::string ollama = R"({"message":{"content":"é🎉"},"done":false})"
                             "\n"
                             R"({"message":{"content":"a\nb"},"done":false})"
                             "\n"
                             R"({"message":{"content":""},"done":false})"
                             "\n"
                             R"({"message":{"content":""},"done":true})"
                             "\n";
  // Two- and four-byte characters, a newline taken from a JSON escape, and an empty delta.
  const std::vector<std::string> sse = {"d:é🎉", "d:a\nb", "d:"};
  return {
      {"short anthropic", Dialect::anthropic, anthropic("\n"), sse},
      {"short anthropic crlf", Dialect::anthropic, anthropic("\r\n"), sse},
      {"short openai", Dialect::openai, openai("\n"), sse},
      {"short openai crlf", Dialect::openai, openai("\r\n"), sse},
      {"short ollama", Dialect::ollama, ollama, {"d:é🎉", "d:a\nb", "stop"}},
  };
}

// One byte per piece puts a boundary inside every character and every line end.
void expect_whole_and_byte_by_byte(const Fixture& f) {
  EXPECT_EQ(parse(f.dialect, f.body), f.expected) << f.name;
  std::vector<std::string> bytes;
  for (char c : f.body) bytes.emplace_back(1, c);
  EXPECT_EQ(parse(f.dialect, bytes), f.expected) << f.name << " byte by byte";
}

TEST(ReplyParsers, ShortFixturesGiveTheSameItemsWhereverTheyAreSplit) {
  for (const auto& f : short_fixtures()) {
    expect_whole_and_byte_by_byte(f);
    // Cuts run from 0 to the full size, so the empty first and empty last pieces are covered too.
    for (size_t cut = 0; cut <= f.body.size(); ++cut) {
      ASSERT_EQ(parse(f.dialect, cut_at(f.body, {cut})), f.expected) << f.name << " cut at " << cut;
    }
  }
}

// Cutting the services' full replies at every position costs tens of seconds under the
// sanitizers. Besides byte by byte, they are cut into two to nine pieces at a fixed sample of
// positions, the same in every run.
TEST(ReplyParsers, FullFixturesGiveTheSameItemsForSampledSplits) {
  // A fixed seed keeps the sampled positions the same in every run, so any failure can be
  // repeated.
  std::mt19937 random(20261216);
  for (const auto& f : fixtures()) {
    expect_whole_and_byte_by_byte(f);
    for (int round = 0; round < 100; ++round) {
      // Between one and eight cuts, which is two to nine pieces.
      std::vector<size_t> cuts(1 + random() % 8);
      // Each position lies in 0..size, both ends included.
      for (auto& cut : cuts) cut = random() % (f.body.size() + 1);
      // cut_at needs ascending positions; an unsorted pair would make cut - from wrap around as
      // unsigned.
      std::sort(cuts.begin(), cuts.end());
      std::string where;
      // The positions go into the failure message so a failing split can be rebuilt.
      for (size_t cut : cuts) where += " " + std::to_string(cut);
      ASSERT_EQ(parse(f.dialect, cut_at(f.body, cuts)), f.expected) << f.name << " cut at" << where;
    }
  }
}

TEST(ReplyParsers, EventStreamEdgeCases) {
  // The smallest OpenAI chunk that gives a delta.
  const std::string oa_x = R"({"choices":[{"delta":{"content":"x"}}]})";
  struct Case {
    const char* name;
    Dialect dialect;
    std::string body;
    std::vector<std::string> expected;
  };
  const Case cases[] = {
      {"[DONE] is skipped and reading goes on", Dialect::openai, "data: [DONE]\n\ndata: " + oa_x + "\n\n", {"d:x"}},
      {"unterminated last block is dropped", Dialect::openai, "data: " + oa_x + "\n", {}},
      {"data without a space and padded", Dialect::openai, "data:" + oa_x + "  \n\n", {"d:x"}},
      {"two data lines of one block are read one by one",
       Dialect::openai,
       "data: " + oa_x + "\ndata: " + oa_x + "\n\n",
       {"d:x", "d:x"}},
      {"non-JSON and trailing text are skipped",
       Dialect::openai,
       "data: nope\n\ndata: " + oa_x + " x\n\ndata: " + oa_x + "\n\n",
       {"d:x"}},
      {"other lines are ignored", Dialect::openai, ": comment\nid: 1\nevent: x\ndata: " + oa_x + "\n\n", {"d:x"}},
      {"a content that is not a string yields nothing",
       Dialect::openai,
       "data: {\"choices\":[{\"delta\":{\"content\":null}}]}\n\n",
       {}},
      {"a block ends at a CRLF blank line after LF lines", Dialect::openai, "data: " + oa_x + "\n\r\n", {"d:x"}},
      {"openai error object",
       Dialect::openai,
       "data: " + oa_x + "\n\n" + test::openai_error_chunk("Rate limit reached") + "data: " + oa_x + "\n\n",
       {"d:x", "e:Rate limit reached"}},
      {"anthropic ignores other types",
       Dialect::anthropic,
       "data: {\"type\":\"content_block_start\",\"delta\":{\"text\":\"no\"}}\n\n"
       "data: {\"type\":\"content_block_delta\",\"delta\":{\"type\":\"input_json_delta\",\"partial_json\":\"{}\"}}\n\n",
       {}},
      {"anthropic error event", Dialect::anthropic, test::anthropic_error_event("Overloaded"), {"e:Overloaded"}},
      {"a refusal beside a null content is the delta",
       Dialect::openai,
       "data: {\"choices\":[{\"delta\":{\"content\":null,\"refusal\":\"No.\"}}]}\n\n",
       {"d:No."}},
      {"content and refusal of one chunk are one delta",
       Dialect::openai,
       "data: {\"choices\":[{\"delta\":{\"content\":\"a\",\"refusal\":\"b\"}}]}\n\n",
       {"d:ab"}},
      {"a refusal is no reply from anthropic",
       Dialect::anthropic,
       "data: {\"type\":\"content_block_delta\",\"choices\":[{\"delta\":{\"refusal\":\"b\"}}]}\n\n",
       {}},
      {"unicode white space around the value is trimmed",
       Dialect::openai,
       "data:\u00a0" + oa_x + "\u3000\n\n",
       {"d:x"}},
      // OpenAI names a block `error` to report a failure, whatever shape its data has.
      {"a block named error with the flat error object",
       Dialect::openai,
       "data: " + oa_x + "\n\nevent: error\ndata: {\"message\":\"m\",\"type\":\"server_error\"}\n\ndata: " + oa_x +
           "\n\n",
       {"d:x", "e:m"}},
      {"a block named error with the nested error object",
       Dialect::openai,
       "event: error\r\ndata: {\"error\":{\"message\":\"n\"},\"message\":\"flat\"}\r\n\r\n",
       {"e:n"}},
      {"a block named error whose data is no JSON gives the data",
       Dialect::openai,
       "event:error\ndata: upstream failed \n\n",
       {"e:upstream failed"}},
      {"a block named error whose data carries a delta is still an error",
       Dialect::openai,
       "data: " + oa_x + "\nevent: error\n\n",
       {"e:" + oa_x}},
      {"the last event line names the block",
       Dialect::openai,
       "event: error\nevent: message\ndata: " + oa_x + "\n\nevent: errors\ndata: " + oa_x +
           "\n\ndata: {\"message\":\"m\"}\n\n",
       {"d:x", "d:x"}},
      {"a block named error without data is no failure",
       Dialect::openai,
       "event: error\n\ndata: " + oa_x + "\n\n",
       {"d:x"}},
      {"anthropic reads an error by its type, not the block's name",
       Dialect::anthropic,
       "event: error\ndata: {\"type\":\"ping\"}\n\n",
       {}},
  };
  // Each case is a whole body fed as one piece.
  for (const auto& c : cases) EXPECT_EQ(parse(c.dialect, c.body), c.expected) << c.name;
}

TEST(ReplyParsers, OllamaEdgeCases) {
  struct Case {
    const char* name;
    std::string body;
    std::vector<std::string> expected;
  };
  const Case cases[] = {
      {"empty content yields nothing",
       R"({"message":{"content":""},"done":false})"
       "\n",
       {}},
      {"done true stops reading",
       R"({"done":true})"
       "\n"
       R"({"message":{"content":"late"}})"
       "\n",
       {"stop"}},
      {"a delta on the done line comes first",
       R"({"message":{"content":"a"},"done":true})"
       "\n",
       {"d:a", "stop"}},
      {"done as a string does not stop",
       R"({"done":"true"})"
       "\n"
       R"({"message":{"content":"b"}})"
       "\n",
       {"d:b"}},
      {"unterminated last line is dropped", R"({"message":{"content":"a"}})", {}},
      {"blank and broken lines are skipped",
       "\n  \nnot json\n"
       R"({"message":{"content":"c"}})"
       "\r\n",
       {"d:c"}},
      {"an error line ends the reply",
       R"({"message":{"content":"a"}})"
       "\n"
       R"({"error":"boom"})"
       "\n"
       R"({"message":{"content":"late"},"done":true})"
       "\n",
       {"d:a", "e:boom"}},
      {"an error that is not a text is no failure",
       R"({"error":{"message":"m"}})"
       "\n"
       R"({"error":null})"
       "\n"
       R"({"message":{"content":"c"}})"
       "\n",
       {"d:c"}},
      {"an empty error text is a failure",
       R"({"error":""})"
       "\n",
       {"e:"}},
  };
  // Each case is a whole Ollama body fed as one piece.
  for (const auto& c : cases) EXPECT_EQ(parse(Dialect::ollama, c.body), c.expected) << c.name;
}

// What a line yields when its whole value is built and looked up by JSON pointer: the reading
// that the parsers must match without building the value.
std::vector<std::string> built_reading(Dialect d, const std::string& text) {
  using Json = nlohmann::json;
  // Any text with a NUL byte reads as nothing, which the case with a NUL after the closing brace
  // relies on.
  if (text.find('\0') != std::string::npos) return {};
  // With exceptions off, a parse failure gives a discarded value, so malformed or trailing text
  // yields no items.
  Json v = Json::parse(text, nullptr, false);
  if (v.is_discarded()) return {};
  // at() throws when the path is missing or steps through the wrong kind of value; that is caught
  // and becomes null. "/choices/0" indexes an array but also matches an object key "0".
  const auto at = [&](const char* pointer) -> const Json* {
    try {
      const Json& found = v.at(Json::json_pointer(pointer));
      return &found;
    } catch (const Json::exception&) {
      return nullptr;
    }
  };
  // Only a string counts as text; null, numbers, arrays and objects give nothing.
  const auto text_at = [&](const char* pointer) -> const std::string* {
    const Json* found = at(pointer);
    return found && found->is_string() ? found->get_ptr<const std::string*>() : nullptr;
  };
  // The text of /error/message wins, then /error as a string, and otherwise the whole line stands
  // as the message.
  const auto failure = [&] {
    if (const std::string* m = text_at("/error/message")) return "e:" + *m;
    if (const std::string* m = text_at("/error")) return "e:" + *m;
    return "e:" + text;
  };
  std::vector<std::string> out;
  if (d == Dialect::ollama) {
    // An Ollama error text replaces everything else on the line, so no delta or "stop" comes with
    // it.
    if (const std::string* e = text_at("/error"); e && v.is_object()) return {"e:" + *e};
    // An empty content is no delta.
    if (const std::string* c = text_at("/message/content"); c && !c->empty()) out.push_back("d:" + *c);
    // Only a boolean true stops; "true", 1 and null do not.
    if (v.is_object() && v.contains("done") && v["done"].is_boolean() && v["done"].get<bool>()) out.push_back("stop");
  } else if (d == Dialect::anthropic) {
    const std::string* type = text_at("/type");
    // The delta's own type is not checked; a delta without a text string yields nothing.
    if (type && *type == "content_block_delta") {
      if (const std::string* t = text_at("/delta/text")) out.push_back("d:" + *t);
    } else if (type && *type == "error") {
      out.push_back(failure());
    }
  } else {
    // Only the first choice is read.
    const std::string* c = text_at("/choices/0/delta/content");
    const std::string* r = text_at("/choices/0/delta/refusal");
    // Content and refusal join in that order, so either one alone, even an empty one, makes a
    // delta.
    if (c || r) {
      out.push_back("d:" + (c ? *c : std::string()) + (r ? *r : std::string()));
    } else if (v.is_object() && v.contains("error") && !v["error"].is_null()) {
      out.push_back(failure());
    }
  }
  return out;
}

TEST(ReplyParsers, ReadLinesAsTheirBuiltValueReadsWithoutBuildingIt) {
  // With repeated keys the last one wins, even when it replaces a whole object with another kind
  // of value.
  const std::vector<std::string> lines = {
      // Repeated keys: the last one counts, also when it replaces a whole member.
      R"({"message":{"content":"a","content":"b"}})",
      R"({"message":{"content":"a"},"message":{"role":"x"}})",
      R"({"message":{"content":"a"},"message":5})",
      R"({"message":{"content":"a"},"done":true,"done":false})",
      R"({"done":false,"done":true})",
      R"({"type":"content_block_delta","delta":{"text":"t"},"type":"ping"})",
      R"({"type":"ping","type":"content_block_delta","delta":{"text":"t"},"delta":{"text":"u"}})",
      R"({"choices":[{"delta":{"content":"a"}}],"choices":[]})",
      R"({"choices":[{"delta":{"content":"a"}}],"choices":[{"delta":{}}]})",
      R"({"error":null,"error":{"message":"m"}})",
      R"({"error":{"message":"m"},"error":null})",
      R"({"error":"failed"})",
      R"({"error":"failed","message":{"content":"a"},"done":true})",
      R"({"error":"a","error":{"message":"m"}})",
      R"({"error":5,"message":{"content":"a"}})",
      R"(["failed",{"error":"inside"}])",
      R"({"choices":[{"delta":{"content":null,"refusal":""}}]})",
      R"({"choices":[{"delta":{"refusal":"r","content":"c"}}]})",
      R"({"choices":[{"delta":{"refusal":null,"content":""}}]})",
      R"({"choices":[{"delta":{"refusal":["r"]}}],"error":"x"})",
      R"({"type":"error","error":{"message":"m","message":"n"}})",
      R"({"type":"error","error":"plain"})",
      R"({"type":"error","error":{"message":5}})",
      R"({"type":"error","error":[1]})",
      // Arrays, indexes and keys that look like them.
      R"({"choices":{"0":{"delta":{"content":"key zero"}}}})",
      R"({"choices":{"00":{"delta":{"content":"not zero"}}}})",
      R"({"choices":[{"delta":{"content":"first"}},{"delta":{"content":"second"}}]})",
      R"({"choices":[[],{"delta":{"content":"second"}}]})",
      R"({"choices":[{"delta":{"content":["x"]}}]})",
      R"([{"message":{"content":"in an array"}}])",
      R"({"message":[{"content":"x"}]})",
      R"({"done":true,"nested":{"done":false,"message":{"content":"deep"}}})",
      R"({"message":{"content":"a","x":{"content":"b","message":{"content":"c"}}}})",
      // Values of every kind where a text is wanted.
      R"({"message":{"content":null},"done":null})",
      R"({"message":{"content":12.5e3},"done":1})",
      R"({"message":{"content":true}})",
      R"({"delta":{"text":-0},"type":"content_block_delta"})",
      R"({"message":{"content":"esc \" \\ \/ \n \u00e9 \ud83d\ude00"}})",
      R"({"message":{"content":"\b\f\r\t \u0000 \u003c\u003E\u0026 \uD83D\uDE00 é ✓"}})",
      R"({"message" : { "content" : "spaces\tbetween" } , "done" : false })",
      R"({"message":{"content":"x"},"n":[0,-0,12,-123456789012345678,1234567890123456789,0.5,1E2,-1e-2]})",
      R"({"message":{"content":"x"},"n":123456789012345678901234567890})",
      R"({"message":{"content":"x"},"n":1e400})",
      R"({"message":{"content":"x"},"n":-1e400})",
      R"({"message":{"content":"x"},"n":01})",
      R"({"message":{"content":"x"},"n":-})",
      R"({"message":{"content":"x"},"n":1.})",
      R"({"message":{"content":"x"},"n":.5})",
      R"({"message":{"content":"x"},"n":+1})",
      R"({"message":{"content":"x"},"n":tru})",
      R"({"message":{"content":"x"},"n":truex})",
      R"({"message":{"content":"x"},"n":nul})",
      R"({"message":{"content":"x"},"n":[1,]})",
      R"({"message":{"content":"x"},"n":[,1]})",
      R"({"message":{"content":"x"} "done":true})",
      R"({"message":{"content":"x"},"done"true})",
      R"({"message":{"content":"x"},done:true})",
      R"({'message':{'content':'x'}})",
      R"({"message":{"content":"\ude00 low first"}})",
      R"({"message":{"content":"\ud83d\u0041 high then other"}})",
      R"({"message":{"content":"\ud83d"}})",
      R"({"message":{"content":"\u12"}})",
      R"({"message":{"content":"\u12G4"}})",
      "{\"message\":{\"content\":\"tab\tinside\"}}",
      "{\"message\":{\"content\":\"new\nline inside\"}}",
      "\xEF\xBB\xBF{\"message\":{\"content\":\"after a byte-order mark\"}}",
      R"({"message":{"content":"x"}}])",
      R"({"message":{"content":"x"}}})",
      R"({"message":{"content":"x"},"a":{"b":[{"c":[[],{}]}]},"done":true})",
      R"([1,2,[3,[4,{"message":{"content":"x"}}]]])",
      // Not one JSON value.
      R"({"message":{"content":"a"}} {})",
      R"({"message":{"content":"a"})",
      R"({"message":{"content":"a"},})",
      R"({"message":{"content":"a\x"}})",
      R"({"message":{"content":"lone \ud800"}})",
      std::string("{\"message\":{\"content\":\"a\"}}\0", 29),
      R"(  {"message":{"content":"spaced"}}  )",
      "",
      "null",
      "\"text\"",
      "[]",
      "{}",
      "1e999",
      "[[[[[[[[[[]]]]]]]]]]",
  };
  for (const Dialect d : {Dialect::ollama, Dialect::anthropic, Dialect::openai}) {
    for (const auto& line : lines) {
      // Each line becomes one Ollama line or one SSE data block for the other two dialects.
      const std::string body = d == Dialect::ollama ? line + "\n" : "data: " + line + "\n\n";
      // The reference reads the trimmed line, because the parsers trim Unicode white space around
      // a value before reading it.
      EXPECT_EQ(parse(d, body), built_reading(d, std::string(trim_white_space(line))))
          << static_cast<int>(d) << ": " << line;
    }
  }
}

// The decoder holds back an unfinished sequence at the end of a piece and releases it once the
// rest arrives.
TEST(Utf8StreamDecoder, CompletesSplitCharactersAndReplacesBadBytes) {
  Utf8StreamDecoder d;
  // The first two bytes of a four-byte character are held back, and only "a" comes out.
  EXPECT_EQ(d.feed("a\xF0\x9F"), "a");
  EXPECT_EQ(d.feed("\x8E"), "");
  // The held bytes come out together with the completed character and what follows.
  EXPECT_EQ(d.feed("\x89z"), "\xF0\x9F\x8E\x89z");
  // A byte that can never start a sequence becomes U+FFFD, written as EF BF BD.
  EXPECT_EQ(d.feed("\xFF"), "\xEF\xBF\xBD");
  // A lead byte followed by a non-continuation byte is replaced, and the following byte is still
  // read normally.
  EXPECT_EQ(d.feed("\xC3x"), "\xEF\xBF\xBDx");
  EXPECT_EQ(d.feed("\xE2\x82"), "");
  // The held prefix completes the three-byte euro sign.
  EXPECT_EQ(d.feed("\xAC"), "€");
}

TEST(TrimWhiteSpace, RemovesUnicodeWhiteSpaceAtBothEndsOnly) {
  // Inner spaces stay, and only the two ends are trimmed.
  EXPECT_EQ(trim_white_space(" \t\n a b \r\n"), "a b");
  EXPECT_EQ(trim_white_space("\u2028x\u00a0"), "x");
  EXPECT_EQ(trim_white_space("\u200bx"), "\u200bx");  // zero width space is not White_Space
  // A string of white space alone trims to empty.
  EXPECT_EQ(trim_white_space("   "), "");
}

}  // namespace
}  // namespace lumox::chat
