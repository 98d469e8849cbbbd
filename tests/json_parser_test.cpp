#include "json/json_parser.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <memory>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "json/json_steps.hpp"

namespace qm {
namespace {

struct Member {
  std::string key;
  std::string value;
  int32_t type;
  bool operator==(const Member&) const = default;
};

void PrintTo(const Member& m, std::ostream* os) {
  *os << "{" << m.key << " | " << m.value << " | " << m.type << "}";
}

std::vector<Member> members_of(const json_parser& record) {
  std::vector<Member> out;
  for (int32_t i = 0; i < record.member_count; ++i) {
    out.push_back({key_index(&record, i).value_or("<none>"),
                   get_index(&record, i).value_or("<none>"), record.value_types[i]});
  }
  return out;
}

// Every stored key and value lies inside the record's own copy of the text.
void expect_inside_copy(const json_parser& record) {
  const char* begin = record.json_text.get();
  ASSERT_NE(begin, nullptr);
  const char* end = begin + std::strlen(begin);
  for (int32_t i = 0; i < record.member_count; ++i) {
    EXPECT_GE(record.key_starts[i], begin);
    EXPECT_LE(record.key_starts[i] + record.key_lengths[i], end);
    EXPECT_GE(record.value_starts[i], begin);
    EXPECT_LE(record.value_starts[i] + record.value_lengths[i], end);
  }
}

// A parse that fails leaves nothing allocated.
void expect_empty(const json_parser& record) {
  EXPECT_EQ(record.json_text, nullptr);
  EXPECT_EQ(record.member_count, 0);
  EXPECT_EQ(record.key_starts.capacity(), 0u);
  EXPECT_EQ(record.value_starts.capacity(), 0u);
  EXPECT_EQ(record.key_lengths.capacity(), 0u);
  EXPECT_EQ(record.value_lengths.capacity(), 0u);
  EXPECT_EQ(record.value_types.capacity(), 0u);
}

TEST(JsonParse, ReadsTheDialect) {
  struct Case {
    const char* text;
    std::vector<Member> expected;
  } cases[] = {
      {"", {}},
      {"{}", {}},
      {"{ }", {}},
      {R"({"a": 1})", {{"a", "1", JSON_NUMBER}}},
      {"{\"a\": 1 }", {{"a", "1", JSON_NUMBER}}},
      {"{\"a\": 1}\n", {{"a", "1", JSON_NUMBER}}},
      {R"({"a": "x", "b": 2, "c": true, "d": [1, 2], "e": {"f": 3}, "g": 4.5 })",
       {{"a", "x", JSON_STRING},
        {"b", "2", JSON_NUMBER},
        {"c", "true", JSON_BOOLEAN},
        {"d", "[1, 2]", JSON_ARRAY},
        {"e", R"({"f": 3})", JSON_OBJECT},
        {"g", "4.5", JSON_NUMBER}}},
      {R"({"a": false, "b": 1 })", {{"a", "false", JSON_BOOLEAN}, {"b", "1", JSON_NUMBER}}},
      {R"({"a": {"b": {"c": 1}}, "d": 2 })",
       {{"a", R"({"b": {"c": 1}})", JSON_OBJECT}, {"d", "2", JSON_NUMBER}}},
      // Arrays and objects close at their own bracket, strings passed over.
      {R"({"a": [[1], [2]], "b": 1 })", {{"a", "[[1], [2]]", JSON_ARRAY}, {"b", "1", JSON_NUMBER}}},
      {R"({"a": ["]", "[", {"]": 1}], "b": {"}": "{"}})",
       {{"a", R"(["]", "[", {"]": 1}])", JSON_ARRAY}, {"b", R"({"}": "{"})", JSON_OBJECT}}},
      {R"({"a": ["x\"]"], "b": 1})", {{"a", R"(["x\"]"])", JSON_ARRAY}, {"b", "1", JSON_NUMBER}}},
      {R"({"a": ["x)", {{"a", R"(["x)", JSON_ARRAY}}},
      // Compact text, any blanks or none around ":" and ",", and null.
      {R"({"a":1,"b":2})", {{"a", "1", JSON_NUMBER}, {"b", "2", JSON_NUMBER}}},
      {"{\n\t\"a\" :\t1 ,\r\n\"b\":\ntrue\n}",
       {{"a", "1", JSON_NUMBER}, {"b", "true", JSON_BOOLEAN}}},
      {R"({"a":null,"b":[null],"c":false})",
       {{"a", "null", JSON_NULL}, {"b", "[null]", JSON_ARRAY}, {"c", "false", JSON_BOOLEAN}}},
      {R"({"a":{"b":1},"c":[1,2]})",
       {{"a", R"({"b":1})", JSON_OBJECT}, {"c", "[1,2]", JSON_ARRAY}}},
      {"{\"a\":1\n}", {{"a", "1", JSON_NUMBER}}},
      {R"({"a": nope})", {{"a", "nope", JSON_NULL}}},
      // A bare comma is fine after a string value.
      {R"({"a":"x","b":"y"})", {{"a", "x", JSON_STRING}, {"b", "y", JSON_STRING}}},
      // Values are known by their first character only.
      {R"({"a": tidy, "b": 1 })", {{"a", "tidy", JSON_BOOLEAN}, {"b", "1", JSON_NUMBER}}},
      {R"({"a": 12abc, "b": "c"})", {{"a", "12abc", JSON_NUMBER}, {"b", "c", JSON_STRING}}},
      // A number ends at a blank, "," "}" or "]"; what follows is passed over.
      {"{\"a\": 1\n2, \"b\": 3 }", {{"a", "1", JSON_NUMBER}, {"b", "3", JSON_NUMBER}}},
      {R"({"a": 1], "b": 3 })", {{"a", "1", JSON_NUMBER}, {"b", "3", JSON_NUMBER}}},
      // Unclosed arrays and objects run to the end of the text, without its terminator.
      {R"({"a": [1, 2})", {{"a", "[1, 2}", JSON_ARRAY}}},
      {R"({"a": {"b": 1)", {{"a", R"({"b": 1)", JSON_OBJECT}}},
      {R"({"a": t)", {{"a", "t", JSON_BOOLEAN}}},
      {R"({"a": fa)", {{"a", "fa", JSON_BOOLEAN}}},
      {R"({"": ""})", {{"", "", JSON_STRING}}},
      {R"("a": "b")", {{"a", "b", JSON_STRING}}},
      // A second key before any colon replaces the first.
      {R"({"a" "b": 1 })", {{"b", "1", JSON_NUMBER}}},
      {R"({"a": 1, "a": 2 })", {{"a", "1", JSON_NUMBER}, {"a", "2", JSON_NUMBER}}},
      // An escaped quote does not end the string; an unknown escape is two bytes.
      {R"({"a": "x\"", "b": 1 })", {{"a", "x\"", JSON_STRING}, {"b", "1", JSON_NUMBER}}},
      {R"({"a": "x\\", "b": 1 })", {{"a", "x\\", JSON_STRING}, {"b", "1", JSON_NUMBER}}},
      {R"({"a\"b": "\q"})", {{"a\"b", "\\q", JSON_STRING}}},
      {R"({"a": "x}" })", {{"a", "x}", JSON_STRING}}},
      {R"({"a": "x,y"})", {{"a", "x,y", JSON_STRING}}},
      // The object ends at its "}"; what follows is not read.
      {R"({"a": 1} "b": 2 })", {{"a", "1", JSON_NUMBER}}},
      {R"({"a": true}, "b": 2 })", {{"a", "true", JSON_BOOLEAN}}},
      {R"({"a": "x"} "b": 2 })", {{"a", "x", JSON_STRING}}},
      {R"({"a":  "x"})", {{"a", "x", JSON_STRING}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    json_parser record;
    ASSERT_EQ(json_parse(&record, c.text), 0);
    EXPECT_EQ(members_of(record), c.expected);
    expect_inside_copy(record);
    clean_json_parser(&record);
  }
}

