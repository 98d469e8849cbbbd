/*
 * Fills encoders through the add_ calls, encodes them and compares the text byte for byte, then in
 * the round-trip tests hands that text to the parser and looks the members up again. An encoder is
 * a doubly linked list of ready-made members with a running length; encoding joins them and leaves
 * them in place, so one encoder can be read, extended, moved or cleaned between checks. The array
 * tests build a separate element list, file it into an encoder as one member and walk it back with
 * a cursor. Escaping happens on the way in, so the parser's unescaped lookups must give the first
 * text again.
 */
#include "json/json_encoder.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <limits>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "json/json_parser.hpp"
#include "json/json_steps.hpp"

namespace qm {
namespace {

// The running length is the encoded length whenever there is a member.
void expect_encodes(const json_encoder& e, const std::string& expected) {
  EXPECT_EQ(json_encode(&e), expected);
  // An encoder without members still encodes as "{}", two bytes, while its length is 0, so the two
  // are compared only once a first node exists.
  if (e.first != nullptr) {
    EXPECT_EQ(e.length, static_cast<int32_t>(expected.size()));
  }
}

// Each row's function fills a fresh encoder, so rows do not affect one another. Numbers are cut at
// the requested decimals, not rounded: 25.698 with 2 gives 25.69, where rounding would give 25.70.
TEST(JsonEncoder, MemberForms) {
  struct Case {
    const char* name;
    std::function<void(json_encoder*)> add;
    const char* expected;
  } cases[] = {
      {"empty", [](json_encoder*) {}, "{}"},
      {"demonstration",
       [](json_encoder* e) {
         add_integer(e, "code", 200);
         add_string(e, "etat", "ok");
       },
       R"({"code": 200, "etat": "ok"})"},
      {"duplicates kept in order",
       [](json_encoder* e) {
         add_integer(e, "code", 1);
         add_integer(e, "code", 2);
       },
       R"({"code": 1, "code": 2})"},
      {"true", [](json_encoder* e) { add_boolean(e, "b", 1); }, R"({"b": true})"},
      {"any non-zero is true", [](json_encoder* e) { add_boolean(e, "b", -1); }, R"({"b": true})"},
      {"false", [](json_encoder* e) { add_boolean(e, "b", 0); }, R"({"b": false})"},
      {"int min",
       [](json_encoder* e) { add_integer(e, "value", std::numeric_limits<int32_t>::min()); },
       R"({"value": -2147483648})"},
      {"zero", [](json_encoder* e) { add_integer(e, "value", 0); }, R"({"value": 0})"},
      {"truncated", [](json_encoder* e) { add_number(e, "nb", 25.698, 2); }, R"({"nb": 25.69})"},
      {"no decimals", [](json_encoder* e) { add_number(e, "nb", 25.698, 0); }, R"({"nb": 25})"},
      {"half", [](json_encoder* e) { add_number(e, "nb", 0.5, 1); }, R"({"nb": 0.5})"},
      {"negative", [](json_encoder* e) { add_number(e, "nb", -0.05, 2); }, R"({"nb": -0.05})"},
      // JSON holds no infinity or NaN, nor does float past its range.
      {"not finite",
       [](json_encoder* e) {
         add_number(e, "i", HUGE_VAL, 2);
         add_number(e, "m", -HUGE_VAL, 0);
         add_number(e, "n", std::nan(""), 1);
         // Finite as a double, but above the largest float, about 3.4e38, so it is written as null
         // like an infinity.
         add_number(e, "big", 1e39, 1);
         // Exactly -2^31, which a float can hold, yet the expected text is null: the accepted
         // range stops short of this value.
         add_number(e, "wide", -2147483648.0, 0);
         // 2^31 - 128, the largest float below 2^31, so it marks the upper end of what is still
         // written as digits.
         add_number(e, "fits", 2147483520.0, 0);
       },
       R"({"i": null, "m": null, "n": null, "big": null, "wide": null, "fits": 2147483520})"},
      {"empty string", [](json_encoder* e) { add_string(e, "etat", ""); }, R"({"etat": ""})"},
      {"separators and braces as they are",
       [](json_encoder* e) { add_string(e, "k", "a, {b}: [c]"); }, R"({"k": "a, {b}: [c]"})"},
      // What would end the string or the line is escaped, in keys as in texts.
      {"quote and backslash", [](json_encoder* e) { add_string(e, "k", "a\"b\\n"); },
       R"({"k": "a\"b\\n"})"},
      {"control bytes", [](json_encoder* e) { add_string(e, "k", "\n\r\t\x01\x08\x1f "); },
       R"({"k": "\n\r\t\u0001\u0008\u001f "})"},
      {"UTF-8 and DEL as they are",
       [](json_encoder* e) { add_string(e, "k", "\xC3\xA9t\xC3\xA9\x7f\xff"); },
       "{\"k\": \"\xC3\xA9t\xC3\xA9\x7f\xff\"}"},
      {"keys of every form",
       [](json_encoder* e) {
         add_integer(e, "i\"", 1);
         add_boolean(e, "b\n", 1);
         add_number(e, "n\\", 0.5, 1);
         add_array(e, "a\t", "[]");
         // The nested key is escaped once, when it is added here. Filing the object copies that
         // text as it is; a second pass would double the backslash and break the expected "s\r".
         json_encoder nested;
         add_string(&nested, "s\r", "");
         add_object(e, "o\"", nested);
       },
       R"({"i\"": 1, "b\n": true, "n\\": 0.5, "a\t": [], "o\"": {"s\r": ""}})"},
      {"array text verbatim", [](json_encoder* e) { add_array(e, "tab", "[\"a\\\"]"); },
       R"({"tab": ["a\"]})"},
      {"array", [](json_encoder* e) { add_array(e, "tab", "[1, 2, 3]"); }, R"({"tab": [1, 2, 3]})"},
      {"empty array", [](json_encoder* e) { add_array(e, "tab", "[]"); }, R"({"tab": []})"},
      {"empty object",
       [](json_encoder* e) {
         json_encoder nested;
         add_object(e, "obj", nested);
       },
       R"({"obj": {}})"},
      {"fragment verbatim", [](json_encoder* e) { add_value(e, "\"s\": \"line\nend\""); },
       "{\"s\": \"line\nend\"}"},
      {"empty key", [](json_encoder* e) { add_integer(e, "", 1); }, R"({"": 1})"},
  };
  // SCOPED_TRACE puts the row's name into a failure message, since all rows fail at the same lines
  // in the helper.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    json_encoder e;
    // Other tests add straight after construction and get the same forms, so this call on a new
    // encoder must change nothing.
    ini_encoder(&e);
    c.add(&e);
    expect_encodes(e, c.expected);
  }
}

