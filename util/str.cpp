/*
 * Turns numbers into decimal text and strips runs of one character from the ends of strings.
 * Integer digits are produced lowest first and then reversed; the float routine uses that integer
 * routine twice, once on each side of the point. The trimming functions measure the runs first and
 * copy the surviving range once, into a new string.
 */
#include "util/str.hpp"

#include <cmath>
#include <cstring>

namespace qm {

void reverse(char* text, int32_t length) {
  for (int32_t i = 0, j = length - 1; i < j; ++i, --j) {
    const char c = text[i];
    text[i] = text[j];
    text[j] = c;
  }
}

int32_t intToStr(int32_t value, char* buffer, int32_t min_digits) {
  if (value < 0) value = 0;
  int32_t count = 0;
  while (value != 0) {
    buffer[count++] = static_cast<char>('0' + value % 10);
    value /= 10;
  }
  // Zero leaves the loop above with no digits, so its "0" comes from this padding. 42 with a
  // minimum of 4 builds "2400", reversed to "0042".
  while (count < min_digits)
    buffer[count++] = '0';
  reverse(buffer, count);
  buffer[count] = '\0';
  return count;
}

void ftoa(float value, char* buffer, int32_t decimals) {
  // NaN fails every ordered comparison, so it would slip past the range check below into an
  // undefined integer cast.
  if (std::isnan(value)) {
    std::strcpy(buffer, "nan");
    return;
  }
  if (decimals < 0) decimals = 0;
  if (decimals > 9) decimals = 9;

  int32_t pos = 0;
  if (value < 0) {
    buffer[pos++] = '-';
    value = -value;
  }
  // The integer part must fit a 32-bit integer; infinity lands here too.
  if (value >= 2147483648.0F) {
    std::strcpy(buffer + pos, "inf");
    return;
  }
  const int32_t integer_part = static_cast<int32_t>(value);
  pos += intToStr(integer_part, buffer + pos, 1);
  if (decimals == 0) return;

  // Overwrites the terminator left by the integer part; the next intToStr call writes a new one.
  buffer[pos++] = '.';
  const float fraction = value - static_cast<float>(integer_part);
  // Exactly the doubles pow(10, decimals) gives, without its cost.
  static constexpr double kPowersOfTen[] = {1e0, 1e1, 1e2, 1e3, 1e4, 1e5, 1e6, 1e7, 1e8, 1e9};
  const float scaled = static_cast<float>(kPowersOfTen[decimals] * static_cast<double>(fraction));
  // Padding keeps the zeros after the point: 2.0625 with 3 decimals scales to 62.5, is cut to 62
  // and written as "062".
  intToStr(static_cast<int32_t>(scaled), buffer + pos, decimals);
}

namespace {

// Length of the text once its trailing run of c is dropped.
size_t kept_length(const char* text, size_t length, char c) {
  while (length > 0 && text[length - 1] == c)
    --length;
  return length;
}

size_t leading_run(const char* text, size_t length, char c) {
  size_t skip = 0;
  while (skip < length && text[skip] == c)
    ++skip;
  return skip;
}

}  // namespace

std::string ltrim(const char* text, char c) {
  const size_t length = std::strlen(text);
  const size_t skip = leading_run(text, length, c);
  return std::string(text + skip, length - skip);
}

std::string rtrim(const char* text, char c) {
  return std::string(text, kept_length(text, std::strlen(text), c));
}

std::string mtrim(const char* text, char c) {
  const size_t length = kept_length(text, std::strlen(text), c);
  // Searching only the kept length matters when the text is all c: both values are then 0, and the
  // subtraction cannot wrap.
  const size_t skip = leading_run(text, length, c);
  return std::string(text + skip, length - skip);
}

std::string trim(const char* text) {
  return mtrim(text, ' ');
}

}  // namespace qm