// Escapes read back in keys and strings; the record keeps the raw text.
TEST(JsonParse, ReadsEscapes) {
  struct Case {
    const char* raw;   // between the quotes
    std::string read;  // what the lookups give
  } cases[] = {
      {R"(\"\\\/)", "\"\\/"},
      {R"(\n\r\t\b\f)", "\n\r\t\b\f"},
      // \uXXXX is its code point in UTF-8, a surrogate pair one character.
      {R"(\u0001\u001f\u007F)", "\x01\x1f\x7f"},
      {R"(Zo\u00eb\u00E9)", "Zo\xC3\xAB\xC3\xA9"},
      {R"(\u07ff\u0800\u20AC\uffff)", "\xDF\xBF\xE0\xA0\x80\xE2\x82\xAC\xEF\xBF\xBF"},
      {R"(\ud83d\ude00\uDBFF\uDFFF)", "\xF0\x9F\x98\x80\xF4\x8F\xBF\xBF"},
      // Not escapes: both bytes stay, as do the rest of the \u form.
      {R"(\q\ \')", R"(\q\ \')"},
      {R"(\u0000)", R"(\u0000)"},
      {R"(\u00g1\u00e)", R"(\u00g1\u00e)"},
      // Lone surrogates stay as their six characters; what follows is read.
      {R"(\ud83d)", R"(\ud83d)"},
      {R"(\ude00\ud83d)", R"(\ude00\ud83d)"},
      {R"(\ud83dx\u00e9)", "\\ud83dx\xC3\xA9"},
      {R"(\ud83d\u0041)", "\\ud83dA"},
      {R"(\ud83d\ud83d\ude00)", "\\ud83d\xF0\x9F\x98\x80"},
      {R"(\U00e9)", R"(\U00e9)"},
      // A doubled backslash is one byte, whatever follows it.
      {R"(\\n\\\")", R"(\n\")"},
      {"caf\xC3\xA9\\t", "caf\xC3\xA9\t"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.raw);
    const std::string raw = c.raw;
    const std::string text = "{\"k" + raw + "\": \"" + raw + "\", \"n\": [\"" + raw + "\"] }";
    json_parser record;
    ASSERT_EQ(json_parse(&record, text.c_str()), 0);
    ASSERT_EQ(record.member_count, 2);
    EXPECT_EQ(key_index(&record, 0), "k" + c.read);
    EXPECT_EQ(get_index(&record, 0), c.read);
    EXPECT_EQ(get_value(&record, ("k" + c.read).c_str()), c.read);
    EXPECT_EQ(get_value(&record, "k"), c.read);
    EXPECT_EQ(record.key_lengths[0], static_cast<int32_t>(1 + raw.size()));
    EXPECT_EQ(record.value_lengths[0], static_cast<int32_t>(raw.size()));
    EXPECT_EQ(record.key_starts[0], record.json_text.get() + 2);
    // Arrays and objects stay raw text.
    EXPECT_EQ(get_array(&record, "n"), "[\"" + raw + "\"]");
    expect_inside_copy(record);
  }
}