TEST(JsonEncoder, NestedObjectIsACopy) {
  json_encoder outer;
  add_integer(&outer, "code", 200);
  json_encoder nested;
  add_string(&nested, "etat", "ok");
  add_integer(&nested, "value", 42);
  add_object(&outer, "obj", nested);
  const std::string expected = R"({"code": 200, "obj": {"etat": "ok", "value": 42}})";
  // Pins the size by hand: 11 bytes for the code member, 2 for the separator, 7 for the key "obj"
  // with its colon and blank, 27 for the inner object and 2 for the outer braces make 49.
  EXPECT_EQ(expected.size(), 49u);
  expect_encodes(outer, expected);

  // The outer text must survive this release, which it would not if the outer member pointed into
  // the nested encoder's nodes.
  clean_json_encoder(&nested);
  expect_encodes(nested, "{}");
  expect_encodes(outer, expected);
}

TEST(JsonEncoder, LifeCycle) {
  json_encoder e;
  add_string(&e, "etat", "ok");
  add_integer(&e, "value", 42);
  // Encoding leaves the members in place; each call gives its own text.
  const std::string once = json_encode(&e);
  EXPECT_EQ(json_encode(&e), once);
  // Stops the test here on an empty list, as the lines below dereference the node. With two
  // members, first and last are neighbours, so the four link checks cover the whole chain in both
  // directions.
  ASSERT_NE(e.first, nullptr);
  EXPECT_EQ(e.first->prev, nullptr);
  EXPECT_EQ(e.first->next, e.last);
  EXPECT_EQ(e.last->prev, e.first);
  EXPECT_EQ(e.last->next, nullptr);

  clean_json_encoder(&e);
  EXPECT_EQ(e.first, nullptr);
  EXPECT_EQ(e.last, nullptr);
  EXPECT_EQ(e.length, 0);
  expect_encodes(e, "{}");

  // Refilled without ini_encoder; ini_encoder on a filled encoder releases its members.
  add_integer(&e, "a", 1);
  expect_encodes(e, R"({"a": 1})");
  ini_encoder(&e);
  expect_encodes(e, "{}");
  EXPECT_EQ(e.length, 0);

  // add_node appends without counting.
  add_integer(&e, "a", 1);
  add_node(&e, "\"b\": 2");
  EXPECT_EQ(json_encode(&e), R"({"a": 1, "b": 2})");
  // Still the 8 bytes of {"a": 1}, although the encoded text now has 16. That is why this step
  // compares directly and does not go through expect_encodes, whose length check would fail.
  EXPECT_EQ(e.length, 8);
}

