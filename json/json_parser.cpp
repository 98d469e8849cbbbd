#include "json/json_parser.hpp"

#include <algorithm>
#include <bit>
#include <charconv>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <string_view>
#include <system_error>
#include <utility>

#include "json/json_steps.hpp"

namespace qm {

namespace {

// A text block is a power of two of at least this many bytes, so that a
// lower bound of its size follows from any text it holds: a record parsed
// into again reuses its block, and every request body fits the smallest.
// After the text's terminator come eight zero bytes, so that the scan can
// read strings a word at a time without leaving the block.
constexpr size_t MIN_TEXT_BLOCK = 2048;
constexpr size_t TEXT_SLACK = 8;

size_t text_block_for(size_t text_size) {
  return std::max(MIN_TEXT_BLOCK, std::bit_ceil(text_size + 1 + TEXT_SLACK));
}

// Bytes that end a run the scan, a string or a number passes over.
struct byte_set {
  bool in[256] = {};
  constexpr explicit byte_set(std::string_view bytes) {
    for (const char c : bytes)
      in[static_cast<unsigned char>(c)] = true;
  }
  bool operator()(char c) const { return in[static_cast<unsigned char>(c)]; }
};
constexpr byte_set SCAN_STOPS(std::string_view("\":}\0", 4));
constexpr byte_set STRING_STOPS(std::string_view("\"\\\0", 3));
constexpr byte_set NUMBER_STOPS(std::string_view(" \t\r\n,}]\0", 8));
constexpr byte_set OBJECT_STOPS(std::string_view("\"{}\0", 4));

bool is_blank(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

// The first backslash of the n bytes at p: keys, names and values are most
// often a few bytes, where a plain loop beats the library call.
const char* find_backslash(const char* p, size_t n) {
  if (n > 16) return static_cast<const char*>(std::memchr(p, '\\', n));
  for (size_t k = 0; k < n; ++k) {
    if (p[k] == '\\') return p + k;
  }
  return nullptr;
}

bool same_bytes(const char* a, const char* b, size_t n) {
  if (n > 16) return std::memcmp(a, b, n) == 0;
  for (size_t k = 0; k < n; ++k) {
    if (a[k] != b[k]) return false;
  }
  return true;
}

// Entries the five member arrays all have.
size_t room_of(const json_parser* record) {
  return std::min({record->key_starts.size(), record->value_starts.size(),
                   record->key_lengths.size(), record->value_lengths.size(),
                   record->value_types.size()});
}

// Grows the five arrays together to at least need entries, doubling so that
// a growing scan costs no allocation per member.
void grow(json_parser* record, size_t need) {
  const size_t grown = std::max(need, 2 * room_of(record));
  record->key_starts.resize(grown);
  record->value_starts.resize(grown);
  record->key_lengths.resize(grown);
  record->value_lengths.resize(grown);
  record->value_types.resize(grown);
}

bool room_for(json_parser* record, int32_t index) {
  if (index < 0) return false;
  const size_t need = static_cast<size_t>(index) + 1;
  if (room_of(record) < need) grow(record, need);
  return true;
}

bool is_hex(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

int hex_value(char c) {
  return c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10;
}

int32_t hex4(const char* p) {
  // Short-circuits at the first byte that is no hex digit, a zero byte included.
  if (!is_hex(p[0]) || !is_hex(p[1]) || !is_hex(p[2]) || !is_hex(p[3])) return -1;
  return hex_value(p[0]) << 12 | hex_value(p[1]) << 8 | hex_value(p[2]) << 4 | hex_value(p[3]);
}

// The UTF-8 bytes of code point cp into out; their count.
int32_t utf8_of(int32_t cp, char* out) {
  if (cp < 0x80) {
    out[0] = static_cast<char>(cp);
    return 1;
  }
  if (cp < 0x800) {
    out[0] = static_cast<char>(0xC0 | cp >> 6);
    out[1] = static_cast<char>(0x80 | (cp & 0x3F));
    return 2;
  }
  if (cp < 0x10000) {
    out[0] = static_cast<char>(0xE0 | cp >> 12);
    out[1] = static_cast<char>(0x80 | (cp >> 6 & 0x3F));
    out[2] = static_cast<char>(0x80 | (cp & 0x3F));
    return 3;
  }
  out[0] = static_cast<char>(0xF0 | cp >> 18);
  out[1] = static_cast<char>(0x80 | (cp >> 12 & 0x3F));
  out[2] = static_cast<char>(0x80 | (cp >> 6 & 0x3F));
  out[3] = static_cast<char>(0x80 | (cp & 0x3F));
  return 4;
}

// What an escape stands for: up to four bytes (a code point in UTF-8).
struct escape_read {
  char bytes[4]{};
  int32_t count = 0;
};

// The length of the escape at p (a backslash), what it stands for in *read;
// 0 when p starts no escape, the backslash then being an ordinary byte.
// \uXXXX is its code point in UTF-8, a surrogate pair one four-byte
// character; a lone surrogate, a bad hex digit and \u0000 (a text ends at its
// first zero byte) are no escape. Nothing past a zero byte is read.
int32_t read_escape(const char* p, escape_read* read) {
  read->count = 1;
  switch (p[1]) {
    case '"':
    case '\\':
    case '/':
      read->bytes[0] = p[1];
      return 2;
    case 'n':
      read->bytes[0] = '\n';
      return 2;
    case 'r':
      read->bytes[0] = '\r';
      return 2;
    case 't':
      read->bytes[0] = '\t';
      return 2;
    case 'b':
      read->bytes[0] = '\b';
      return 2;
    case 'f':
      read->bytes[0] = '\f';
      return 2;
    case 'u': {
      const int32_t cp = hex4(p + 2);
      if (cp <= 0 || (cp >= 0xDC00 && cp <= 0xDFFF)) return 0;
      if (cp < 0xD800 || cp > 0xDBFF) {
        read->count = utf8_of(cp, read->bytes);
        return 6;
      }
      if (p[6] != '\\' || p[7] != 'u') return 0;
      const int32_t low = hex4(p + 8);
      if (low < 0xDC00 || low > 0xDFFF) return 0;
      read->count = utf8_of(0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00), read->bytes);
      return 12;
    }
    default:
      return 0;
  }
}

// Offset of the first double quote, backslash or zero byte at p, a word at
// a time: the lowest byte flagged by the usual word tests is exact. Only in
// a text block, whose slack keeps the last word read inside it.
int32_t next_string_stop(const char* p) {
  static_assert(std::endian::native == std::endian::little);
  constexpr uint64_t ones = 0x0101010101010101ULL;
  constexpr uint64_t highs = ones * 0x80;
  for (int32_t k = 0;; k += 8) {
    uint64_t x;
    std::memcpy(&x, p + k, 8);
    const uint64_t quote = x ^ (ones * '"');
    const uint64_t backslash = x ^ (ones * '\\');
    const uint64_t hit =
        (((x - ones) & ~x) | ((quote - ones) & ~quote) | ((backslash - ones) & ~backslash)) & highs;
    if (hit != 0) return k + std::countr_zero(hit) / 8;
  }
}

// Offset of the quote that ends the string whose first byte is at p, the
// first one not escaped; -1 when the text ends first. in_block: p lies in a
// text block, which may be read a word at a time.
template <bool in_block>
[[gnu::always_inline]] inline int32_t string_length(const char* p) {
  int32_t k = 0;
  for (;;) {
    if constexpr (in_block) {
      k += next_string_stop(p + k);
    } else {
      while (!STRING_STOPS(p[k]))
        ++k;
    }
    if (p[k] == '"') return k;
    if (p[k] == '\0') return -1;
    k += p[k + 1] == '"' || p[k + 1] == '\\' ? 2 : 1;
  }
}

// A key's or string value's text with its escapes read; raw is its stored text.
std::string unescaped(const char* raw, int32_t length) {
  const char* end = raw + length;
  const char* slash = find_backslash(raw, static_cast<size_t>(length));
  if (slash == nullptr) return std::string(raw, end);
  std::string out;
  out.reserve(static_cast<size_t>(length));
  while (slash != nullptr) {
    out.append(raw, slash);
    escape_read read;
    const int32_t n = read_escape(slash, &read);
    if (n == 0) {
      out += '\\';
      raw = slash + 1;
    } else {
      out.append(read.bytes, static_cast<size_t>(read.count));
      raw = slash + n;
    }
    slash = find_backslash(raw, static_cast<size_t>(end - raw));
  }
  out.append(raw, end);
  return out;
}

// What parse_val reads at a value's first character: result -1 when no
// value starts there.
struct value_read {
  int32_t start;  // offset of the stored text from the first character
  int32_t length;
  int32_t type;
  int32_t result;
};

// The length of the array or object at v, to the bracket that closes it:
// brackets of its own kind counted, strings passed over whole. One never
// closed runs to the end of the text, the terminator not part of it. Kept
// out of line: the scan's own loop stays small for the values most
// members hold.
// The length of the array or object at v, to the bracket that closes it:
// brackets of its own kind counted, strings passed over whole. One never
// closed runs to the end of the text, the terminator not part of it. Kept
// out of line: the scan's own loop stays small for the values most
// members hold. Arrays most often hold numbers, which one library scan
// passes over to their end; objects hold short keys, where a byte loop
// beats a call per key.
template <char open>
[[gnu::noinline]] int32_t nested_length(const char* v) {
  int32_t depth = 1;
  for (int32_t k = 1;;) {
    if constexpr (open == '[') {
      k += static_cast<int32_t>(std::strcspn(v + k, "\"[]"));
    } else {
      while (!OBJECT_STOPS(v[k]))
        ++k;
    }
    const char c = v[k];
    if (c == '\0') return k;
    if (c == '"') {
      // Strings inside nested values are most often short keys.
      const int32_t length = string_length<false>(v + k + 1);
      if (length < 0) return k + 1 + static_cast<int32_t>(std::strlen(v + k + 1));
      k += length + 2;
      continue;
    }
    if (c == open) {
      ++depth;
    } else if (--depth == 0) {
      return k + 1;
    }
    ++k;
  }
}

// Whether the stored array or object at v, length bytes long, ends at the
// bracket closing it (else it ran to the end of the text).
bool closes_itself(const char* v, int32_t length) {
  const char open = v[0];
  const char close = open == '[' ? ']' : '}';
  int32_t depth = 0;
  for (int32_t k = 0; k < length; ++k) {
    if (v[k] == '"') {
      const int32_t n = string_length<false>(v + k + 1);
      if (n < 0 || k + n + 1 >= length) return false;
      k += n + 1;
    } else if (v[k] == open) {
      ++depth;
    } else if (v[k] == close && --depth == 0) {
      return k == length - 1;
    }
  }
  return false;
}

// A value is known by its first character; a number ends at the first
// blank, ",", "}" or "]", a word (true, false, null) after its length.
// Inlined into the scan, whose loop it is most of.
template <bool in_block>
[[gnu::always_inline]] inline value_read read_value(const char* v) {
  const char c = v[0];
  if (c == '"') {
    const int32_t length = string_length<in_block>(v + 1);
    return {1, length, JSON_STRING, length < 0 ? -1 : length + 1};
  }
  if (c == '-' || (c >= '0' && c <= '9')) {
    int32_t length = 1;
    while (!NUMBER_STOPS(v[length]))
      ++length;
    return {0, length, JSON_NUMBER, v[length] == '\0' ? -1 : length + 1};
  }
  if (c == 't' || c == 'f' || c == 'n') {
    const int32_t word = c == 'f' ? 5 : 4;
    int32_t length = 1;
    while (length < word && v[length] != '\0')
      ++length;
    return {0, length, c == 'n' ? JSON_NULL : JSON_BOOLEAN, word + 1};
  }
  if (c == '[' || c == '{') {
    const int32_t length = c == '[' ? nested_length<'['>(v) : nested_length<'{'>(v);
    return {0, length, c == '[' ? JSON_ARRAY : JSON_OBJECT, length + 1};
  }
  return {0, 0, 0, -1};
}

// How a key stands to a name.
enum class key_fit { none, begins, equals };

// The key read with its escapes against the name: equal, begun by the name,
// or neither. Past the key the text is compared as it stands; the end of the
// text mismatches, so nothing past it is read. Inlined: out of line, the
// lookups over keys without escapes measured slower.
[[gnu::always_inline]] inline key_fit fit_key(const char* key, int32_t key_length,
                                              const char* name) {
  const char* key_end = key + key_length;
  // No byte of a key, nor of what an escape reads as, is zero: the name's end
  // is the first mismatch past it.
  while (key < key_end) {
    if (*key == '\\') {
      escape_read read;
      const int32_t step = read_escape(key, &read);
      if (step > 0) {
        for (int32_t k = 0; k < read.count; ++k, ++name) {
          if (read.bytes[k] != *name) return *name == '\0' ? key_fit::begins : key_fit::none;
        }
        key += step;
        continue;
      }
    }
    if (*key != *name) return *name == '\0' ? key_fit::begins : key_fit::none;
    ++key;
    ++name;
  }
  if (*name == '\0') return key_fit::equals;
  for (; *name != '\0'; ++key, ++name) {
    if (*key != *name) return key_fit::none;
  }
  return key_fit::begins;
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

// A new text block holding the size bytes at text, terminated.
std::unique_ptr<char[]> block_of(const char* text, size_t size) {
  auto block = std::make_unique_for_overwrite<char[]>(text_block_for(size));
  std::memcpy(block.get(), text, size);
  std::memset(block.get() + size, 0, 1 + TEXT_SLACK);
  return block;
}

// Copies the text into the record's block, reusing the block when it is
// large enough; the text may lie inside it.
void take_text(json_parser* record, const char* text, size_t size) {
  if (char* block = record->json_text.get()) {
    const size_t need = size + 1 + TEXT_SLACK;
    const size_t held =
        need <= MIN_TEXT_BLOCK ? MIN_TEXT_BLOCK : text_block_for(std::strlen(block));
    if (need <= held) {
      // memmove only for a text inside the block: a short copy of a body
      // that lies elsewhere is cheaper done here.
      const auto at = reinterpret_cast<uintptr_t>(text);
      const auto from = reinterpret_cast<uintptr_t>(block);
      if (size > 16 || (at >= from && at < from + held)) {
        std::memmove(block, text, size + 1);
      } else {
        for (size_t k = 0; k <= size; ++k)
          block[k] = text[k];
      }
      std::memset(block + size + 1, 0, TEXT_SLACK);
      return;
    }
  }
  record->json_text = block_of(text, size);
}

// The scan of the record's text (strings read a word at a time or not), end bytes long, in one
// pass: the arrays grow as members come, from a first guess of one member per 16 bytes.
template <bool by_words>
int32_t scan_text(json_parser* record, int32_t end) {
  const char* t = record->json_text.get();
  size_t room = room_of(record);
  // A step that lands past the end of the text lands on its end.
  auto step = [end](int32_t from, int32_t by) {
    const int64_t next = static_cast<int64_t>(from) + by;
    return next > end ? end : static_cast<int32_t>(next);
  };

  int32_t pos = 0;
  int32_t index = 0;
  bool key_pending = false;
  for (;;) {
    while (!SCAN_STOPS(t[pos]))
      ++pos;
    const char c = t[pos];
    if (c == '\0' || c == '}') break;
    if (c == '"') {
      const int32_t length = string_length<by_words>(t + pos + 1);
      if (length < 0) return -1;
      if (static_cast<size_t>(index) >= room) {
        grow(record, std::max(static_cast<size_t>(index) + 1, static_cast<size_t>(end) / 16 + 4));
        room = room_of(record);
      }
      record->key_starts[index] = t + pos + 1;
      record->key_lengths[index] = length;
      key_pending = true;
      pos = step(pos, length + 2);
    } else {
      if (!key_pending) return -1;
      int32_t v = pos + 1;
      while (is_blank(t[v]))
        ++v;
      const value_read read = read_value<by_words>(t + v);
      if (read.result < 0) return -1;
      record->value_starts[index] = t + v + read.start;
      record->value_lengths[index] = read.length;
      record->value_types[index] = read.type;
      ++index;
      key_pending = false;
      // On at the first character after the value's text (a string's
      // closing quote included).
      pos = v + read.start + read.length + (read.type == JSON_STRING ? 1 : 0);
    }
  }
  if (key_pending) return -1;
  record->member_count = index;
  return 0;
}

// Words pay off on longer texts; on short ones, just copied in, reading a
// word that spans the copy's stores stalls more than the bytes cost.
int32_t scan(json_parser* record, int32_t end) {
  return end >= 128 ? scan_text<true>(record, end) : scan_text<false>(record, end);
}

// strtod's value of the stored number. from_chars gives the same correctly
// rounded value for decimal text; hexadecimal, infinities, not-a-numbers and
// range errors, which the two read differently, go to strtod.
double number_of(const char* v, int32_t length) {
  const char first = v[0] == '-' && length > 1 ? v[1] : v[0];
  if ((first >= '0' && first <= '9') || first == '.') {
    double value = 0.0;
    const auto [end, ec] = std::from_chars(v, v + length, value);
    if (ec == std::errc{} && (end == v + length || (*end != 'x' && *end != 'X'))) return value;
  }
  return std::strtod(std::string(v, length).c_str(), nullptr);
}

// The stored number as an int32_t, read as strtol reads it in base 10;
// false when the number's value, or that reading (99999999999e-5), lies
// outside the 32-bit range, where it would wrap.
bool integer_of(const char* v, int32_t length, int32_t* out) {
  const double value = number_of(v, length);
  if (!(value >= static_cast<double>(INT32_MIN) && value <= static_cast<double>(INT32_MAX))) {
    return false;
  }
  long whole = 0;
  const std::errc ec = std::from_chars(v, v + length, whole).ec;
  if (ec == std::errc::result_out_of_range || whole < INT32_MIN || whole > INT32_MAX) return false;
  *out = static_cast<int32_t>(ec == std::errc::invalid_argument ? 0 : whole);
  return true;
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
  for (int32_t k = 1;;) {
    k += static_cast<int32_t>(std::strcspn(p + k, "{}"));
    if (p[k] == '\0') return k;
    if (p[k] == '{') {
      ++depth;
    } else if (--depth == 0) {
      return k;
    }
    ++k;
  }
}

int32_t skip_array(const char* p) {
  if (p == nullptr || p[0] == '\0') return 0;
  return 1 + static_cast<int32_t>(std::strcspn(p + 1, "]"));
}

int32_t parse_key(json_parser* record, int32_t index, const char* q) {
  if (record == nullptr || q == nullptr || q[0] == '\0') return -1;
  const int32_t length = string_length<false>(q + 1);
  if (length < 0 || !room_for(record, index)) return -1;
  record->key_starts[index] = q + 1;
  record->key_lengths[index] = length;
  return length + 1;
}

int32_t parse_val(json_parser* record, int32_t index, const char* v) {
  if (record == nullptr || v == nullptr) return -1;
  const value_read read = read_value<false>(v);
  if (read.result < 0 || !room_for(record, index)) return -1;
  record->value_starts[index] = v + read.start;
  record->value_lengths[index] = read.length;
  record->value_types[index] = read.type;
  return read.result;
}

int32_t parse_error(json_parser* record) {
  clean_json_parser(record);
  return -1;
}

void clean_json_parser(json_parser* record) {
  if (record == nullptr) return;
  // Move-assigning empty members frees their blocks.
  *record = json_parser{};
  std::vector<json_key_slot>().swap(record->key_table.slots);
  std::vector<int32_t>().swap(record->key_table.escaped);
}

int32_t json_parse(json_parser* record, const char* text) {
  if (record == nullptr) return -1;
  if (text == nullptr) return parse_error(record);
  const size_t size = std::strlen(text);
  // Offsets and lengths are 32-bit.
  if (size >= static_cast<size_t>(std::numeric_limits<int32_t>::max())) {
    return parse_error(record);
  }
  record->key_table.state.store(0, std::memory_order_relaxed);
  take_text(record, text, size);
  if (scan(record, static_cast<int32_t>(size)) != 0) return parse_error(record);
  return 0;
}

std::optional<std::string> get_value(const json_parser* record, const char* name) {
  const int32_t index = search_index(record, name);
  if (index < 0) return std::nullopt;
  return value_text(record, index);
}

namespace {

// One pass over the members for the first key that begins with the name. A
// key whose first byte differs is passed over at once; otherwise its bytes
// are compared as they stand while the name lies inside the key and neither
// holds a backslash, and read with their escapes only where one of them does.
// A key equal to the name ends the pass; otherwise the first that began with
// it is the result.
int32_t scan_for(const json_parser* record, const char* name, size_t length,
                 bool name_has_backslash) {
  int32_t first_prefix = -1;
  for (int32_t i = 0; i < record->member_count; ++i) {
    const char* key = record->key_starts[i];
    const auto key_length = static_cast<size_t>(record->key_lengths[i]);
    if (key[0] != name[0] && key[0] != '\\') continue;
    if (length <= key_length) {
      const bool same = same_bytes(key, name, length);
      if (same && !name_has_backslash) {
        // A backslash further on reads as at least one more byte.
        if (length == key_length) return i;
        if (first_prefix < 0) first_prefix = i;
        continue;
      }
      if (!same && find_backslash(key, length) == nullptr) continue;
    }
    const key_fit fit = fit_key(key, record->key_lengths[i], name);
    if (fit == key_fit::none) continue;
    if (fit == key_fit::equals) return i;
    if (first_prefix < 0) first_prefix = i;
  }
  return first_prefix;
}

// Below this many members a pass costs no more than a table.
constexpr int32_t MIN_TABLE_MEMBERS = 24;
constexpr int32_t TABLE_BUILDING = 0x40000000;
constexpr int32_t TABLE_READY = TABLE_BUILDING + 1;

// Up to eight bytes at p as one word, without reading past them.
uint64_t word_of(const char* p, size_t n) {
  uint64_t w = 0;
  if (n >= 8) {
    std::memcpy(&w, p, 8);
    return w;
  }
  for (size_t k = 0; k < n; ++k)
    w |= static_cast<uint64_t>(static_cast<unsigned char>(p[k])) << (8 * k);
  return w;
}

// Whether the n bytes at a and b are the same: words where there are eight.
bool same_key(const char* a, const char* b, size_t n) {
  if (n < 8) return same_bytes(a, b, n);
  if (word_of(a, 8) != word_of(b, 8) || word_of(a + n - 8, 8) != word_of(b + n - 8, 8))
    return false;
  return n <= 16 || std::memcmp(a + 8, b + 8, n - 16) == 0;
}

// A key's hash from its length and its first and last eight bytes, where
// keys most often differ, mixed so that every byte reaches the low bits.
uint32_t hash_of(const char* p, size_t n) {
  uint64_t w = n <= 8 ? word_of(p, n) : word_of(p, 8) ^ (word_of(p + n - 8, 8) * 31);
  w ^= n;
  w ^= w >> 33;
  w *= 0xFF51AFD7ED558CCDULL;
  w ^= w >> 33;
  return static_cast<uint32_t>(w);
}

// Whether the key of n bytes at p, inside a text block, holds a backslash:
// a word at a time for short keys, whose block has room past them.
bool key_has_backslash(const char* p, size_t n) {
  if (n > 16) return std::memchr(p, '\\', n) != nullptr;
  constexpr uint64_t ones = 0x0101010101010101ULL;
  constexpr uint64_t highs = ones * 0x80;
  for (size_t k = 0; k < n; k += 8) {
    uint64_t x;
    std::memcpy(&x, p + k, 8);
    const uint64_t b = x ^ (ones * '\\');
    uint64_t hit = (b - ones) & ~b & highs;
    // Only the bytes of the key count; a flag above a true one may be false.
    if (n - k < 8) hit &= (uint64_t{1} << (8 * (n - k))) - 1;
    if (hit != 0) return true;
  }
  return false;
}

void build_table(const json_parser* record) {
  const json_key_table& table = record->key_table;
  // At most three slots in four taken: probes stay short.
  const auto count = static_cast<size_t>(record->member_count);
  const size_t size = std::bit_ceil(count + count / 3 + 1);
  table.slots.resize(size);
  json_key_slot* slots = table.slots.data();
  // All bits set: every index -1, free.
  std::memset(static_cast<void*>(slots), 0xFF, size * sizeof(json_key_slot));
  table.escaped.clear();
  const size_t mask = size - 1;
  for (int32_t i = 0; i < record->member_count; ++i) {
    const char* key = record->key_starts[i];
    const auto key_length = static_cast<size_t>(record->key_lengths[i]);
    if (key_has_backslash(key, key_length)) {
      table.escaped.push_back(i);
      continue;
    }
    const uint32_t hash = hash_of(key, key_length);
    for (size_t slot = hash & mask;; slot = (slot + 1) & mask) {
      const int32_t held = slots[slot].index;
      if (held < 0) {
        slots[slot] = {i, hash};
        break;
      }
      // The first of equal keys stays.
      if (slots[slot].hash == hash &&
          static_cast<size_t>(record->key_lengths[held]) == key_length &&
          same_key(record->key_starts[held], key, key_length)) {
        break;
      }
    }
  }
}

// The first member whose key equals the name, by the table; -1 for none.
int32_t table_lookup(const json_parser* record, const char* name, size_t length) {
  const json_key_table& table = record->key_table;
  const json_key_slot* slots = table.slots.data();
  const size_t mask = table.slots.size() - 1;
  const uint32_t hash = hash_of(name, length);
  int32_t found = -1;
  for (size_t slot = hash & mask;; slot = (slot + 1) & mask) {
    const int32_t held = slots[slot].index;
    if (held < 0) break;
    if (slots[slot].hash == hash && static_cast<size_t>(record->key_lengths[held]) == length &&
        same_key(record->key_starts[held], name, length)) {
      found = held;
      break;
    }
  }
  for (const int32_t i : table.escaped) {
    if (found >= 0 && i > found) break;
    if (fit_key(record->key_starts[i], record->key_lengths[i], name) == key_fit::equals) return i;
  }
  return found;
}

// The table when it is ready, or when this lookup is the one to build it.
bool table_ready(const json_parser* record) {
  if (record->member_count < MIN_TABLE_MEMBERS) return false;
  std::atomic<int32_t>& state = record->key_table.state;
  int32_t seen = state.load(std::memory_order_acquire);
  if (seen == TABLE_READY) return true;
  if (seen == TABLE_BUILDING) return false;
  // The first lookup walks the members; the second builds the table.
  if (seen == 0) {
    state.compare_exchange_strong(seen, 1, std::memory_order_relaxed);
    return false;
  }
  if (!state.compare_exchange_strong(seen, TABLE_BUILDING, std::memory_order_acquire)) {
    return false;
  }
  build_table(record);
  state.store(TABLE_READY, std::memory_order_release);
  return true;
}

}  // namespace

// The first member whose key equals the name; when none does, the first
// whose key begins with it, as lookups always matched, kept for peers that
// send keys longer than the names their server looks up.
int32_t search_index(const json_parser* record, const char* name) {
  if (record == nullptr || name == nullptr) return -1;
  const size_t length = std::strlen(name);
  if (length == 0) {
    for (int32_t i = 0; i < record->member_count; ++i) {
      if (record->key_lengths[i] == 0) return i;
    }
    return record->member_count > 0 ? 0 : -1;
  }
  if (table_ready(record)) {
    const int32_t exact = table_lookup(record, name, length);
    if (exact >= 0) return exact;
  }
  return scan_for(record, name, length, find_backslash(name, length) != nullptr);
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
  return number_of(record->value_starts[index], record->value_lengths[index]);
}

int32_t get_integer(const json_parser* record, const char* name) {
  const int32_t index = find_typed(record, name, JSON_NUMBER);
  int32_t value = -1;
  if (index < 0 || !integer_of(record->value_starts[index], record->value_lengths[index], &value)) {
    return -1;
  }
  return value;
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
  // The stored text goes straight into the nested record's own block.
  const int32_t length = record->value_lengths[index];
  auto nested = std::make_unique<json_parser>();
  nested->json_text = block_of(record->value_starts[index], static_cast<size_t>(length));
  if (scan(nested.get(), length) != 0) return nullptr;
  return nested;
}

bool open_array(const json_parser* record, const char* name, json_array_cursor* cursor) {
  if (cursor == nullptr) return false;
  clean_json_array_cursor(cursor);
  const int32_t index = find_typed(record, name, JSON_ARRAY);
  if (index < 0) return false;
  const char* v = record->value_starts[index];
  const int32_t length = record->value_lengths[index];
  const bool closed = closes_itself(v, length);
  cursor->at = v + 1;
  cursor->end = v + length - (closed ? 1 : 0);
  return true;
}

bool next_element(json_array_cursor* cursor, std::string* text, int32_t* type) {
  if (cursor == nullptr || cursor->at == nullptr) return false;
  const char* p = cursor->at;
  while (p < cursor->end && (is_blank(*p) || *p == ','))
    ++p;
  // The record's text lies in a text block, which may be read a word at a time.
  const value_read read = p < cursor->end ? read_value<true>(p) : value_read{0, 0, 0, -1};
  if (read.result < 0) {
    clean_json_array_cursor(cursor);
    return false;
  }
  const char* start = p + read.start;
  // A word is cut at the bracket; every other value ends inside the array.
  const int32_t length = std::min<int32_t>(read.length, static_cast<int32_t>(cursor->end - start));
  cursor->at = start + length + (read.type == JSON_STRING ? 1 : 0);
  if (text != nullptr) {
    if (read.type == JSON_STRING) {
      *text = unescaped(start, length);
    } else {
      text->assign(start, static_cast<size_t>(length));
    }
  }
  if (type != nullptr) *type = read.type;
  return true;
}

void clean_json_array_cursor(json_array_cursor* cursor) {
  if (cursor == nullptr) return;
  cursor->at = nullptr;
  cursor->end = nullptr;
}

}  // namespace qm