// Names are matched against keys as read: a prefix of the read key matches,
// the raw form of an escape does not, and past the key the text is compared
// as it stands.
TEST(JsonParse, NamesMatchKeysAsRead) {
  json_parser record;
  ASSERT_EQ(json_parse(&record, R"({"a\"b": 1, "a\\n": 2, "t\tx": 3, "a\q": 4 })"), 0);
  ASSERT_EQ(record.member_count, 4);
  struct Case {
    const char* name;
    int32_t index;
  } cases[] = {
      {"a\"b", 0}, {"a\"", 0},   {"a\\\"b", -1}, {"a\\n", 1},      {"a\\", 1},
      {"t\tx", 2}, {"t\\t", -1}, {"a\\q", 3},    {"a\"b\": 1", 0}, {"a\\q\": 4 }", 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(search_index(&record, c.name), c.index);
  }
}

TEST(JsonParse, FailsAndReleasesEverything) {
  const char* cases[] = {
      R"({"a)",                       // text ends inside a key
      R"({"a": 1, : 2 })",            // colon after a value
      R"({: 1})",                     // colon before any key
      R"({"a": )",                    //
      "{\"a\":\t\n\r }",              // only blanks follow the colon
      R"({"a": +1 })",                //
      R"({"a": .5 })",                //
      R"({"a": )",                    // text ends after the colon
      R"({"a": "x)",                  // text ends inside a string
      R"({"a": "x\")",                //   the quote is escaped
      R"({"a": "x\", "b": 1 })",      //   ... and the string runs on into the key
      R"({"a": "x\)",                 //   a backslash last
      R"({"a\": 1})",                 //   ... and in a key
      R"({"a": 1)",                   // number without terminator
      R"({"a"})",                     // key pending at the end
      R"({"a" 1})",                   //
      R"({"a": 1, "b" })",            //
      "{\"a\": \xC3\xA9t\xC3\xA9 }",  // a byte above 127 starts nothing
  };
  for (const char* text : cases) {
    SCOPED_TRACE(text);
    json_parser record;
    EXPECT_EQ(json_parse(&record, text), -1);
    expect_empty(record);
  }
}

