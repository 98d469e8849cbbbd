/*
 * Pins down the exact text that the string helpers give for ordinary and extreme input. Tables
 * pair arguments with expected text, and a loop runs each row in a fresh buffer under a trace
 * naming it, so a failure points to its row and the later rows still run. The number helpers write
 * into a caller's buffer, so their rows also fix how much room a caller must provide. The trim
 * helpers return their result, which is checked by value.
 */
#include "util/str.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <string>

namespace qm {
namespace {

TEST(Reverse, ReversesOnlyTheGivenPrefix) {
  struct Case {
    const char* text;
    int32_t length;
    const char* expected;
  } cases[] = {
      {"abc", 3, "cba"}, {"abcd", 2, "bacd"}, {"abcd", 4, "dcba"}, {"ab", 1, "ab"}, {"ab", 0, "ab"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.text) + " / " + std::to_string(c.length));
    // A writable copy, since reversal happens in place and a literal may not be modified. The
    // longest text needs 5 bytes with its terminator.
    char buffer[8];
    std::strcpy(buffer, c.text);
    reverse(buffer, c.length);
    EXPECT_STREQ(buffer, c.expected);
  }
}

TEST(IntToStr, WritesDigitsWithMinimumWidth) {
  struct Case {
    int32_t value;
    int32_t min_digits;
    const char* expected;
  } cases[] = {
      {0, 0, ""},
      {0, 1, "0"},
      {0, 3, "000"},
      {7, 3, "007"},
      {1234, 2, "1234"},
      {2147483647, 0, "2147483647"},
      {5, 12, "000000000005"},
      // Negative values are written as zero would be.
      {-5, 0, ""},
      {-5, 2, "00"},
      {std::numeric_limits<int32_t>::min(), 1, "0"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.value) + " min " + std::to_string(c.min_digits));
    // The widest row takes 12 digits and a terminator at index 12, so the check at count + 1 reads
    // index 13, still inside the array.
    char buffer[16];
    std::memset(buffer, '#', sizeof buffer);
    const int32_t count = intToStr(c.value, buffer, c.min_digits);
    EXPECT_STREQ(buffer, c.expected);
    EXPECT_EQ(count, static_cast<int32_t>(std::strlen(c.expected)));
    // Nothing is written past the terminator.
    EXPECT_EQ(buffer[count + 1], '#');
  }
}

// Digits are cut, not rounded: 25.698 at two decimals gives 25.69. A small negative keeps its sign
// even when every digit shown is zero, while negative zero has none.
TEST(Ftoa, TruncatesInSinglePrecision) {
  struct Case {
    float value;
    int32_t decimals;
    const char* expected;
  } cases[] = {
      {25.698f, 2, "25.69"},
      {2.3f, 1, "2.2"},  // held as 2.2999999523...
      {9.99f, 1, "9.9"},
      {3.75f, 2, "3.75"},
      {7.0f, 0, "7"},
      {123.456f, 0, "123"},
      {0.0f, 0, "0"},
      {0.0f, 2, "0.00"},
      {0.5f, 2, "0.50"},
      {0.05f, 2, "0.05"},
      {100.0f, 2, "100.00"},
      {42.0f, 3, "42.000"},
      {-25.698f, 2, "-25.69"},
      {-0.5f, 2, "-0.50"},
      {-0.001f, 2, "-0.00"},
      {-0.0f, 1, "0.0"},
      {0.999999940f, 9, "0.999999936"},  // the scaled fraction is rounded to float
      {-2147483520.0f, 9, "-2147483520.000000000"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.expected);
    char buffer[24];
    ftoa(c.value, buffer, c.decimals);
    EXPECT_STREQ(buffer, c.expected);
  }
}

// 2147483648 is 2^31, the first float too large for an int32_t, and already counts as infinite.
// Decimals are clamped to 0 through 9, so -3 gives "1" and 40 gives nine places.
TEST(Ftoa, OutOfLimitsGivesDefinedShortText) {
  const float inf = std::numeric_limits<float>::infinity();
  struct Case {
    float value;
    int32_t decimals;
    const char* expected;
  } cases[] = {
      {std::nanf(""), 2, "nan"}, {-std::nanf(""), 2, "nan"}, {inf, 2, "inf"},
      {-inf, 2, "-inf"},         {2147483648.0f, 2, "inf"},  {-3e38f, 9, "-inf"},
      {1.5f, -3, "1"},           {1.5f, 40, "1.500000000"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.expected);
    char buffer[24];
    std::memset(buffer, '#', sizeof buffer);
    ftoa(c.value, buffer, c.decimals);
    EXPECT_STREQ(buffer, c.expected);
    // 22 bytes is the longest result: a sign, 10 digits, the point, 9 decimals and the terminator.
    EXPECT_LE(std::strlen(buffer) + 1, 22u);
  }
}

// Matching is case-sensitive and stops at the first other character, so an inner run stays.
// Trimming '\0' must leave the text unchanged.
TEST(Trim, RemovesRunsOfOneCharacter) {
  struct Case {
    const char* text;
    char c;
    const char* left;
    const char* right;
    const char* both;
  } cases[] = {
      {"xxabcxx", 'x', "abcxx", "xxabc", "abc"},
      {"abc", 'x', "abc", "abc", "abc"},
      {"x", 'x', "", "", ""},
      {"xxxx", 'x', "", "", ""},
      {"", 'x', "", "", ""},
      {"", '\0', "", "", ""},
      {"axa", 'x', "axa", "axa", "axa"},
      {"abc", '\0', "abc", "abc", "abc"},
      {"XxaX", 'X', "xaX", "Xxa", "xa"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string("'") + c.text + "' / " + c.c);
    EXPECT_EQ(ltrim(c.text, c.c), c.left);
    EXPECT_EQ(rtrim(c.text, c.c), c.right);
    EXPECT_EQ(mtrim(c.text, c.c), c.both);
  }
}

TEST(Trim, TrimRemovesBlanksOnly) {
  EXPECT_EQ(trim("  a b  "), "a b");
  EXPECT_EQ(trim("\tab "), "\tab");
  EXPECT_EQ(trim("ab\n"), "ab\n");
  EXPECT_EQ(trim("   "), "");
  EXPECT_EQ(trim(""), "");
}

// Writes to each side in turn: storage shared in either direction would show up in the other's
// text.
TEST(Trim, ResultIsAnIndependentCopy) {
  char text[] = "abc";
  std::string copy = trim(text);
  copy[0] = 'z';
  EXPECT_STREQ(text, "abc");
  text[1] = 'q';
  EXPECT_EQ(copy, "zbc");
}

}  // namespace
}  // namespace qm
