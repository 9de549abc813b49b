/*
 * Checks the record reader's three entry points. read_body turns a request body into a typed
 * record or a BodyError whose malformed flag splits text faults (400) from shape faults (422).
 * read_json takes a Trailing mode for what may follow the value. read_models_query decodes a form
 * query into an optional workspace. Outcome flattens each read's variant into one comparable
 * value, and run_table checks a table of bodies against it for one record type. The tables cover
 * object and positional-array forms, duplicate and unknown keys, escapes, nesting depth, error
 * positions, optional and tri-state fields.
 */
#include "main/records/json_reader.hpp"

#include <gtest/gtest.h>

#include <string>

namespace {

using namespace lumox::records;

// What a read gave, flattened so that one table can hold every record: "ok", or the class
// ("400"/"422") with the path and message of the refusal.
struct Outcome {
  // True only when the read gave a record; error is then left default-built and should not be
  // read.
  bool ok = false;
  BodyError error;
};

// read_body yields a variant of the record or a BodyError, so whichever alternative get_if misses
// must be the error; the record is copied out only when the caller passes somewhere to put it.
template <class Record>
Outcome outcome_of(std::string_view body, Record* value = nullptr) {
  auto result = read_body<Record>(body);
  if (auto* record = std::get_if<Record>(&result)) {
    if (value) *value = *record;
    return {true, {}};
  }
  return {false, std::get<BodyError>(result)};
}

struct Case {
  const char* body;
  // An empty path means the refusal concerns the value as a whole, not one field inside it.
  const char* expect;  // "ok", "400" or "422"
  const char* path;    // expected field path (422 only)
  // Compared as a prefix because the reader appends the position after its message.
  const char* message_start;
};

template <class Record>
void run_table(const std::vector<Case>& cases) {
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string("body: ") + c.body);
    const Outcome got = outcome_of<Record>(c.body);
    const std::string want = c.expect;
    if (want == "ok") {
      EXPECT_TRUE(got.ok) << got.error.message;
      continue;
    }
    ASSERT_FALSE(got.ok);
    // A 400 case must come back malformed and a 422 case must not, so a wrong class fails even
    // when the text matches.
    EXPECT_EQ(got.error.malformed, want == "400") << got.error.message;
    EXPECT_EQ(got.error.field_path, c.path);
    // rfind with start 0 can only match at the beginning, so this is a starts-with test.
    EXPECT_EQ(got.error.message.rfind(c.message_start, 0), 0u) << got.error.message;
    // Every refusal, of either class, must carry a position.
    EXPECT_NE(got.error.message.find(" at line "), std::string::npos) << got.error.message;
  }
}