TEST(JsonParse, GrowsWhenThePreCountFallsShort) {
  struct Case {
    const char* text;
    int32_t precount;
    std::vector<Member> expected;
  } cases[] = {
      {R"({"a": "x}", "b": 1 })", 1, {{"a", "x}", JSON_STRING}, {"b", "1", JSON_NUMBER}}},
      {R"({"a": "1" "b": "2" "c": "3" "d": "4" "e": "5"})",
       1,
       {{"a", "1", JSON_STRING},
        {"b", "2", JSON_STRING},
        {"c", "3", JSON_STRING},
        {"d", "4", JSON_STRING},
        {"e", "5", JSON_STRING}}},
      {R"({"{": 1, "b": 2 })", 1, {{"{", "1", JSON_NUMBER}, {"b", "2", JSON_NUMBER}}},
      {R"(}"a": 1 })", 0, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(key_counter(c.text), c.precount);
    json_parser record;
    ASSERT_EQ(json_parse(&record, c.text), 0);
    EXPECT_EQ(members_of(record), c.expected);
    expect_inside_copy(record);
  }
}

TEST(JsonParse, PreCountAndExtents) {
  struct Count {
    const char* text;
    int32_t expected;
  } counts[] = {
      {"", 0},
      {"}", 0},
      {"{}", 0},
      {R"({"a": 1, "b": 2 })", 2},
      {R"({"a": "x,y"})", 2},
      {R"({"a": [1, 2], "b": {"c": 1, "d": 2}, "e": 3 })", 3},
      {R"({"a": [1, 2)", 1},
      {R"({"a": {"b": 1)", 1},
      {R"({"a": 1 } , "b": 2)", 1},
  };
  for (const Count& c : counts) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(key_counter(c.text), c.expected);
  }
  struct Extent {
    int32_t (*skip)(const char*);
    const char* text;
    int32_t expected;
  } extents[] = {
      {skip_object, "{}", 1},
      {skip_object, R"({"a": {"b": 1}})", 14},
      {skip_object, R"({"a": "}"})", 7},
      {skip_object, "{{", 2},
      {skip_object, "{", 1},
      {skip_array, "[]", 1},
      {skip_array, "[[1], [2]]", 3},
      {skip_array, "[1", 2},
  };
  for (const Extent& e : extents) {
    SCOPED_TRACE(e.text);
    EXPECT_EQ(e.skip(e.text), e.expected);
  }
}

TEST(JsonParse, StepsReportWhatTheyRead) {
  json_parser record;
  const char text[] = R"("key" 12, t "abc [1] {"x"} f)";
  EXPECT_EQ(parse_key(&record, 0, text), 4);
  EXPECT_EQ(record.key_lengths[0], 3);
  struct Case {
    int32_t offset;
    int32_t result;
    int32_t length;
    int32_t type;
  } cases[] = {
      {6, 3, 2, JSON_NUMBER},  {10, 5, 4, JSON_BOOLEAN}, {17, 4, 3, JSON_ARRAY},
      {21, 6, 5, JSON_OBJECT}, {27, 6, 1, JSON_BOOLEAN},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(text + c.offset);
    EXPECT_EQ(parse_val(&record, 1, text + c.offset), c.result);
    EXPECT_EQ(record.value_starts[1], text + c.offset);
    EXPECT_EQ(record.value_lengths[1], c.length);
    EXPECT_EQ(record.value_types[1], c.type);
  }
  EXPECT_EQ(parse_val(&record, 2, text + 24), -1);  // string not closed
  EXPECT_EQ(parse_key(&record, 2, text + 24), -1);
  EXPECT_EQ(parse_val(&record, 2, "x"), -1);
  EXPECT_EQ(parse_error(&record), -1);
  expect_empty(record);
}