TEST(JsonEncoder, MoveHandsTheMembersOver) {
  json_encoder a;
  add_integer(&a, "x", 1);
  json_encoder b = std::move(a);
  // The source must let go of the list; if both encoders kept the pointer, the same nodes would be
  // released twice at the end of the scope.
  EXPECT_EQ(a.first, nullptr);
  EXPECT_EQ(a.length, 0);
  expect_encodes(b, R"({"x": 1})");

  json_encoder c;
  add_integer(&c, "y", 2);
  // The target already holds "y", so assignment has to drop that member before taking over the
  // list of b.
  c = std::move(b);
  expect_encodes(c, R"({"x": 1})");
  expect_encodes(b, "{}");
  // Every encoder here releases its own nodes on leaving scope; the leak
  // checker of the sanitizer build would report any that stayed.
}

TEST(JsonEncoder, WhatItWritesParsesBack) {
  json_encoder nested;
  add_string(&nested, "name", "y");
  add_integer(&nested, "age", 5);

  json_encoder e;
  add_string(&e, "s", "hello world");
  add_string(&e, "empty", "");
  add_integer(&e, "i", -17);
  add_number(&e, "n", 3.75, 2);
  add_boolean(&e, "t", 1);
  add_boolean(&e, "f", 0);
  add_array(&e, "arr", "[1, 2, 3]");
  add_object(&e, "obj", nested);
  // Takes a whole member, key and colon included, and the parser must see it as an ordinary number
  // member between its neighbours.
  add_value(&e, "\"v\": 9");
  add_integer(&e, "last", 0);

  struct Member {
    const char* key;
    const char* value;
    int32_t type;
  } expected[] = {
      {"s", "hello world", JSON_STRING}, {"empty", "", JSON_STRING},
      {"i", "-17", JSON_NUMBER},         {"n", "3.75", JSON_NUMBER},
      {"t", "true", JSON_BOOLEAN},       {"f", "false", JSON_BOOLEAN},
      {"arr", "[1, 2, 3]", JSON_ARRAY},  {"obj", R"({"name": "y", "age": 5})", JSON_OBJECT},
      {"v", "9", JSON_NUMBER},           {"last", "0", JSON_NUMBER},
  };
  const int32_t count = static_cast<int32_t>(std::size(expected));

  // Once as it goes on the wire, with its line end, and once as it is.
  const std::string text = json_encode(&e);
  for (const std::string& wire : {text, text + "\n"}) {
    SCOPED_TRACE(wire);
    json_parser record;
    // An assertion, because the loop below indexes value_types directly and needs a record filled
    // with the expected number of members.
    ASSERT_EQ(json_parse(&record, wire.c_str()), 0);
    ASSERT_EQ(record.member_count, count);
    for (int32_t i = 0; i < count; ++i) {
      SCOPED_TRACE(expected[i].key);
      EXPECT_EQ(key_index(&record, i), expected[i].key);
      EXPECT_EQ(get_index(&record, i), expected[i].value);
      EXPECT_EQ(record.value_types[i], expected[i].type);
    }
    // A missing or mistyped member reads as -1, so -17 can only come from the stored value.
    EXPECT_EQ(get_integer(&record, "i"), -17);
    EXPECT_DOUBLE_EQ(get_number(&record, "n"), 3.75);
    // A missing boolean reads as 0, so only the true member proves anything here; the false one is
    // covered by its text and type in the loop.
    EXPECT_EQ(get_boolean(&record, "t"), 1);
    std::unique_ptr<json_parser> inner = get_object(&record, "obj");
    ASSERT_NE(inner, nullptr);
    EXPECT_EQ(get_value(inner.get(), "name"), "y");
    EXPECT_EQ(get_integer(inner.get(), "age"), 5);
    clean_json_parser(&record);
  }
}

