#pragma once
// A flat parser of the server's JSON dialect: one object level, members kept
// as positions and lengths inside one owned copy of the text. Nested objects
// are parsed only on demand (get_object).
//
// The dialect, which peers rely on byte for byte: no null, values recognised
// by their first character, arrays closed by their first "]", and the two
// characters after every non-string value passed over unread, so members are
// separated by ", ". In keys and string values \" \\ \/ \n \r \t \b \f stand
// for their byte, \uXXXX (but \u0000) for its code point in UTF-8 and a
// surrogate pair for one four-byte character; a string ends at its first
// quote not escaped. A backslash before anything else, a lone surrogate or a
// bad hex digit is an ordinary byte.
// The record keeps the raw text's positions and lengths; key_index, get_index
// and get_value give keys and strings with their escapes read, and names are
// matched against keys so read. Arrays and objects stay raw text. Lookups by
// name take the first member whose key begins with the name.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace qm {

enum : int32_t {
  JSON_STRING = 1,
  JSON_NUMBER = 2,
  JSON_BOOLEAN = 3,
  JSON_ARRAY = 4,
  JSON_OBJECT = 5,
};

struct json_parser {
  // Heap block so that the positions below survive a move of the record.
  std::unique_ptr<char[]> json_text;
  int32_t member_count = 0;
  std::vector<const char*> key_starts;
  std::vector<const char*> value_starts;
  std::vector<int32_t> key_lengths;
  std::vector<int32_t> value_lengths;
  std::vector<int32_t> value_types;
};

// 0 when parsed (the record is filled), -1 otherwise (the record is empty).
// One pass over the text. A record parsed into again keeps its blocks and
// reuses them, so a record kept per thread allocates nothing once its arrays
// have grown; the text may lie inside the record's own copy. json_text is
// json_parse's to allocate: its blocks come in sizes json_parse can tell from
// the text they hold, so a record's fields are never filled by hand.
int32_t json_parse(json_parser* record, const char* text);
// The value of the first member whose key begins with name: a string's text
// with its escapes read, any other value's stored text.
std::optional<std::string> get_value(const json_parser* record, const char* name);
// Releases what the record holds; the record can be parsed into again.
void clean_json_parser(json_parser* record);

// Typed lookups and positional access. Misses give -1, -1.0, 0 or none.
// A lookup by name walks the members in order: a member whose key's first
// byte differs costs one comparison, so looking up every member of a body is
// still quadratic in its member count.
int32_t search_index(const json_parser* record, const char* name);
int32_t get_pos(const json_parser* record, const char* name);
std::optional<std::string> key_index(const json_parser* record, int32_t index);
std::optional<std::string> get_index(const json_parser* record, int32_t index);
int32_t get_type(const json_parser* record, const char* name);
double get_number(const json_parser* record, const char* name);
// -1 as well when the number's value lies outside the 32-bit range.
int32_t get_integer(const json_parser* record, const char* name);
int32_t get_boolean(const json_parser* record, const char* name);
std::optional<std::string> get_array(const json_parser* record, const char* name);
std::unique_ptr<json_parser> get_object(const json_parser* record, const char* name);

}  // namespace qm