TEST(JsonParse, RecordIsReusableAndMovable) {
  json_parser record;
  ASSERT_EQ(json_parse(&record, R"({"a": 1, "b": "x"})"), 0);
  // Parsing into a filled record releases what it held.
  ASSERT_EQ(json_parse(&record, R"({"c": [1], "d": 2 })"), 0);
  EXPECT_EQ(members_of(record),
            (std::vector<Member>{{"c", "[1]", JSON_ARRAY}, {"d", "2", JSON_NUMBER}}));

  // A text inside the record's own copy is read before the copy goes.
  ASSERT_EQ(json_parse(&record, record.value_starts[0]), 0);
  EXPECT_EQ(members_of(record), (std::vector<Member>{{"d", "2", JSON_NUMBER}}));

  json_parser moved = std::move(record);
  EXPECT_EQ(get_value(&moved, "d"), "2");
  expect_inside_copy(moved);

  clean_json_parser(&moved);
  expect_empty(moved);
  EXPECT_EQ(get_value(&moved, ""), std::nullopt);
  ASSERT_EQ(json_parse(&moved, R"({"e": true, "f": 0 })"), 0);
  EXPECT_EQ(get_boolean(&moved, "e"), 1);
  EXPECT_EQ(json_parse(&moved, R"({"a)"), -1);
  expect_empty(moved);
}

// A record parsed into again keeps its blocks: a record kept per thread
// allocates nothing once it has held its widest body. Every text up to the
// largest request body fits the first block; a longer one keeps its own
// block while the texts after it are as long.
TEST(JsonParse, RecordParsedAgainReusesItsStorage) {
  std::string wide = "{";
  for (int i = 0; i < 40; ++i)
    wide += (i ? ", \"k" : "\"k") + std::to_string(i) + "\": " + std::to_string(i);
  wide += "}";
  const std::string largest_request = R"({"a": ")" + std::string(2030, 'x') + R"("})";
  const std::string longer = R"({"a": ")" + std::string(3000, 'y') + R"("})";
  json_parser record;
  ASSERT_EQ(json_parse(&record, wide.c_str()), 0);
  const char* block = record.json_text.get();
  const int32_t* lengths = record.key_lengths.data();
  for (const char* again : {R"({"b": 1 })", "{}", largest_request.c_str(), wide.c_str()}) {
    SCOPED_TRACE(again);
    ASSERT_EQ(json_parse(&record, again), 0);
    EXPECT_EQ(record.json_text.get(), block);
    EXPECT_EQ(record.key_lengths.data(), lengths);
    EXPECT_STREQ(record.json_text.get(), again);
    expect_inside_copy(record);
  }
  ASSERT_EQ(json_parse(&record, longer.c_str()), 0);
  block = record.json_text.get();
  ASSERT_EQ(json_parse(&record, (longer + " ").c_str()), 0);
  EXPECT_EQ(record.json_text.get(), block);
  EXPECT_EQ(get_value(&record, "a"), std::string(3000, 'y'));
}

TEST(JsonParse, KeepsItsOwnCopyOfTheText) {
  std::string text = R"({"name": "x", "age": 27 })";
  json_parser record;
  ASSERT_EQ(json_parse(&record, text.c_str()), 0);
  text.assign(text.size(), '#');
  EXPECT_EQ(get_value(&record, "name"), "x");
  EXPECT_EQ(get_value(&record, "age"), "27");
}

class JsonLookup : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(json_parse(&record_, R"({"name": "x", "age": 27, "test": true, "tab": [1, 2, 3], )"
                                   R"("obj": {"name": "y", "age": 5}, "nb": 27.8 })"),
              0);
    ASSERT_EQ(record_.member_count, 6);
  }
  void TearDown() override { clean_json_parser(&record_); }
  json_parser record_;
};

