#pragma once
// Decimal text of numbers in caller-supplied buffers, and trimming of a
// repeated character.

#include <cstdint>
#include <string>

namespace qm {

// Reverses the first length characters in place; the one at length is untouched.
void reverse(char* text, int32_t length);

// Writes value with at least min_digits digits (zeros in front) and a
// terminator; returns the count written before the terminator. 0 with a
// minimum of 0 writes "". The buffer holds max(digits, min_digits) + 1 bytes.
// A negative value has no text of its own within that buffer size, so it is
// written as 0 would be: min_digits zeros ("" for a minimum of 0).
int32_t intToStr(int32_t value, char* buffer, int32_t min_digits);

// Writes value in single precision with exactly decimals digits after the
// point, truncated, never rounded; no point for 0 decimals. Needs at most 22
// bytes. Outside the limits it writes, within the same 22 bytes:
//   NaN -> "nan"; infinities -> "inf" / "-inf";
//   magnitude 2^31 or more -> "inf" / "-inf" as well, since the integer part
//   does not fit (the text is never a wrong number);
//   decimals below 0 -> treated as 0; above 9 -> treated as 9.
void ftoa(float value, char* buffer, int32_t decimals);

std::string ltrim(const char* text, char c);
std::string rtrim(const char* text, char c);
std::string mtrim(const char* text, char c);
// Removes leading and trailing blanks (code 32) only.
std::string trim(const char* text);

}  // namespace qm