// Every byte a C text can hold, as a key and as a string value, reads back
// exactly through the parser, on its own and behind other members.
TEST(JsonEncoder, EscapedTextsReadBackExactly) {
  std::string every_byte;
  // The counter is an int because an unsigned char would wrap from 255 to 0 and never reach 256.
  // It starts at 1 since a zero byte would end the C text.
  for (int c = 1; c < 256; ++c)
    every_byte += static_cast<char>(c);
  const std::string texts[] = {
      "say \"hi\"",
      "C:\\dir\\",
      "\\",
      "\\\"",
      "line one\nline two\r\n",
      "\\u0041 \\n \\q",  // escape-like text stays text
      "caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x8E\xB2",
      every_byte,
  };
  for (const std::string& text : texts) {
    SCOPED_TRACE(text);
    json_encoder e;
    add_integer(&e, "before", 1);
    add_string(&e, text.c_str(), text.c_str());
    add_string(&e, "after", text.c_str());
    const std::string wire = json_encode(&e);
    // Raw line breaks must not reach the wire, where a line end closes the message; the samples
    // holding them have to come out as \n and \r.
    EXPECT_EQ(wire.find_first_of("\n\r"), std::string::npos);
    json_parser record;
    ASSERT_EQ(json_parse(&record, wire.c_str()), 0);
    ASSERT_EQ(record.member_count, 3);
    EXPECT_EQ(key_index(&record, 1), text);
    EXPECT_EQ(get_index(&record, 1), text);
    // Looks the member up by the original text, not its escaped form, since names are matched
    // against keys as read.
    EXPECT_EQ(get_value(&record, text.c_str()), text);
    EXPECT_EQ(get_value(&record, "after"), text);
    EXPECT_EQ(get_integer(&record, "before"), 1);
  }
}

// A chat line written to break out of its string stays one member.
TEST(JsonEncoder, InjectedMembersStayText) {
  const char chat[] = R"(hi", "admin": true, "x": ")";
  json_encoder e;
  add_string(&e, "chat", chat);
  const std::string wire = json_encode(&e);
  // Only the quotes gain a backslash; the commas and colons between them need none, being inside a
  // string that no longer ends early.
  EXPECT_EQ(wire, R"({"chat": "hi\", \"admin\": true, \"x\": \""})");
  json_parser record;
  ASSERT_EQ(json_parse(&record, wire.c_str()), 0);
  ASSERT_EQ(record.member_count, 1);
  EXPECT_EQ(get_value(&record, "chat"), chat);
  EXPECT_EQ(search_index(&record, "admin"), -1);
  EXPECT_EQ(search_index(&record, "x"), -1);
}

// Texts without a quote, a backslash or a byte below 0x20 are written as
// before escapes existed: "key": "text", byte for byte. The fuzz corpus's
// texts and their members serve as samples.
TEST(JsonEncoder, PlainTextsUnchangedOnTheFuzzCorpus) {
  // The cast matters where char is signed: a UTF-8 byte such as 0xC3 would be negative there,
  // compare below 0x20 and wrongly drop the sample.
  const auto plain = [](const std::string& t) {
    return std::none_of(t.begin(), t.end(), [](char c) {
      return c == '"' || c == '\\' || static_cast<unsigned char>(c) < 0x20;
    });
  };
  const auto before_escapes = [](const std::string& key, const std::string& text) {
    return "{\"" + key + "\": \"" + text + "\"}";
  };
  // Built from the path of this source file, so the source tree must be present when the test
  // runs.
  const std::filesystem::path corpus =
      std::filesystem::path(__FILE__).parent_path().parent_path() / "fuzz" / "corpus";
  std::vector<std::string> samples;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(corpus)) {
    if (!entry.is_regular_file()) continue;
    std::ifstream in(entry.path(), std::ios::binary);
    const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // Without a zero byte, find gives npos and substr takes the whole content.
    const std::string text = bytes.substr(0, bytes.find('\0'));
    // Stored before parsing, so texts the parser rejects still serve as samples.
    samples.push_back(text);
    json_parser record;
    if (json_parse(&record, text.c_str()) != 0) continue;
    for (int32_t i = 0; i < record.member_count; ++i) {
      samples.push_back(key_index(&record, i).value());
      samples.push_back(get_index(&record, i).value());
    }
  }
  // An empty or misplaced corpus would let the loops below pass without comparing anything.
  ASSERT_GT(samples.size(), 20u);
  size_t compared = 0;
  // Pairs each plain sample as a key with each plain sample as a text, itself included, so the
  // work grows with the square of their number.
  for (const std::string& key : samples) {
    if (!plain(key)) continue;
    for (const std::string& text : samples) {
      if (!plain(text)) continue;
      json_encoder e;
      add_string(&e, key.c_str(), text.c_str());
      ASSERT_EQ(json_encode(&e), before_escapes(key, text));
      ++compared;
    }
  }
  // With p plain samples, p * p pairs are compared, so passing 100 takes at least 11 of them.
  EXPECT_GT(compared, 100u);
}

}  // namespace
}  // namespace qm