TEST_F(JsonLookup, ByNameTakesTheFirstKeyBeginningWithIt) {
  struct Case {
    const char* name;
    int32_t index;
    int32_t type;
    std::optional<std::string> value;
  } cases[] = {
      {"name", 0, JSON_STRING, "x"},
      {"age", 1, JSON_NUMBER, "27"},
      {"a", 1, JSON_NUMBER, "27"},
      {"n", 0, JSON_STRING, "x"},
      {"", 0, JSON_STRING, "x"},
      {"obj", 4, JSON_OBJECT, R"({"name": "y", "age": 5})"},
      {"nb", 5, JSON_NUMBER, "27.8"},
      {"size", -1, -1, std::nullopt},
      {"names", -1, -1, std::nullopt},
      // Compared with the text over the name's length; the key's length plays no part.
      {"nb\": 27.8 }", 5, JSON_NUMBER, "27.8"},
      {"nb\": 27.8 }x", -1, -1, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(search_index(&record_, c.name), c.index);
    EXPECT_EQ(get_pos(&record_, c.name), c.index);
    EXPECT_EQ(get_type(&record_, c.name), c.type);
    EXPECT_EQ(get_value(&record_, c.name), c.value);
  }
}

TEST_F(JsonLookup, TypedLookupsMissOnAnotherType) {
  EXPECT_EQ(get_integer(&record_, "age"), 27);
  EXPECT_EQ(get_integer(&record_, "nb"), 27);
  EXPECT_DOUBLE_EQ(get_number(&record_, "age"), 27.0);
  EXPECT_DOUBLE_EQ(get_number(&record_, "nb"), 27.8);
  // The first key beginning with n is a string, though nb is a number.
  EXPECT_EQ(get_integer(&record_, "n"), -1);
  EXPECT_DOUBLE_EQ(get_number(&record_, "n"), -1.0);
  EXPECT_EQ(get_integer(&record_, "size"), -1);

  EXPECT_EQ(get_boolean(&record_, "test"), 1);
  EXPECT_EQ(get_boolean(&record_, "tab"), 0);
  EXPECT_EQ(get_boolean(&record_, "size"), 0);

  EXPECT_EQ(get_array(&record_, "tab"), "[1, 2, 3]");
  EXPECT_EQ(get_array(&record_, "test"), std::nullopt);
  EXPECT_EQ(get_object(&record_, "tab"), nullptr);
}

TEST_F(JsonLookup, PositionsWalkAllMembers) {
  const char* keys[] = {"name", "age", "test", "tab", "obj", "nb"};
  for (int32_t i = 0; i < record_.member_count; ++i) {
    EXPECT_EQ(key_index(&record_, i), keys[i]);
  }
  EXPECT_EQ(get_index(&record_, 0), "x");
  EXPECT_EQ(get_index(&record_, 4), R"({"name": "y", "age": 5})");
  for (int32_t out : {-1, 6, 1000}) {
    SCOPED_TRACE(out);
    EXPECT_EQ(key_index(&record_, out), std::nullopt);
    EXPECT_EQ(get_index(&record_, out), std::nullopt);
  }
}

TEST_F(JsonLookup, NestedObjectOutlivesItsParent) {
  std::unique_ptr<json_parser> nested = get_object(&record_, "obj");
  ASSERT_NE(nested, nullptr);
  clean_json_parser(&record_);
  EXPECT_EQ(members_of(*nested),
            (std::vector<Member>{{"name", "y", JSON_STRING}, {"age", "5", JSON_NUMBER}}));
  EXPECT_EQ(get_integer(nested.get(), "age"), 5);
}

TEST(JsonLookupSingle, ConversionsOfTheStoredText) {
  struct Case {
    const char* text;
    double number;
    int32_t integer;
  } cases[] = {
      {R"({"a": -1 })", -1.0, -1},
      {R"({"a": 1e3 })", 1000.0, 1},
      {R"({"a": 12abc })", 12.0, 12},
      {R"({"a": - })", 0.0, 0},
      {R"({"a": 0.5 })", 0.5, 0},
      {R"({"a": 27.8 })", 27.8, 27},
      {R"({"a": 2147483647 })", 2147483647.0, 2147483647},
      {R"({"a": -2147483648 })", -2147483648.0, INT32_MIN},
      {R"({"a": 2147483647.5e0 })", 2147483647.5, -1},
      // A value outside the 32-bit range fails rather than wrap.
      {R"({"a": 99999999999 })", 99999999999.0, -1},
      {R"({"a": 4294967298 })", 4294967298.0, -1},
      {R"({"a": -2147483649 })", -2147483649.0, -1},
      {R"({"a": 1e10 })", 1e10, -1},
      {R"({"a": 1e400 })", HUGE_VAL, -1},
      // Its value fits, but read as an integer it would wrap.
      {R"({"a": 99999999999e-5 })", 999999.99999, -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    json_parser record;
    ASSERT_EQ(json_parse(&record, c.text), 0);
    EXPECT_EQ(get_type(&record, "a"), JSON_NUMBER);
    EXPECT_DOUBLE_EQ(get_number(&record, "a"), c.number);
    EXPECT_EQ(get_integer(&record, "a"), c.integer);
  }
}

TEST(JsonLookupSingle, BooleansAndNestedObjects) {
  json_parser record;
  ASSERT_EQ(json_parse(&record, R"({"a": tidy, "b": false, "c": {}, "d": {"b"}, "e": {"f": 1)"), 0);
  EXPECT_EQ(get_boolean(&record, "a"), 1);
  EXPECT_EQ(get_boolean(&record, "b"), 0);
  EXPECT_EQ(get_type(&record, "b"), JSON_BOOLEAN);

  std::unique_ptr<json_parser> empty = get_object(&record, "c");
  ASSERT_NE(empty, nullptr);
  EXPECT_EQ(empty->member_count, 0);
  EXPECT_EQ(get_object(&record, "d"), nullptr);  // a key without a value
  EXPECT_EQ(get_object(&record, "e"), nullptr);  // the nested number has no terminator
}

TEST(JsonLookupSingle, EmptyRecordsMissEverywhere) {
  json_parser parsed;
  ASSERT_EQ(json_parse(&parsed, "{}"), 0);
  json_parser never_parsed;
  for (const json_parser* record : {&parsed, &never_parsed, static_cast<json_parser*>(nullptr)}) {
    EXPECT_EQ(search_index(record, ""), -1);
    EXPECT_EQ(get_value(record, ""), std::nullopt);
    EXPECT_EQ(get_type(record, ""), -1);
    EXPECT_DOUBLE_EQ(get_number(record, ""), -1.0);
    EXPECT_EQ(get_integer(record, ""), -1);
    EXPECT_EQ(get_boolean(record, ""), 0);
    EXPECT_EQ(get_array(record, ""), std::nullopt);
    EXPECT_EQ(get_object(record, ""), nullptr);
    EXPECT_EQ(key_index(record, 0), std::nullopt);
    EXPECT_EQ(get_index(record, 0), std::nullopt);
  }
}

}  // namespace
}  // namespace qm

