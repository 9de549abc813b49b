/*
 * Tests the Arguments decoder, which reads typed values from a command's JSON argument object.
 * `decode` places a value text under key "k" beside an unrelated "extra" key, or uses an empty
 * object when the text is empty so the key is absent. It then calls the getter named by the kind
 * and renders success as "ok:<dump>" and failure as the error message. The table pins down which
 * types each getter accepts, its edge values and its exact error wording. Every error carries the
 * prefix naming the key and the command.
 */
#include "lib/commands/arguments.hpp"

#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

namespace {

using lumox::commands::Arguments;
using nlohmann::json;

// Decodes `key` of kind `kind` from {"k": <value text>} for command "cmd"; gives "ok:<dump>" or the error.
std::string decode(const std::string& kind, const std::string& value_text) {
  // An empty text means the key is missing altogether, and the "extra" key shows that other keys
  // do not disturb the lookup.
  const json body = value_text.empty() ? json::object() : json::parse("{\"k\":" + value_text + ",\"extra\":1}");
  const Arguments args("cmd", body);
  // This is a generic lambda, so one renderer serves every getter that returns a Result.
  auto show = [](auto r) -> std::string {
    if (!r) return r.error().message;
    return "ok:" + json(*r).dump();
  };
  if (kind == "text") return show(args.text("k"));
  if (kind == "optional") {
    // optional_text yields a Result holding an optional, giving three outcomes: error, absent, or
    // a value. Both a missing key and null count as absent.
    auto r = args.optional_text("k");
    if (!r) return r.error().message;
    return *r ? "ok:" + json(**r).dump() : "ok:absent";
  }
  if (kind == "list") return show(args.text_list("k"));
  if (kind == "count") return show(args.count16("k"));
  return show(args.value("k"));
}

TEST(Arguments, DecodesEachKindByItsRules) {
  const std::string p = "invalid args `k` for command `cmd`: ";
  struct Case {
    std::string kind, value, want;
  };
  // count16 accepts 0 through 65535; 65536 and -1 are value errors. Any floating point is a type
  // error, even an integral one: 8e1 is reported as `80.0`. 18446744073709551616 is too large for
  // an integer, so it parses as a float and is reported in float form.
  const std::vector<Case> cases = {
      {"text", "\"\"", "ok:\"\""},
      {"text", "\"a b\"", "ok:\"a b\""},
      {"text", "null", p + "invalid type: null, expected a string"},
      {"text", "1", p + "invalid type: integer `1`, expected a string"},
      {"text", "true", p + "invalid type: boolean `true`, expected a string"},
      {"text", "[\"a\"]", p + "invalid type: sequence, expected a string"},
      {"text", "{}", p + "invalid type: map, expected a string"},
      {"text", "", p + "command cmd missing required key k"},
      {"optional", "", "ok:absent"},
      {"optional", "null", "ok:absent"},
      {"optional", "\"\"", "ok:\"\""},
      {"optional", "7", p + "invalid type: integer `7`, expected a string"},
      {"list", "[]", "ok:[]"},
      {"list", "[\"a\",\"\"]", "ok:[\"a\",\"\"]"},
      {"list", "[\"a\",1]", p + "invalid type: integer `1`, expected a string"},
      {"list", "\"a\"", p + "invalid type: string \"a\", expected a sequence"},
      {"list", "null", p + "invalid type: null, expected a sequence"},
      {"list", "", p + "command cmd missing required key k"},
      {"count", "0", "ok:0"},
      {"count", "65535", "ok:65535"},
      {"count", "65536", p + "invalid value: integer `65536`, expected u16"},
      {"count", "-1", p + "invalid value: integer `-1`, expected u16"},
      {"count", "80.0", p + "invalid type: floating point `80.0`, expected u16"},
      {"count", "8e1", p + "invalid type: floating point `80.0`, expected u16"},
      {"count", "0.5", p + "invalid type: floating point `0.5`, expected u16"},
      {"count", "\"80\"", p + "invalid type: string \"80\", expected u16"},
      {"count", "null", p + "invalid type: null, expected u16"},
      {"count", "18446744073709551616", p + "invalid type: floating point `1.8446744073709552e+19`, expected u16"},
      {"value", "null", "ok:null"},
      {"value", "{\"a\":[1]}", "ok:{\"a\":[1]}"},
      {"value", "", p + "command cmd missing required key k"},
  };
  for (const auto& c : cases) EXPECT_EQ(decode(c.kind, c.value), c.want) << c.kind << " " << c.value;
}

TEST(Arguments, MatchesKeysExactlyAndRefusesABodyThatIsNoObject) {
  // Key lookup is exact: neither "K" nor " k" satisfies "k", so the key counts as missing.
  const json other_keys = {{"K", "x"}, {" k", "y"}};
  const Arguments upper("cmd", other_keys);
  EXPECT_EQ(upper.text("k").error().message, "invalid args `k` for command `cmd`: command cmd missing required key k");
  const json array = json::array({"x"});
  // An array body yields its own message naming the key, rather than a missing-key error.
  const Arguments list("cmd", array);
  EXPECT_EQ(list.text("k").error().message,
            "invalid args `k` for command `cmd`: command cmd expected a value for key k but the arguments are not a "
            "JSON object");
}

}  // namespace