TEST(ReadBody, NewProjectRefusesEveryShapeButOneNameText) {
  // The array form fills fields by position: ["a"] is accepted, [] lacks a field (422), and a
  // second element is left unread and counts as trailing text (400). Unknown keys, even repeated
  // ones like "x", are skipped, while a repeated known field is refused. Text after the first
  // complete value is never examined by read_body, but a byte-order mark before it is refused.
  run_table<NewProject>({
      {R"({"name":"a"})", "ok", "", ""},
      {R"(  {"name":"a"}  )", "ok", "", ""},
      {R"({"name":""})", "ok", "", ""},
      {R"({})", "422", "", "missing field `name`"},
      {R"({"Name":"a"})", "422", "", "missing field `name`"},
      {R"({"name":"a","name":"a"})", "422", "", "duplicate field `name`"},
      {R"({"name":"a","x":1,"x":2})", "ok", "", ""},
      {R"({"name":null})", "422", "name", "invalid type: null, expected a string"},
      {R"({"name":5})", "422", "name", "invalid type: integer `5`, expected a string"},
      {R"({"name":{"a":1}})", "422", "name", "invalid type: map, expected a string"},
      {R"({"x":{"y":[1,2.5e3,true,null,"s"]},"name":"a"})", "ok", "", ""},
      {R"(["a"])", "ok", "", ""},
      {R"([])", "422", "", "invalid length 0, expected struct NewProject with 1 element"},
      {R"(["a","b"])", "400", "", "trailing characters"},
      {R"([5])", "422", "[0]", "invalid type: integer `5`, expected a string"},
      {R"("x")", "422", "", "invalid type: string \"x\", expected struct NewProject"},
      {R"(5)", "422", "", "invalid type: integer `5`, expected struct NewProject"},
      {R"(true)", "422", "", "invalid type: boolean `true`, expected struct NewProject"},
      {R"(null)", "422", "", "invalid type: null, expected struct NewProject"},
      {R"({"name":)", "400", "", "EOF while parsing a value"},
      {"", "400", "", "EOF while parsing a value"},
      {" \n\t", "400", "", "EOF while parsing a value"},
      {R"({"name":"a"} {"x")", "ok", "", ""},
      {R"({"name":"a"}garbage)", "ok", "", ""},
      {R"({"name":"a",})", "400", "", "trailing comma"},
      {R"({"name" "a"})", "400", "", "expected `:`"},
      {R"({name:"a"})", "400", "", "key must be a string"},
      {R"({"name":"a" "x":1})", "400", "", "expected `,` or `}`"},
      {R"({"name":"\q"})", "400", "", "invalid escape"},
      {R"({"name":"\ud800"})", "400", "", "lone leading surrogate"},
      {R"({"name":"\ud800\u0041"})", "400", "", "lone leading surrogate"},
      {R"({"name":"\udc00"})", "400", "", "lone trailing surrogate"},
      {"{\"name\":\"a\x01\"}", "400", "", "control character"},
      {"{\"name\":\"a\xff\"}", "400", "", "invalid unicode code point"},
      {"\xEF\xBB\xBF{\"name\":\"a\"}", "400", "", "expected value"},
      {R"({"x":01,"name":"a"})", "400", "", "invalid number"},
      {R"({"x":tru,"name":"a"})", "400", "", "expected ident"},
      // Malformed text anywhere in the value outweighs a wrong shape before it.
      {R"({"name":5,)", "400", "", "EOF while parsing an object"},
      {R"({"name":[[[)", "400", "", "EOF while parsing a list"},
  });
}

TEST(ReadBody, KeysAreComparedAfterUnescaping) {
  NewProject p;
  // The surrogate pair decodes to one four-byte sequence, and the escaped "a" in the key makes it
  // match "name".
  ASSERT_TRUE(outcome_of<NewProject>(R"({"n\u0061me":"x\n\u00e9\ud83d\ude00"})", &p).ok);
  EXPECT_EQ(p.name, "x\n\xC3\xA9\xF0\x9F\x98\x80");
  // Because keys are compared after unescaping, the escaped spelling counts as a second `name`.
  run_table<NewProject>({{R"({"name":"a","n\u0061me":"a"})", "422", "", "duplicate field `name`"}});
}

TEST(ReadBody, NestingIsRefusedAsMalformedPast128Levels) {
  // The outer object is one level and the brackets add depth - 1, so nested(128) reaches exactly
  // 128 levels and nested(129) reaches 129.
  const auto nested = [](int depth) {
    return "{\"x\":" + std::string(static_cast<std::size_t>(depth - 1), '[') +
           std::string(static_cast<std::size_t>(depth - 1), ']') + ",\"name\":\"a\"}";
  };
  EXPECT_TRUE(outcome_of<NewProject>(nested(128)).ok);
  const Outcome deep = outcome_of<NewProject>(nested(129));
  ASSERT_FALSE(deep.ok);
  EXPECT_TRUE(deep.error.malformed);
  EXPECT_EQ(deep.error.message.rfind("recursion limit exceeded", 0), 0u);

  // The limit is hit long before the input ends, so an unterminated deep body reports recursion,
  // not EOF.
  const Outcome huge = outcome_of<NewProject>(std::string(100000, '['));
  ASSERT_FALSE(huge.ok);
  EXPECT_TRUE(huge.error.malformed);
  EXPECT_EQ(huge.error.message.rfind("recursion limit exceeded", 0), 0u) << huge.error.message;
}

