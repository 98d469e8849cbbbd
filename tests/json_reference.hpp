#pragma once
// A frozen copy of the JSON dialect parser and encoder as they were before
// their speed work (escapes included), kept as the reference that the
// differential test and the fuzz target compare the library against: every
// result, stored position and encoded byte must stay the same. Only the
// namespace differs; do not change its behaviour.

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "json/json_encoder.hpp"
#include "json/json_parser.hpp"
#include "util/str.hpp"

namespace qm::reference {

// Declared first: the helpers below call them, and calls are qualified so
// that argument-dependent lookup never picks the library's own.
int32_t key_counter(const char* text);
int32_t skip_object(const char* p);
int32_t skip_array(const char* p);
int32_t parse_key(json_parser* record, int32_t index, const char* q);
int32_t parse_val(json_parser* record, int32_t index, const char* v);
int32_t parse_error(json_parser* record);
void clean_json_parser(json_parser* record);
int32_t json_parse(json_parser* record, const char* text);
int32_t search_index(const json_parser* record, const char* name);
std::string json_encode(const json_encoder* e);
void clean_json_encoder(json_encoder* e);

// The copy's file-local helpers, visible as in their source file.
namespace detail {}
using namespace detail;

// Parser.

namespace detail {

// Gives the five member arrays room for entry index, doubling so that a
// pre-count that fell short costs no allocation per member.
inline bool room_for(json_parser* record, int32_t index) {
  if (index < 0) return false;
  const size_t need = static_cast<size_t>(index) + 1;
  if (record->key_starts.size() >= need && record->value_starts.size() >= need &&
      record->key_lengths.size() >= need && record->value_lengths.size() >= need &&
      record->value_types.size() >= need) {
    return true;
  }
  const size_t grown = std::max(need, 2 * record->key_starts.size());
  record->key_starts.resize(grown);
  record->value_starts.resize(grown);
  record->key_lengths.resize(grown);
  record->value_lengths.resize(grown);
  record->value_types.resize(grown);
  return true;
}

inline bool is_hex(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

inline int hex_value(char c) {
  return c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10;
}

// The length of the escape at p (a backslash), its byte in *byte; 0 when p
// starts no escape, the backslash then being an ordinary byte. \u0000 is no
// escape: a text ends at its first zero byte. Nothing past a zero byte is read.
inline int32_t read_escape(const char* p, char* byte) {
  switch (p[1]) {
    case '"':
    case '\\':
    case '/':
      *byte = p[1];
      return 2;
    case 'n':
      *byte = '\n';
      return 2;
    case 'r':
      *byte = '\r';
      return 2;
    case 't':
      *byte = '\t';
      return 2;
    case 'b':
      *byte = '\b';
      return 2;
    case 'f':
      *byte = '\f';
      return 2;
    case 'u': {
      if (p[2] != '0' || p[3] != '0' || !is_hex(p[4]) || !is_hex(p[5])) return 0;
      const int value = hex_value(p[4]) * 16 + hex_value(p[5]);
      if (value == 0) return 0;
      *byte = static_cast<char>(value);
      return 6;
    }
    default:
      return 0;
  }
}

// Offset of the quote that ends the string whose first byte is at p, the
// first one not escaped; -1 when the text ends first.
inline int32_t find_string_end(const char* p) {
  for (int32_t k = 0;; ++k) {
    const char c = p[k];
    if (c == '"') return k;
    if (c == '\0') return -1;
    if (c == '\\' && (p[k + 1] == '"' || p[k + 1] == '\\')) ++k;
  }
}

// A key's or string value's text with its escapes read; raw is its stored text.
inline std::string unescaped(const char* raw, int32_t length) {
  const char* end = raw + length;
  const char* slash = static_cast<const char*>(std::memchr(raw, '\\', length));
  if (slash == nullptr) return std::string(raw, end);
  std::string out;
  out.reserve(static_cast<size_t>(length));
  while (slash != nullptr) {
    out.append(raw, slash);
    char byte = '\\';
    const int32_t n = read_escape(slash, &byte);
    out += byte;
    raw = slash + (n == 0 ? 1 : n);
    slash = static_cast<const char*>(std::memchr(raw, '\\', end - raw));
  }
  out.append(raw, end);
  return out;
}

// The length of the bracketed value at v; one that is never closed runs to
// the end of the text, and the terminator is not part of it.
inline int32_t bracketed_length(const char* v, int32_t closing) {
  return v[closing] == '\0' ? closing : closing + 1;
}

inline bool store_value(json_parser* record, int32_t index, const char* start, int32_t length,
                        int32_t type) {
  if (!room_for(record, index)) return false;
  record->value_starts[index] = start;
  record->value_lengths[index] = length;
  record->value_types[index] = type;
  return true;
}

// The name's characters against the key's read with its escapes, over the
// name's length; past the key the text is compared as it stands. The end of
// the text mismatches, so nothing past it is read.
inline bool key_matches(const char* key, int32_t key_length, const char* name) {
  const char* key_end = key + key_length;
  for (; *name != '\0'; ++name) {
    char c = *key;
    int32_t step = 1;
    if (c == '\\' && key < key_end) {
      step = read_escape(key, &c);
      if (step == 0) step = 1;
    }
    if (c != *name) return false;
    key += step;
  }
  return true;
}

inline bool in_range(const json_parser* record, int32_t index) {
  return record != nullptr && index >= 0 && index < record->member_count;
}

inline std::string stored_value(const json_parser* record, int32_t index) {
  return std::string(record->value_starts[index], record->value_lengths[index]);
}

// What a caller reads of a value: a string's text with its escapes read,
// every other value as it stands.
inline std::string value_text(const json_parser* record, int32_t index) {
  if (record->value_types[index] != JSON_STRING) return stored_value(record, index);
  return unescaped(record->value_starts[index], record->value_lengths[index]);
}

// Index of the first matching member when it has the wanted type, else -1.
inline int32_t find_typed(const json_parser* record, const char* name, int32_t type) {
  const int32_t index = reference::search_index(record, name);
  if (index < 0 || record->value_types[index] != type) return -1;
  return index;
}

}  // namespace detail

inline int32_t key_counter(const char* text) {
  if (text == nullptr || text[0] == '\0' || text[0] == '}') return 0;
  int32_t count = 0;
  bool key_expected = true;
  const char* p = text;
  for (;;) {
    const char c = *p;
    if (c == '"') {
      if (key_expected) {
        ++count;
        key_expected = false;
      }
      ++p;
    } else if ((c == '{' || c == '[') && !key_expected) {
      const char* end = p + (c == '{' ? reference::skip_object(p) : reference::skip_array(p));
      if (*end == '\0') break;
      p = end + 1;
    } else {
      if (c == ',') key_expected = true;
      ++p;
    }
    if (*p == '\0' || *p == '}') break;
  }
  return count;
}

inline int32_t skip_object(const char* p) {
  if (p == nullptr || p[0] == '\0') return 0;
  // A depth count walks the same path as skipping each nested object whole,
  // without a stack frame per level.
  int32_t depth = 1;
  for (int32_t k = 1;; ++k) {
    const char c = p[k];
    if (c == '\0') return k;
    if (c == '{') {
      ++depth;
    } else if (c == '}' && --depth == 0) {
      return k;
    }
  }
}

inline int32_t skip_array(const char* p) {
  if (p == nullptr || p[0] == '\0') return 0;
  for (int32_t k = 1;; ++k) {
    if (p[k] == ']' || p[k] == '\0') return k;
  }
}

inline int32_t parse_key(json_parser* record, int32_t index, const char* q) {
  if (record == nullptr || q == nullptr || q[0] == '\0') return -1;
  const int32_t length = find_string_end(q + 1);
  if (length < 0 || !room_for(record, index)) return -1;
  record->key_starts[index] = q + 1;
  record->key_lengths[index] = length;
  return length + 1;
}

inline int32_t parse_val(json_parser* record, int32_t index, const char* v) {
  if (record == nullptr || v == nullptr) return -1;
  const char c = v[0];
  if (c == '"') {
    const int32_t length = find_string_end(v + 1);
    if (length < 0 || !store_value(record, index, v + 1, length, JSON_STRING)) return -1;
    return length + 1;
  }
  if (c == '-' || (c >= '0' && c <= '9')) {
    int32_t length = 1;
    while (v[length] != ' ' && v[length] != ',' && v[length] != '}') {
      if (v[length] == '\0') return -1;
      ++length;
    }
    if (!store_value(record, index, v, length, JSON_NUMBER)) return -1;
    return length + 1;
  }
  if (c == 't' || c == 'f') {
    const int32_t word = c == 't' ? 4 : 5;
    int32_t length = 1;
    while (length < word && v[length] != '\0')
      ++length;
    if (!store_value(record, index, v, length, JSON_BOOLEAN)) return -1;
    return word + 1;
  }
  if (c == '[' || c == '{') {
    const int32_t length =
        bracketed_length(v, c == '[' ? reference::skip_array(v) : reference::skip_object(v));
    if (!store_value(record, index, v, length, c == '[' ? JSON_ARRAY : JSON_OBJECT)) return -1;
    return length + 1;
  }
  return -1;
}

inline int32_t parse_error(json_parser* record) {
  reference::clean_json_parser(record);
  return -1;
}

inline void clean_json_parser(json_parser* record) {
  if (record == nullptr) return;
  // Move-assigning empty members frees their blocks.
  *record = json_parser{};
}

namespace detail {

// json_parse into an empty record.
inline int32_t fill(json_parser* record, const char* text) {
  if (text == nullptr) return -1;
  const size_t size = std::strlen(text);
  // Offsets and lengths are 32-bit.
  if (size >= static_cast<size_t>(std::numeric_limits<int32_t>::max())) return -1;
  const int32_t end = static_cast<int32_t>(size);

  const int32_t precount = reference::key_counter(text);
  record->json_text = std::make_unique_for_overwrite<char[]>(size + 1);
  std::memcpy(record->json_text.get(), text, size + 1);
  const char* t = record->json_text.get();
  if (precount > 0) room_for(record, precount - 1);

  // A step that lands past the end of the text lands on its end.
  auto step = [end](int32_t from, int32_t by) {
    const int64_t next = static_cast<int64_t>(from) + by;
    return next > end ? end : static_cast<int32_t>(next);
  };

  int32_t pos = 0;
  int32_t index = 0;
  bool key_pending = false;
  while (pos < end && t[pos] != '}') {
    if (t[pos] == '"') {
      const int32_t result = reference::parse_key(record, index, t + pos);
      if (result < 0) return reference::parse_error(record);
      key_pending = true;
      pos = step(pos, result + 1);
    } else if (t[pos] == ':') {
      if (!key_pending) return reference::parse_error(record);
      int32_t v = pos + 1;
      while (t[v] == ' ')
        ++v;
      const int32_t result = reference::parse_val(record, index, t + v);
      if (result < 0) return reference::parse_error(record);
      ++index;
      key_pending = false;
      pos = step(v, result + 1);
    } else {
      ++pos;
    }
  }
  if (key_pending) return reference::parse_error(record);
  record->member_count = index;
  return 0;
}

}  // namespace detail

inline int32_t json_parse(json_parser* record, const char* text) {
  if (record == nullptr) return -1;
  // Filled aside, so that a text lying in the record's own copy is read
  // before that copy is released.
  json_parser filled;
  const int32_t result = fill(&filled, text);
  *record = std::move(filled);
  return result;
}

inline std::optional<std::string> get_value(const json_parser* record, const char* name) {
  const int32_t index = reference::search_index(record, name);
  if (index < 0) return std::nullopt;
  return value_text(record, index);
}

inline int32_t search_index(const json_parser* record, const char* name) {
  if (record == nullptr || name == nullptr) return -1;
  for (int32_t i = 0; i < record->member_count; ++i) {
    if (key_matches(record->key_starts[i], record->key_lengths[i], name)) return i;
  }
  return -1;
}

inline int32_t get_pos(const json_parser* record, const char* name) {
  return reference::search_index(record, name);
}

inline std::optional<std::string> key_index(const json_parser* record, int32_t index) {
  if (!in_range(record, index)) return std::nullopt;
  return unescaped(record->key_starts[index], record->key_lengths[index]);
}

inline std::optional<std::string> get_index(const json_parser* record, int32_t index) {
  if (!in_range(record, index)) return std::nullopt;
  return value_text(record, index);
}

inline int32_t get_type(const json_parser* record, const char* name) {
  const int32_t index = reference::search_index(record, name);
  return index < 0 ? -1 : record->value_types[index];
}

inline double get_number(const json_parser* record, const char* name) {
  const int32_t index = find_typed(record, name, JSON_NUMBER);
  if (index < 0) return -1.0;
  return std::strtod(stored_value(record, index).c_str(), nullptr);
}

inline int32_t get_integer(const json_parser* record, const char* name) {
  const int32_t index = find_typed(record, name, JSON_NUMBER);
  if (index < 0) return -1;
  // The low 32 bits of the 64-bit result (a long has 32 bits on Windows).
  return static_cast<int32_t>(std::strtoll(stored_value(record, index).c_str(), nullptr, 10));
}

inline int32_t get_boolean(const json_parser* record, const char* name) {
  const int32_t index = find_typed(record, name, JSON_BOOLEAN);
  return index >= 0 && record->value_starts[index][0] == 't' ? 1 : 0;
}

inline std::optional<std::string> get_array(const json_parser* record, const char* name) {
  const int32_t index = find_typed(record, name, JSON_ARRAY);
  if (index < 0) return std::nullopt;
  return stored_value(record, index);
}

inline std::unique_ptr<json_parser> get_object(const json_parser* record, const char* name) {
  const int32_t index = find_typed(record, name, JSON_OBJECT);
  if (index < 0) return nullptr;
  auto nested = std::make_unique<json_parser>();
  if (reference::json_parse(nested.get(), stored_value(record, index).c_str()) != 0) return nullptr;
  return nested;
}

// Encoder.

namespace detail {

inline std::string_view text_of(const char* text) {
  return text == nullptr ? "" : text;
}

inline void append_node(json_encoder* e, std::string fragment) {
  auto* node = new encoder_node{e->last, nullptr, std::move(fragment)};
  if (e->first == nullptr) {
    e->first = node;
  } else {
    e->last->next = node;
  }
  e->last = node;
}

// The running length stays a 32-bit count; past its range it stops growing
// rather than overflow (the encoded text itself is unaffected).
inline void count_fragment(json_encoder* e, size_t fragment_length) {
  const int64_t grown = static_cast<int64_t>(e->length) + static_cast<int64_t>(fragment_length) + 2;
  const int64_t top = std::numeric_limits<int32_t>::max();
  e->length = static_cast<int32_t>(grown > top ? top : grown);
}

inline void add_fragment(json_encoder* e, std::string fragment) {
  if (e == nullptr) return;
  count_fragment(e, fragment.size());
  append_node(e, std::move(fragment));
}

// Appends text with what would end the string or break the line-per-message
// framing escaped; every other byte, UTF-8 included, goes as it is.
inline void append_escaped(std::string* out, std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  size_t plain = 0;
  for (size_t k = 0; k < text.size(); ++k) {
    const auto c = static_cast<unsigned char>(text[k]);
    if (c >= 0x20 && c != '"' && c != '\\') continue;
    out->append(text, plain, k - plain);
    plain = k + 1;
    switch (c) {
      case '"':
        *out += "\\\"";
        break;
      case '\\':
        *out += "\\\\";
        break;
      case '\n':
        *out += "\\n";
        break;
      case '\r':
        *out += "\\r";
        break;
      case '\t':
        *out += "\\t";
        break;
      default:
        *out += "\\u00";
        *out += kHex[c >> 4];
        *out += kHex[c & 0xF];
    }
  }
  out->append(text, plain, text.size() - plain);
}

// "key": value, the key escaped, the value as given (quoted and escaped by
// the caller where it must be).
inline std::string member(const char* key, std::string_view value) {
  const std::string_view k = text_of(key);
  std::string fragment;
  fragment.reserve(k.size() + value.size() + 4);
  fragment += '"';
  append_escaped(&fragment, k);
  fragment += "\": ";
  fragment += value;
  return fragment;
}

}  // namespace detail

inline void ini_encoder(json_encoder* e) {
  reference::clean_json_encoder(e);
}

inline void add_string(json_encoder* e, const char* key, const char* text) {
  const std::string_view t = text_of(text);
  std::string quoted;
  quoted.reserve(t.size() + 2);
  quoted += '"';
  append_escaped(&quoted, t);
  quoted += '"';
  add_fragment(e, member(key, quoted));
}

inline void add_number(json_encoder* e, const char* key, double value, int32_t decimals) {
  char number[24];
  ftoa(static_cast<float>(value), number, decimals);
  add_fragment(e, member(key, number));
}

inline void add_integer(json_encoder* e, const char* key, int32_t value) {
  char number[12];
  const auto written = std::to_chars(number, number + sizeof number, value);
  add_fragment(e, member(key, std::string_view(number, written.ptr - number)));
}

inline void add_boolean(json_encoder* e, const char* key, int32_t flag) {
  add_fragment(e, member(key, flag != 0 ? "true" : "false"));
}

inline void add_array(json_encoder* e, const char* key, const char* array_text) {
  add_fragment(e, member(key, text_of(array_text)));
}

inline void add_object(json_encoder* e, const char* key, const json_encoder& nested) {
  add_fragment(e, member(key, reference::json_encode(&nested)));
}

inline void add_value(json_encoder* e, const char* fragment) {
  add_fragment(e, std::string(text_of(fragment)));
}

inline void add_node(json_encoder* e, const char* fragment) {
  if (e == nullptr) return;
  append_node(e, std::string(text_of(fragment)));
}

inline std::string json_encode(const json_encoder* e) {
  std::string text;
  text.reserve(e == nullptr || e->length < 0 ? 2 : static_cast<size_t>(e->length) + 2);
  text += '{';
  if (e != nullptr) {
    for (const encoder_node* node = e->first; node != nullptr; node = node->next) {
      if (node != e->first) text += ", ";
      text += node->text;
    }
  }
  text += '}';
  return text;
}

inline void clean_json_encoder(json_encoder* e) {
  if (e == nullptr) return;
  encoder_node* node = e->first;
  while (node != nullptr) {
    encoder_node* next = node->next;
    delete node;
    node = next;
  }
  e->first = nullptr;
  e->last = nullptr;
  e->length = 0;
}

}  // namespace qm::reference