namespace qm {
namespace {

// A key equal to the name wins over an earlier one that only begins with
// it; with none equal, the first that begins with it, as before. Checked on
// a short record (a pass over the members) and on the same members after
// twenty others, looked up several times so that the key table serves.
TEST(JsonLookupByName, ExactKeyFirstThenPrefix) {
  const std::string members =
      R"("name_color": "red", "name": "dave", "keyboard": 1, "key": "abc", "k\u00e9y": 2, )"
      R"("k\u00e9": 3, "dup": 1, "dup": 2, "": 0, "pre_x": 1, "pre_y": 2, "n\\a": 4)";
  std::string padding;
  for (int i = 0; i < 20; ++i)
    padding += "\"pad" + std::to_string(i) + "\": " + std::to_string(i) + ", ";
  struct Case {
    const char* name;
    int32_t index;  // among the members above; -1 none
  } cases[] = {
      {"name", 1},   {"name_color", 0}, {"name_", 0},     {"key", 3},   {"keyb", 2},
      {"ke", 2},     {"k\xC3\xA9y", 4}, {"k\xC3\xA9", 5}, {"dup", 6},   {"", 8},
      {"pre", 9},    {"pre_y", 10},     {"n\\a", 11},     {"n\\", 11},  {"nam", 0},
      {"names", -1}, {"zzz", -1},       {"k\\u00e9", -1}, {"k\xC3", 4},
  };
  for (const bool padded : {false, true}) {
    const std::string text = "{" + (padded ? padding : "") + members + "}";
    const int32_t offset = padded ? 20 : 0;
    json_parser record;
    ASSERT_EQ(json_parse(&record, text.c_str()), 0);
    for (int round = 0; round < 3; ++round) {
      for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.name) + (padded ? " padded" : ""));
        EXPECT_EQ(search_index(&record, c.name), c.index < 0 ? -1 : c.index + offset);
      }
    }
    EXPECT_EQ(get_value(&record, "name"), "dave");
    EXPECT_EQ(get_integer(&record, "keyboard"), 1);
    EXPECT_EQ(get_value(&record, "key"), "abc");
  }
}

// Every member of a body found by name, in text order and shuffled, and the
// table emptied when the record is parsed into again.
TEST(JsonLookupByName, EveryMemberInAnyOrderAndAfterReuse) {
  for (int32_t count : {1, 23, 24, 25, 100}) {
    std::string text = "{";
    for (int32_t i = 0; i < count; ++i)
      text += (i ? ", \"m" : "\"m") + std::to_string(i) + "\": " + std::to_string(i);
    text += "}";
    json_parser record;
    ASSERT_EQ(json_parse(&record, text.c_str()), 0);
    for (int32_t k = 0; k < count; ++k) {
      const int32_t i = (k * 7 + 3) % count;
      EXPECT_EQ(get_integer(&record, ("m" + std::to_string(i)).c_str()), i) << count;
    }
    ASSERT_EQ(json_parse(&record, R"({"m1x": 5, "m1": 6})"), 0);
    EXPECT_EQ(get_integer(&record, "m1"), 6);
    EXPECT_EQ(get_integer(&record, "m1"), 6);
    EXPECT_EQ(get_integer(&record, "m0"), -1);
  }
}

TEST(JsonLookupSingle, NullIsAValueOfItsOwnType) {
  json_parser record;
  ASSERT_EQ(json_parse(&record, R"({"a":null,"b":1})"), 0);
  EXPECT_EQ(get_type(&record, "a"), JSON_NULL);
  EXPECT_EQ(get_value(&record, "a"), "null");
  EXPECT_EQ(get_integer(&record, "a"), -1);
  EXPECT_EQ(get_number(&record, "a"), -1.0);
  EXPECT_EQ(get_boolean(&record, "a"), 0);
  EXPECT_EQ(get_array(&record, "a"), std::nullopt);
  EXPECT_EQ(get_object(&record, "a"), nullptr);
  EXPECT_EQ(get_integer(&record, "b"), 1);
}

}  // namespace
}  // namespace qm

