#pragma once
// A flat parser of the server's JSON dialect: one object level, members kept
// as positions and lengths inside one owned copy of the text. Nested objects
// are parsed only on demand (get_object).
//
// It reads any standard JSON object and the dialect's own texts alike:
// blanks of any kind (or none) around ":" and ","; a value known by its
// first character (12abc a number, tidy a boolean, null of type JSON_NULL);
// a number ending at a blank, ",", "}" or "]"; arrays and objects skipped to
// their own closing bracket, strings inside passed over; the scan going on
// right after each value, a "}" there ending the object (text after it is
// not read); text before the first key passed over. In keys and string
// values \" \\ \/ \n \r \t \b \f stand for their byte, \uXXXX (but
// \u0000) for its code point in UTF-8 and a surrogate pair for one four-byte
// character; a string ends at its first quote not escaped. A backslash
// before anything else, a lone surrogate or a bad hex digit is an ordinary
// byte.
// The record keeps the raw text's positions and lengths; key_index, get_index
// and get_value give keys and strings with their escapes read, and names are
// matched against keys so read. Arrays and objects stay raw text. Lookups by
// name take the first member whose key is the name; when none is, the first
// whose key begins with it, a fallback kept for older peers that relied on it.

#include <atomic>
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
  JSON_NULL = 6,
};

// The lookups' table of a record's keys, built by the lookups themselves
// once a record has been looked into more than once, so that reading every
// member is linear: a hash table of member indices by key. Not part of the
// record's contents: json_parse empties it (its storage kept), and a copy or
// move of the record starts without one. Lookups from several threads on one
// record are safe: one builds it, the others walk the members meanwhile.
// A slot of the table: a member index (-1: free) and its key's hash, so
// that a probe compares key bytes only where the hashes agree.
struct json_key_slot {
  int32_t index;
  uint32_t hash;
};

struct json_key_table {
  // Lookups seen while below 0x40000000, then BUILDING or READY.
  mutable std::atomic<int32_t> state{0};
  mutable std::vector<json_key_slot> slots;
  mutable std::vector<int32_t> escaped;  // members whose keys hold a backslash
  json_key_table() = default;
  json_key_table(const json_key_table& /*other*/) {}
  json_key_table(json_key_table&& /*other*/) noexcept {}
  json_key_table& operator=(const json_key_table& /*other*/) {
    state.store(0, std::memory_order_relaxed);
    return *this;
  }
  json_key_table& operator=(json_key_table&& /*other*/) noexcept {
    state.store(0, std::memory_order_relaxed);
    return *this;
  }
  ~json_key_table() = default;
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
  json_key_table key_table;
};

// 0 when parsed (the record is filled), -1 otherwise (the record is empty).
// One pass over the text. A record parsed into again keeps its blocks and
// reuses them, so a record kept per thread allocates nothing once its arrays
// have grown; the text may lie inside the record's own copy. json_text is
// json_parse's to allocate: its blocks come in sizes json_parse can tell from
// the text they hold, so a record's fields are never filled by hand.
int32_t json_parse(json_parser* record, const char* text);
// The value of the member a lookup by name takes (above): a string's text
// with its escapes read, any other value's stored text.
std::optional<std::string> get_value(const json_parser* record, const char* name);
// Releases what the record holds; the record can be parsed into again.
void clean_json_parser(json_parser* record);

// Typed lookups and positional access. Misses give -1, -1.0, 0 or none.
// The first lookup by name walks the members in order; from the second on,
// a record of many members is looked into through its key table, so looking
// up every member of a body is linear in any order.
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

// Walks one array member's text once, in order: elements are read as member
// values are (known by their first character, strings unescaped, arrays and
// objects raw), blanks and commas between them passed over. The walk ends at
// the array's closing bracket, at an element cut by the end of the text, or
// where no value starts. The cursor points into the record, which must
// outlive it unchanged.
struct json_array_cursor {
  const char* at = nullptr;   // where the next element is looked for
  const char* end = nullptr;  // the closing bracket, or the end of the text
};

// True when the member found by name is an array (the cursor then at its
// first element); false otherwise, the cursor then at its end.
bool open_array(const json_parser* record, const char* name, json_array_cursor* cursor);
// The next element: its text (strings unescaped, arrays and objects raw) and type code; false at
// the end.
bool next_element(json_array_cursor* cursor, std::string* text, int32_t* type);
// Leaves the cursor at its end.
void clean_json_array_cursor(json_array_cursor* cursor);

}  // namespace qm
