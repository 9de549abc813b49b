/*
 * Checks the strict JSON reader and the writer for the command records. `read_record<T>` accepts
 * either an object or a positional array. It checks integer ranges exactly, skips unknown keys,
 * rejects repeated keys and accepts exactly one document. `write_record` always writes an object
 * in the record's own field order, with null for absent optional fields. `run_table` drives most
 * tests: a case whose expected text is empty must fail to read, and any other case must read and
 * then write exactly that text.
 */
#include "lib/records/records.hpp"

#include <gtest/gtest.h>

namespace lumox::commands {
namespace {

// Reads and writes back in one call. A read failure comes back as "FAIL: " plus the reason, so a
// failed comparison shows why.
template <class T>
std::string round_trip(std::string_view body) {
  auto r = read_record<T>(body);
  if (!r) return "FAIL: " + r.error().message;
  return write_record(*r);
}

struct Case {
  const char* what;
  std::string body;
  std::string written;  // "" when reading must fail
};

// A failure case that reads anyway prints what it read, written back out. A success case that
// fails to read stops the table through ASSERT_TRUE, which returns from this helper only, before
// the failed result is dereferenced.
template <class T>
void run_table(const std::vector<Case>& cases) {
  for (const auto& c : cases) {
    auto r = read_record<T>(c.body);
    if (c.written.empty()) {
      EXPECT_FALSE(r) << c.what << ": read " << (r ? write_record(*r) : "");
    } else {
      ASSERT_TRUE(r) << c.what << ": " << r.error().message;
      EXPECT_EQ(write_record(*r), c.written) << c.what;
    }
  }
}

// For a u64 field, 0 to 18446744073709551615 (2^64 − 1) is accepted and one more is rejected. -1,
// "1700000000.0", "1e3", the text "1" and null are all rejected, even where the number is whole.
// For an i64 field the range is -9223372036854775808 to 9223372036854775807, and one past either
// end fails.
TEST(ReadRecord, IntegerFieldsKeepTheirExactRanges) {
  const std::string chat_head = R"({"id":"c","title":"t","model":"m","messages":[],"created_at":)";
  const std::string chat_out_head = R"({"id":"c","title":"t","created_at":)";
  auto chat = [&](std::string v) { return chat_head + v + "}"; };
  // Chat is written as id, title, created_at, model, messages, an order that differs from the
  // order it is read in.
  auto chat_out = [&](std::string v) { return chat_out_head + v + R"(,"model":"m","messages":[]})"; };
  run_table<Chat>({
      {"u64 zero", chat("0"), chat_out("0")},
      {"u64 max", chat("18446744073709551615"), chat_out("18446744073709551615")},
      {"u64 max + 1", chat("18446744073709551616"), ""},
      {"u64 negative", chat("-1"), ""},
      {"u64 with a fraction", chat("1700000000.0"), ""},
      {"u64 with an exponent", chat("1e3"), ""},
      {"u64 as text", chat("\"1\""), ""},
      {"u64 null", chat("null"), ""},
  });
  const std::string head = R"({"id":"p","name":"n","created_at":)";
  auto project = [&](std::string v) { return head + v + "}"; };
  // Every optional Project field absent from the input is written as null.
  auto out = [&](std::string v) {
    return R"({"id":"p","name":"n","slug":null,"description":null,"instructions":null,"knowledge":null,"color":null,"created_at":)" +
           v + R"(,"updated_at":null})";
  };
  run_table<Project>({
      {"i64 negative", project("-1"), out("-1")},
      {"i64 min", project("-9223372036854775808"), out("-9223372036854775808")},
      {"i64 max", project("9223372036854775807"), out("9223372036854775807")},
      {"i64 max + 1", project("9223372036854775808"), ""},
      {"i64 min - 1", project("-9223372036854775809"), ""},
      {"i64 with a fraction", project("1.0"), ""},
      {"i64 with an exponent", project("1e3"), ""},
  });
}

// Keys may come in any order and unknown ones are skipped, so a Chat drops project_id and
// updated_at, and a message drops created_at. An optional field such as version or hint is written
// as null when it is absent. A required field fails when it is missing or null, even one that may
// be the empty string (icon). A field of the wrong type also fails, such as installed given as 1.
// One bad nested element fails the whole record.
TEST(ReadRecord, ObjectFormSkipsUnknownKeysAndWritesDeclaredOrderWithNulls) {
  run_table<Project>({
      {"keys in another order, slug missing",
       R"({"updated_at":5,"created_at":4,"color":"#fff","name":"N","id":"p1","knowledge":null})",
       R"({"id":"p1","name":"N","slug":null,"description":null,"instructions":null,"knowledge":null,"color":"#fff","created_at":4,"updated_at":5})"},
      {"required name missing", R"({"id":"p","created_at":1})", ""},
      {"required name null", R"({"id":"p","name":null,"created_at":1})", ""},
  });
  run_table<Chat>({
      {"project_id and updated_at dropped",
       R"({"id":"c","project_id":"p","title":"T","model":"m","created_at":1,"updated_at":2,"messages":[{"role":"user","content":"hi","created_at":3}]})",
       R"({"id":"c","title":"T","created_at":1,"model":"m","messages":[{"role":"user","content":"hi"}]})"},
      {"a bad message fails the chat",
       R"({"id":"c","title":"T","model":"m","created_at":1,"messages":[{"role":"user"}]})", ""},
  });
  run_table<ToolStatus>({
      {"version absent", R"({"name":"n","binary":"b","installed":true,"icon":"","description":""})",
       R"({"name":"n","binary":"b","installed":true,"version":null,"icon":"","description":""})"},
      {"icon absent", R"({"name":"n","binary":"b","installed":true,"description":""})", ""},
      {"installed as a number", R"({"name":"n","binary":"b","installed":1,"icon":"","description":""})", ""},
  });
  run_table<SecretsStatus>({
      {"hint absent",
       R"({"anthropic":{"set":true,"hint":"sk-…abcd","from_env":false},"openai":{"set":false,"from_env":false},"gemini":{"set":false,"hint":null,"from_env":true}})",
       R"({"anthropic":{"set":true,"hint":"sk-…abcd","from_env":false},"openai":{"set":false,"hint":null,"from_env":false},"gemini":{"set":false,"hint":null,"from_env":true}})"},
      {"one set missing",
       R"({"anthropic":{"set":true,"from_env":false},"openai":{"from_env":false},"gemini":{"set":false,"from_env":true}})",
       ""},
  });
}

TEST(ReadRecord, RepeatedKeysFailEvenWhenEqualOrSpelledWithEscapes) {
  run_table<Version>({
      {"plain repeat", R"({"name":"a","name":"a","version":"v","core":"c"})", ""},
      {"escaped repeat", R"({"name":"a","n\u0061me":"b","version":"v","core":"c"})", ""},
      {"repeat of an unknown key", R"({"x":1,"x":1,"name":"a","version":"v","core":"c"})", ""},
      {"repeat inside a skipped value", R"({"x":{"y":1,"y":2},"name":"a","version":"v","core":"c"})", ""},
      {"escaped key that names a field", R"({"n\u0061me":"a","version":"v","core":"c"})",
       R"({"name":"a","version":"v","core":"c"})"},
  });
}

// In the array form the elements are matched to the fields by position, one for each field. An
// optional field takes null but still occupies its place, so a ToolStatus with five elements
// fails. Nested records may use the array form as well, as a message does with ["user","hi"].
TEST(ReadRecord, ArrayFormNeedsExactlyOneElementPerField) {
  run_table<Version>({
      {"three texts", R"(["lumoxd","0.0.2","0.0.2"])", R"({"name":"lumoxd","version":"0.0.2","core":"0.0.2"})"},
      {"too few", R"(["a","b"])", ""},
      {"too many", R"(["a","b","c","d"])", ""},
      {"wrong element type", R"(["a",1,"c"])", ""},
  });
  run_table<ToolStatus>({
      {"optional takes null", R"(["n","b",false,null,"i","d"])",
       R"({"name":"n","binary":"b","installed":false,"version":null,"icon":"i","description":"d"})"},
      {"optional still takes a place", R"(["n","b",false,"i","d"])", ""},
  });
  run_table<Chat>({
      {"nested array form", R"(["c","t",1,"m",[["user","hi"]]])",
       R"({"id":"c","title":"t","created_at":1,"model":"m","messages":[{"role":"user","content":"hi"}]})"},
  });
}

// Only JSON white space may surround the value. A byte-order mark, a NUL, trailing text, a second
// value or invalid UTF-8 makes the read fail. The whole length of the body is read, so a NUL right
// after the value still counts. A list reads a JSON array, keeps its order, and fails as a whole
// if a single entry fails.
TEST(ReadRecord, OnlyOneJsonDocumentIsAccepted) {
  const std::string v = R"({"name":"a","version":"v","core":"c"})";
  const std::string out = R"({"name":"a","version":"v","core":"c"})";
  run_table<Version>({
      {"white space around", " \t\r\n" + v + "\n ", out},
      {"empty body", "", ""},
      {"cut short", v.substr(0, v.size() - 1), ""},
      {"text after the value", v + " x", ""},
      {"second value", v + v, ""},
      {"byte-order mark", "\xEF\xBB\xBF" + v, ""},
      {"NUL after the value", v + std::string(1, '\0'), ""},
      {"NUL before trailing text", v + std::string(1, '\0') + " x", ""},
      {"invalid UTF-8 in a text", R"({"name":"\xFF","version":"v","core":"c"})", ""},
      {"a string where a record belongs", R"("x")", ""},
      {"null where a record belongs", "null", ""},
  });
  run_table<std::vector<ModelInfo>>({
      {"empty list", "[]", "[]"},
      {"list kept in order",
       R"([{"name":"b","size":0,"family":"f","provider":"p"},{"name":"a","size":7,"family":"f","provider":"o"}])",
       R"([{"name":"b","size":0,"family":"f","provider":"p"},{"name":"a","size":7,"family":"f","provider":"o"}])"},
      {"one bad entry fails the list", R"([{"name":"b","size":0,"family":"f","provider":"p"},{}])", ""},
      {"object where a list belongs", R"({"name":"b","size":0,"family":"f","provider":"p"})", ""},
  });
}

TEST(WriteRecord, EscapesOnlyWhatJsonRequires) {
  Message m{"user", std::string("a\"b\\c/d\b\f\n\r\t\x01\x1F\x7F \xC3\xA9 \xE2\x80\xA8")};
  EXPECT_EQ(write_record(m),
            "{\"role\":\"user\",\"content\":\"a\\\"b\\\\c/d\\b\\f\\n\\r\\t\\u0001\\u001f\x7F \xC3\xA9 \xE2\x80\xA8\"}");
  EXPECT_EQ(round_trip<Message>(R"({"role":"a\/b","content":"\u00e9\n"})"), R"({"role":"a/b","content":"é\n"})");
}

TEST(WriteRecord, DaemonVersionHasItsKnownText) {
  EXPECT_EQ(write_record(Version{"lumoxd", "0.0.2", "0.0.2"}), R"({"name":"lumoxd","version":"0.0.2","core":"0.0.2"})");
}

}  // namespace
}  // namespace lumox::commands