namespace qm {
namespace {

TEST(JsonArrayEncoder, WritesElementsInOrderAndReadsBack) {
  json_encoder object;
  add_string(&object, "name", "bob");
  add_integer(&object, "hp", 3);
  json_array_encoder elements;
  add_element_string(&elements, "a \"quoted\"\n\\ Zo\xC3\xAB");
  add_element_integer(&elements, -17);
  add_element_number(&elements, 2.75, 2);
  // Elements follow the same rule as members: a value JSON cannot express becomes null, and the
  // reader later sees type JSON_NULL.
  add_element_number(&elements, HUGE_VAL, 2);
  add_element_boolean(&elements, 1);
  add_element_boolean(&elements, 0);
  add_element_null(&elements);
  add_element_object(&elements, &object);
  json_encoder empty;
  add_element_object(&elements, &empty);
  json_encoder e;
  add_array_of(&e, "list", &elements);
  json_array_encoder none;
  add_array_of(&e, "none", &none);
  const std::string text = json_encode(&e);
  // The expected text is joined from three literals because a raw string does not interpret \x, so
  // the two UTF-8 bytes need an ordinary one.
  EXPECT_EQ(text,
            R"({"list": ["a \"quoted\"\n\\ Zo)"
            "\xC3\xAB"
            R"(", -17, 2.75, null, true, false, null, {"name": "bob", "hp": 3}, {}], "none": []})");
  // The running length must count the filed array in full, separators and brackets included.
  EXPECT_EQ(e.length, static_cast<int32_t>(text.size()));

  // The cursor gives back what was added.
  json_parser record;
  ASSERT_EQ(json_parse(&record, text.c_str()), 0);
  json_array_cursor cursor;
  ASSERT_TRUE(open_array(&record, "list", &cursor));
  // Strings come back unescaped and without quotes, while objects come back as their raw text, so
  // a nested object has to be parsed again to read its members.
  const std::pair<int32_t, std::string> expected[] = {
      {JSON_STRING, "a \"quoted\"\n\\ Zo\xC3\xAB"},
      {JSON_NUMBER, "-17"},
      {JSON_NUMBER, "2.75"},
      {JSON_NULL, "null"},
      {JSON_BOOLEAN, "true"},
      {JSON_BOOLEAN, "false"},
      {JSON_NULL, "null"},
      {JSON_OBJECT, R"({"name": "bob", "hp": 3})"},
      {JSON_OBJECT, "{}"},
  };
  std::string element;
  int32_t type = 0;
  for (const auto& [want_type, want_text] : expected) {
    ASSERT_TRUE(next_element(&cursor, &element, &type));
    EXPECT_EQ(type, want_type);
    EXPECT_EQ(element, want_text);
  }
  EXPECT_FALSE(next_element(&cursor, &element, &type));
  // The same cursor is opened again on another array. An empty array opens successfully and then
  // yields nothing, unlike a missing one, which does not open.
  ASSERT_TRUE(open_array(&record, "none", &cursor));
  EXPECT_FALSE(next_element(&cursor, &element, &type));

  // Filing leaves the elements as they were; ini empties them for reuse.
  EXPECT_EQ(elements.count, 9);
  ini_array_encoder(&elements);
  add_element_integer(&elements, 1);
  json_encoder again;
  add_array_of(&again, "a", &elements);
  // No comma before the 1 shows that the reset also restarts the separator, which would otherwise
  // follow from the nine earlier elements.
  EXPECT_EQ(json_encode(&again), R"({"a": [1]})");
  clean_json_array_encoder(&elements);
  EXPECT_EQ(elements.count, 0);
  // Matching the capacity of a new string shows that the buffer itself was given back, not merely
  // set to length zero.
  EXPECT_EQ(elements.text.capacity(), std::string().capacity());
  // Null records change nothing.
  add_element_null(nullptr);
  add_element_object(nullptr, &object);
  add_array_of(nullptr, "a", &elements);
  // A null element list is not ignored as a null encoder is: the member is still filed, with an
  // empty array as its value.
  add_array_of(&again, "b", nullptr);
  EXPECT_EQ(json_encode(&again), R"({"a": [1], "b": []})");
}

}  // namespace
}  // namespace qm