namespace qm {
namespace {

struct Element {
  int32_t type;
  std::string text;
  bool operator==(const Element&) const = default;
};

std::vector<Element> elements_of(const json_parser* record, const char* name) {
  std::vector<Element> out;
  json_array_cursor cursor;
  if (!open_array(record, name, &cursor)) return out;
  std::string text;
  int32_t type = 0;
  // Bounded: a walk never yields more elements than its text has bytes.
  for (int k = 0; k < 1000 && next_element(&cursor, &text, &type); ++k)
    out.push_back({type, text});
  EXPECT_FALSE(next_element(&cursor, &text, &type)) << "the end stays the end";
  return out;
}

void PrintTo(const Element& e, std::ostream* os) {
  *os << "{" << e.type << " " << e.text << "}";
}

TEST(JsonArrayCursor, WalksEachElementOnce) {
  struct Case {
    const char* array;
    std::vector<Element> expected;
  } cases[] = {
      {"[]", {}},
      {"[ ]", {}},
      {R"([1, "a\"]", true, null, [2, [3]], {"]": 1}, -2.5e3])",
       {{JSON_NUMBER, "1"},
        {JSON_STRING, "a\"]"},
        {JSON_BOOLEAN, "true"},
        {JSON_NULL, "null"},
        {JSON_ARRAY, "[2, [3]]"},
        {JSON_OBJECT, R"({"]": 1})"},
        {JSON_NUMBER, "-2.5e3"}}},
      {"[\n\t1 ,\r\n2\n]", {{JSON_NUMBER, "1"}, {JSON_NUMBER, "2"}}},
      {R"(["Zo\u00eb","\ud83d"])", {{JSON_STRING, "Zo\xC3\xAB"}, {JSON_STRING, R"(\ud83d)"}}},
      // Leniencies of the dialect: extra commas, words known by their first
      // character, cut at the bracket.
      {"[,1,,2,]", {{JSON_NUMBER, "1"}, {JSON_NUMBER, "2"}}},
      {"[tru]", {{JSON_BOOLEAN, "tru"}}},
      // The walk ends where no value starts.
      {"[1, x, 2]", {{JSON_NUMBER, "1"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.array);
    const std::string text = std::string(R"({"pre": [9], "a": )") + c.array + R"(, "b": 1})";
    json_parser record;
    ASSERT_EQ(json_parse(&record, text.c_str()), 0);
    EXPECT_EQ(elements_of(&record, "a"), c.expected);
  }
}

TEST(JsonArrayCursor, ArraysCutByTheEndOfTheText) {
  struct Case {
    const char* text;
    std::vector<Element> expected;
  } cases[] = {
      {R"({"a": [1, 2)", {{JSON_NUMBER, "1"}}},
      {R"({"a": [1, "x)", {{JSON_NUMBER, "1"}}},
      {R"({"a": [1, "x]")", {{JSON_NUMBER, "1"}, {JSON_STRING, "x]"}}},
      {R"({"a": [1, [2])", {{JSON_NUMBER, "1"}, {JSON_ARRAY, "[2]"}}},
      {R"({"a": [1])", {{JSON_NUMBER, "1"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    json_parser record;
    ASSERT_EQ(json_parse(&record, c.text), 0);
    EXPECT_EQ(elements_of(&record, "a"), c.expected);
  }
}

TEST(JsonArrayCursor, OpensArraysOnly) {
  json_parser record;
  ASSERT_EQ(json_parse(&record, R"({"n": 1, "s": "[1]", "o": {"a": [1]}, "z": null})"), 0);
  json_array_cursor cursor;
  std::string text = "kept";
  int32_t type = 7;
  for (const char* name : {"n", "s", "o", "z", "missing"}) {
    EXPECT_FALSE(open_array(&record, name, &cursor)) << name;
    EXPECT_FALSE(next_element(&cursor, &text, &type));
  }
  EXPECT_EQ(text, "kept");
  EXPECT_EQ(type, 7);
  EXPECT_FALSE(open_array(nullptr, "n", &cursor));
  EXPECT_FALSE(open_array(&record, "n", nullptr));
  EXPECT_FALSE(next_element(nullptr, &text, &type));
  // Nested arrays are walked from their element's text.
  ASSERT_EQ(json_parse(&record, R"({"grid": [[1, 2], [3]]})"), 0);
  const std::vector<Element> rows = elements_of(&record, "grid");
  ASSERT_EQ(rows.size(), 2u);
  json_parser row;
  ASSERT_EQ(json_parse(&row, ("{\"r\": " + rows[0].text + "}").c_str()), 0);
  EXPECT_EQ(elements_of(&row, "r"), (std::vector<Element>{{JSON_NUMBER, "1"}, {JSON_NUMBER, "2"}}));
}

// Reading every element is one walk: a long array costs what its text costs.
TEST(JsonArrayCursor, ReadsThousandsOfElementsInOrder) {
  std::string text = R"({"a": [)";
  for (int i = 0; i < 5000; ++i)
    text += (i ? "," : "") + std::to_string(i);
  text += "]}";
  json_parser record;
  ASSERT_EQ(json_parse(&record, text.c_str()), 0);
  json_array_cursor cursor;
  ASSERT_TRUE(open_array(&record, "a", &cursor));
  std::string element;
  int32_t type = 0;
  int n = 0;
  while (n < 6000 && next_element(&cursor, &element, &type)) {
    ASSERT_EQ(element, std::to_string(n));
    ++n;
  }
  EXPECT_EQ(n, 5000);
  clean_json_array_cursor(&cursor);
  EXPECT_EQ(cursor.at, nullptr);
}

}  // namespace
}  // namespace qm
