// The parser and encoder against the frozen reference copy of themselves
// (tests/json_reference.hpp): same results, same stored positions, same
// lookups and same encoded bytes, on the fuzz corpus with prefixes of every
// seed, and on the number forms where from_chars and strtod could part.

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "tests/json_bodies.hpp"
#include "tests/json_differential.hpp"

namespace qm {
namespace {

std::filesystem::path corpus_root() {
  return std::filesystem::path(__FILE__).parent_path().parent_path() / "fuzz" / "corpus";
}

std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// Every seed as the parser's fuzz target reads it (the text up to the first
// zero byte, a name after it), a request's body after its first line, and
// prefixes of each: all of them for short seeds, a spread for long ones.
TEST(JsonDifferential, CorpusAndItsPrefixesReadAndEncodeAsBefore) {
  size_t seeds = 0;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(corpus_root())) {
    if (!entry.is_regular_file()) continue;
    const std::string bytes = read_file(entry.path());
    std::string text = bytes.substr(0, bytes.find('\0'));
    std::vector<std::string> names;
    if (text.size() < bytes.size()) names.push_back(bytes.substr(text.size() + 1));
    if (entry.path().parent_path().filename() == "request") {
      text = text.substr(std::min(text.size(), text.find('\n') + 1));
    }
    ++seeds;
    const size_t stride = std::max<size_t>(1, text.size() / 128);
    for (size_t length = text.size() + 1; length-- > 0;) {
      if (length != text.size() && length % stride != 0) continue;
      const std::string prefix = text.substr(0, length);
      ASSERT_EQ(test::json_difference(prefix.c_str(), names), "")
          << entry.path().filename() << " prefix " << length << ": " << prefix;
    }
  }
  EXPECT_GT(seeds, 20u);
}

TEST(JsonDifferential, BenchmarkBodiesAndTheirPrefixesReadAsBefore) {
  for (const std::string_view body : test::BODIES) {
    for (size_t length = body.size() + 1; length-- > 0;) {
      if (length != body.size() && length % 7 != 0) continue;
      const std::string prefix(body.substr(0, length));
      ASSERT_EQ(test::json_difference(prefix.c_str(), {"key", "field_68", "name"}), "") << prefix;
    }
  }
}

TEST(JsonDifferential, NumberFormsConvertAsBefore) {
  const char* numbers[] = {
      "0",
      "-0",
      "12",
      "-1",
      "27.8",
      "1e3",
      "1E-3",
      "1.e5",
      "-.5",
      "00012",
      "1e",
      "1e+",
      "-",
      "--1",
      "-+1",
      "12abc",
      "0x1p3",
      "-0x10",
      "0X1A",
      "1e400",
      "-1e400",
      "1e-400",
      "4.9e-324",
      "2.2250738585072011e-308",
      "-inf",
      "-nan",
      "-nan(1)",
      "-infinity",
      "1_000",
      "4294967298",
      "-2147483649",
      "9223372036854775807",
      "9223372036854775808",
      "-9223372036854775809",
      "123456789012345678901234567890.5",
      "0.1000000000000000055511151231257827021181583404541015625",
  };
  for (const char* n : numbers) {
    SCOPED_TRACE(n);
    const std::string text = std::string("{\"a\": ") + n + " }";
    EXPECT_EQ(test::json_difference(text.c_str(), {"a"}), "");
  }
}

// The \u forms read as UTF-8 now, beside those read as before, in keys,
// strings, nested objects and arrays.
TEST(JsonDifferential, UnicodeEscapesDifferOnlyAsListed) {
  const char* texts[] = {
      R"({"Zo\u00eb": "Zo\u00eb", "b": 1 })",
      R"({"\u20ac\u0041": "\ud83d\ude00", "\u0041": "\ud83d", "c": "\ude00\u0000"})",
      R"({"k": "\\u00e9\u00", "n": {"\u00e9": "\u00e9"}, "a": ["\u00e9"], "z": "\uD83D\uDE00x"})",
      R"({"\u00e9\u00e8": 1, "\u00e9": 2, "\u00": 3 })",
  };
  for (const char* text : texts) {
    SCOPED_TRACE(text);
    EXPECT_EQ(test::json_difference(text, {"Zo", "Zo\xC3", "\xC3\xA9", "\xE2\x82\xAC", "n"}), "");
  }
}

// Texts past the smallest block, in and out of the record's own copy.
TEST(JsonDifferential, LongTextsReadAsBefore) {
  for (size_t length : {2030u, 2047u, 2048u, 2049u, 5000u}) {
    SCOPED_TRACE(length);
    std::string text = "{\"a\": \"" + std::string(length, 'x') + "\", \"b\": {\"c\": \"";
    text += std::string(length / 2, 'y') + "\"}, \"d\": 1 }";
    EXPECT_EQ(test::json_difference(text.c_str(), {"b"}), "");
  }
}

}  // namespace
}  // namespace qm
