#include "json/json_parser.hpp"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <utility>

namespace qm {

namespace {

// Gives the five member arrays room for entry index, doubling so that a
// pre-count that fell short costs no allocation per member.
bool room_for(json_parser* record, int32_t index) {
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

bool is_hex(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

int hex_value(char c) {
  return c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10;
}

// The length of the escape at p (a backslash), its byte in *byte; 0 when p
// starts no escape, the backslash then being an ordinary byte. \u0000 is no
// escape: a text ends at its first zero byte. Nothing past a zero byte is read.
int32_t read_escape(const char* p, char* byte) {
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
int32_t find_string_end(const char* p) {
  for (int32_t k = 0;; ++k) {
    const char c = p[k];
    if (c == '"') return k;
    if (c == '\0') return -1;
    if (c == '\\' && (p[k + 1] == '"' || p[k + 1] == '\\')) ++k;
  }
}

// A key's or string value's text with its escapes read; raw is its stored text.
std::string unescaped(const char* raw, int32_t length) {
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
int32_t bracketed_length(const char* v, int32_t closing) {
  return v[closing] == '\0' ? closing : closing + 1;
}

bool store_value(json_parser* record, int32_t index, const char* start, int32_t length,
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
bool key_matches(const char* key, int32_t key_length, const char* name) {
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

bool in_range(const json_parser* record, int32_t index) {
  return record != nullptr && index >= 0 && index < record->member_count;
}

std::string stored_value(const json_parser* record, int32_t index) {
  return std::string(record->value_starts[index], record->value_lengths[index]);
}

// What a caller reads of a value: a string's text with its escapes read,
// every other value as it stands.
std::string value_text(const json_parser* record, int32_t index) {
  if (record->value_types[index] != JSON_STRING) return stored_value(record, index);
  return unescaped(record->value_starts[index], record->value_lengths[index]);
}

// Index of the first matching member when it has the wanted type, else -1.
int32_t find_typed(const json_parser* record, const char* name, int32_t type) {
  const int32_t index = search_index(record, name);
  if (index < 0 || record->value_types[index] != type) return -1;
  return index;
}

}  // namespace

int32_t key_counter(const char* text) {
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
      const char* end = p + (c == '{' ? skip_object(p) : skip_array(p));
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

int32_t skip_object(const char* p) {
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

int32_t skip_array(const char* p) {
  if (p == nullptr || p[0] == '\0') return 0;
  for (int32_t k = 1;; ++k) {
    if (p[k] == ']' || p[k] == '\0') return k;
  }
}

int32_t parse_key(json_parser* record, int32_t index, const char* q) {
  if (record == nullptr || q == nullptr || q[0] == '\0') return -1;
  const int32_t length = find_string_end(q + 1);
  if (length < 0 || !room_for(record, index)) return -1;
  record->key_starts[index] = q + 1;
  record->key_lengths[index] = length;
  return length + 1;
}

int32_t parse_val(json_parser* record, int32_t index, const char* v) {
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
    const int32_t length = bracketed_length(v, c == '[' ? skip_array(v) : skip_object(v));
    if (!store_value(record, index, v, length, c == '[' ? JSON_ARRAY : JSON_OBJECT)) return -1;
    return length + 1;
  }
  return -1;
}

int32_t parse_error(json_parser* record) {
  clean_json_parser(record);
  return -1;
}

void clean_json_parser(json_parser* record) {
  if (record == nullptr) return;
  // Move-assigning empty members frees their blocks.
  *record = json_parser{};
}

namespace {

// json_parse into an empty record.
int32_t fill(json_parser* record, const char* text) {
  if (text == nullptr) return -1;
  const size_t size = std::strlen(text);
  // Offsets and lengths are 32-bit.
  if (size >= static_cast<size_t>(std::numeric_limits<int32_t>::max())) return -1;
  const int32_t end = static_cast<int32_t>(size);

  const int32_t precount = key_counter(text);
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
      const int32_t result = parse_key(record, index, t + pos);
      if (result < 0) return parse_error(record);
      key_pending = true;
      pos = step(pos, result + 1);
    } else if (t[pos] == ':') {
      if (!key_pending) return parse_error(record);
      int32_t v = pos + 1;
      while (t[v] == ' ')
        ++v;
      const int32_t result = parse_val(record, index, t + v);
      if (result < 0) return parse_error(record);
      ++index;
      key_pending = false;
      pos = step(v, result + 1);
    } else {
      ++pos;
    }
  }
  if (key_pending) return parse_error(record);
  record->member_count = index;
  return 0;
}

}  // namespace

int32_t json_parse(json_parser* record, const char* text) {
  if (record == nullptr) return -1;
  // Filled aside, so that a text lying in the record's own copy is read
  // before that copy is released.
  json_parser filled;
  const int32_t result = fill(&filled, text);
  *record = std::move(filled);
  return result;
}

std::optional<std::string> get_value(const json_parser* record, const char* name) {
  const int32_t index = search_index(record, name);
  if (index < 0) return std::nullopt;
  return value_text(record, index);
}

int32_t search_index(const json_parser* record, const char* name) {
  if (record == nullptr || name == nullptr) return -1;
  for (int32_t i = 0; i < record->member_count; ++i) {
    if (key_matches(record->key_starts[i], record->key_lengths[i], name)) return i;
  }
  return -1;
}

int32_t get_pos(const json_parser* record, const char* name) {
  return search_index(record, name);
}

std::optional<std::string> key_index(const json_parser* record, int32_t index) {
  if (!in_range(record, index)) return std::nullopt;
  return unescaped(record->key_starts[index], record->key_lengths[index]);
}

std::optional<std::string> get_index(const json_parser* record, int32_t index) {
  if (!in_range(record, index)) return std::nullopt;
  return value_text(record, index);
}

int32_t get_type(const json_parser* record, const char* name) {
  const int32_t index = search_index(record, name);
  return index < 0 ? -1 : record->value_types[index];
}

double get_number(const json_parser* record, const char* name) {
  const int32_t index = find_typed(record, name, JSON_NUMBER);
  if (index < 0) return -1.0;
  return std::strtod(stored_value(record, index).c_str(), nullptr);
}

int32_t get_integer(const json_parser* record, const char* name) {
  const int32_t index = find_typed(record, name, JSON_NUMBER);
  if (index < 0) return -1;
  // The low 32 bits of the wide result.
  return static_cast<int32_t>(std::strtol(stored_value(record, index).c_str(), nullptr, 10));
}

int32_t get_boolean(const json_parser* record, const char* name) {
  const int32_t index = find_typed(record, name, JSON_BOOLEAN);
  return index >= 0 && record->value_starts[index][0] == 't' ? 1 : 0;
}

std::optional<std::string> get_array(const json_parser* record, const char* name) {
  const int32_t index = find_typed(record, name, JSON_ARRAY);
  if (index < 0) return std::nullopt;
  return stored_value(record, index);
}

std::unique_ptr<json_parser> get_object(const json_parser* record, const char* name) {
  const int32_t index = find_typed(record, name, JSON_OBJECT);
  if (index < 0) return nullptr;
  auto nested = std::make_unique<json_parser>();
  if (json_parse(nested.get(), stored_value(record, index).c_str()) != 0) return nullptr;
  return nested;
}

}  // namespace qm