TEST(ReadBody, PositionCountsLinesFromOneAndBytesWithinTheLine) {
  const Outcome missing = outcome_of<NewProject>("{}");
  EXPECT_EQ(missing.error.message, "missing field `name` at line 1 column 2");
  const Outcome later = outcome_of<NewProject>("{\n  \"name\": 5}");
  EXPECT_EQ(later.error.message, "invalid type: integer `5`, expected a string at line 2 column 11");
  const Outcome cut = outcome_of<NewProject>(R"({"name":)");
  EXPECT_EQ(cut.error.message, "EOF while parsing a value at line 1 column 8");
}

TEST(ReadBody, OptionalFieldsTreatNullAndAbsenceAlike) {
  // ProjectUpdate has six optional fields; the array form needs exactly six elements, so five is a
  // shape refusal and seven leaves trailing text.
  run_table<ProjectUpdate>({
      {R"({})", "ok", "", ""},
      {R"({"name":null,"slug":null,"description":null,"instructions":null,"knowledge":null,"color":null})", "ok", "",
       ""},
      {R"([null,null,null,null,null,null])", "ok", "", ""},
      {R"([null,null,null,null,null])", "422", "", "invalid length 5, expected struct ProjectUpdate with 6 elements"},
      {R"([null,null,null,null,null,null,null])", "400", "", "trailing characters"},
      {R"({"color":1})", "422", "color", "invalid type: integer `1`, expected a string"},
      {R"({"slug":"a","slug":null})", "422", "", "duplicate field `slug`"},
      {R"(false)", "422", "", "invalid type: boolean `false`, expected struct ProjectUpdate"},
  });
  ProjectUpdate u;
  ASSERT_TRUE(outcome_of<ProjectUpdate>(R"({"name":null,"color":"#fff"})", &u).ok);
  // An explicit null leaves the field empty, exactly as if it were missing.
  EXPECT_FALSE(u.name);
  EXPECT_EQ(u.color, "#fff");

  run_table<NewChat>({
      {R"({"model":"m"})", "ok", "", ""},
      {R"(["m"])", "ok", "", ""},
      {R"(["m",null])", "ok", "", ""},
      {R"(["m","p"])", "ok", "", ""},
      {R"([])", "422", "", "invalid length 0, expected struct NewChat with 2 elements"},
      {R"(["m","p","x"])", "400", "", "trailing characters"},
      {R"({"project_id":"p"})", "422", "", "missing field `model`"},
  });
  NewChat chat;
  ASSERT_TRUE(outcome_of<NewChat>(R"(["m","p"])", &chat).ok);
  EXPECT_EQ(chat.model, "m");
  EXPECT_EQ(chat.project_id, "p");

  run_table<ChatPatch>({
      {R"({"model":null,"title":null})", "ok", "", ""},
      {R"([null,"t"])", "ok", "", ""},
      {R"([null])", "422", "", "invalid length 1, expected struct ChatPatch with 2 elements"},
      {R"("t")", "422", "", "invalid type: string \"t\", expected struct ChatPatch"},
  });
  run_table<SendMessage>({
      {R"({"content":""})", "ok", "", ""},
      {R"([])", "422", "", "invalid length 0, expected struct SendMessage with 1 element"},
      {R"({"content":[]})", "422", "content", "invalid type: sequence, expected a string"},
  });
  run_table<InstallSkill>({
      {R"({"source":"https://x/y.git"})", "ok", "", ""},
      {R"({"Source":"a"})", "422", "", "missing field `source`"},
      {R"([])", "422", "", "invalid length 0, expected struct InstallSkill with 1 element"},
  });
}

TEST(ReadBody, SecretsUpdateKeepsAbsentNullAndTextApart) {
  // Each key is a tri-state value, so a patch can tell "leave alone" (absent) from "clear" (null)
  // and "set" (text).
  SecretsUpdate s;
  ASSERT_TRUE(outcome_of<SecretsUpdate>(R"({"openai_api_key":null})", &s).ok);
  EXPECT_TRUE(s.anthropic_api_key.is_absent());
  EXPECT_TRUE(s.openai_api_key.is_null());
  EXPECT_TRUE(s.gemini_api_key.is_absent());

  // Missing trailing array elements count as absent, not null, and s is overwritten by each read.
  ASSERT_TRUE(outcome_of<SecretsUpdate>(R"(["a",null])", &s).ok);
  EXPECT_EQ(s.anthropic_api_key, TriStateText::of("a"));
  EXPECT_TRUE(s.openai_api_key.is_null());
  EXPECT_TRUE(s.gemini_api_key.is_absent());

  // Both empty forms leave all three keys absent.
  for (const char* empty : {"{}", "[]"}) {
    ASSERT_TRUE(outcome_of<SecretsUpdate>(empty, &s).ok);
    EXPECT_TRUE(s.anthropic_api_key.is_absent() && s.openai_api_key.is_absent() && s.gemini_api_key.is_absent());
  }
  run_table<SecretsUpdate>({
      {R"([null,null,null,null])", "400", "", "trailing characters"},
      {R"({"gemini_api_key":"a","gemini_api_key":"a"})", "422", "", "duplicate field `gemini_api_key`"},
      {R"(1)", "422", "", "invalid type: integer `1`, expected struct SecretsUpdate"},
  });
}

TEST(ReadJson, StrictModeAllowsOnlyWhiteSpaceAfterTheValue) {
  // Carriage return, newline and space after the value are allowed in this mode.
  EXPECT_TRUE(
      std::holds_alternative<NewProject>(read_json<NewProject>("{\"name\":\"a\"} \r\n", Trailing::whitespace_only)));
  // The explicit length keeps the NUL byte, which is not white space and must be refused as
  // malformed.
  const auto with_nul = read_json<NewProject>(std::string_view("{\"name\":\"a\"}\0", 13), Trailing::whitespace_only);
  ASSERT_TRUE(std::holds_alternative<BodyError>(with_nul));
  EXPECT_TRUE(std::get<BodyError>(with_nul).malformed);
  const auto with_text = read_json<NewProject>("{\"name\":\"a\"} x", Trailing::whitespace_only);
  ASSERT_TRUE(std::holds_alternative<BodyError>(with_text));
  EXPECT_EQ(std::get<BodyError>(with_text).message.rfind("trailing characters", 0), 0u);
}

// Pairs are split on '&' with empty pairs skipped; '+' becomes a space and percent escapes are
// decoded in keys as well as values, so work%73pace matches workspace.
TEST(ReadModelsQuery, DecodesFormPairsAndRefusesASecondWorkspace) {
  struct QueryCase {
    std::optional<std::string_view> query;
    std::optional<std::string> workspace;
  };
  const std::vector<QueryCase> cases = {
      {std::nullopt, std::nullopt},
      {"", std::nullopt},
      {"other=1", std::nullopt},
      {"workspace", std::string()},
      {"workspace=", std::string()},
      {"workspace=a+b%20c%2B", std::string("a b c+")},
      {"x=1&&workspace=w&y", std::string("w")},
      {"workspace=%FF%zz", std::string("\xEF\xBF\xBD%zz")},
      {"work%73pace=q", std::string("q")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.query.value_or("<none>")));
    auto got = read_models_query(c.query);
    ASSERT_TRUE(got.ok()) << got.error().message;
    EXPECT_EQ(got->workspace, c.workspace);
  }
  // A second workspace is refused whether its value repeats, differs or is missing.
  for (const char* query : {"workspace=a&workspace=b", "workspace=a&workspace=a", "workspace&workspace"}) {
    auto got = read_models_query(query);
    ASSERT_FALSE(got.ok()) << query;
    EXPECT_EQ(got.error().message, "duplicate field `workspace`");
  }
}

}  // namespace
