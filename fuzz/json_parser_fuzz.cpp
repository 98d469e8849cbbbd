// Parses arbitrary bytes and runs every lookup on what was parsed. The input
// up to its first zero byte is the text; the bytes after it give one more
// lookup name (and, with the text, a key and a string to encode). Every
// result is also compared with the frozen reference copy of the parser and
// encoder. Any broken invariant aborts, as do the sanitizers on any read past
// the text.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "json/json_encoder.hpp"
#include "json/json_parser.hpp"
#include "json/json_steps.hpp"
#include "tests/json_differential.hpp"

namespace {

using namespace qm;

constexpr int kMaxDepth = 3;
// Bounds the names tried per record, which the lookups cost in members times names.
constexpr int32_t kMaxNames = 64;

void check(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "invariant broken: %s\n", what);
    std::abort();
  }
}

bool is_empty(const json_parser& r) {
  return r.json_text == nullptr && r.member_count == 0 && r.key_starts.empty() &&
         r.value_starts.empty() && r.key_lengths.empty() && r.value_lengths.empty() &&
         r.value_types.empty();
}

bool ends_at_its_quote(const char* raw, int32_t length);

void check_layout(const json_parser& r) {
  check(r.json_text != nullptr, "filled record has its text");
  const char* begin = r.json_text.get();
  const char* end = begin + std::strlen(begin);
  const size_t n = static_cast<size_t>(r.member_count);
  check(r.member_count >= 0, "member count not negative");
  check(r.key_starts.size() >= n && r.value_starts.size() >= n && r.key_lengths.size() >= n &&
            r.value_lengths.size() >= n && r.value_types.size() >= n,
        "arrays hold every member");
  for (size_t i = 0; i < n; ++i) {
    check(r.key_lengths[i] >= 0 && r.value_lengths[i] >= 0, "lengths not negative");
    check(r.key_starts[i] >= begin && r.key_starts[i] + r.key_lengths[i] <= end, "key inside text");
    check(r.value_starts[i] >= begin && r.value_starts[i] + r.value_lengths[i] <= end,
          "value inside text");
    check(r.value_types[i] >= JSON_STRING && r.value_types[i] <= JSON_NULL, "known type");
    check(ends_at_its_quote(r.key_starts[i], r.key_lengths[i]), "key ends at its quote");
    if (r.value_types[i] == JSON_STRING) {
      check(ends_at_its_quote(r.value_starts[i], r.value_lengths[i]), "string ends at its quote");
    }
  }
}

// The quote after a stored key or string is its first one not escaped: every
// quote inside follows an odd run of backslashes, the closing one an even run.
bool ends_at_its_quote(const char* raw, int32_t length) {
  if (raw[length] != '"') return false;
  for (int32_t k = 0; k <= length; ++k) {
    if (raw[k] != '"') continue;
    int32_t run = 0;
    while (k - run > 0 && raw[k - run - 1] == '\\')
      ++run;
    if ((run % 2 == 1) != (k < length)) return false;
  }
  return true;
}

// The text a name is matched against: the key as read, then the raw text
// after it.
std::string matched_text(const json_parser& r, int32_t i) {
  return key_index(&r, i).value() + std::string(r.key_starts[i] + r.key_lengths[i]);
}

// A value that does not run into the end of the text, so that writing it
// verbatim in front of another member reads back the same.
bool is_complete(const json_parser& r, int32_t i) {
  const char* v = r.value_starts[i];
  const int32_t length = r.value_lengths[i];
  switch (r.value_types[i]) {
    case JSON_STRING:
    case JSON_NUMBER:
      return true;
    case JSON_BOOLEAN:
      return length == (v[0] == 't' ? 4 : 5);
    case JSON_NULL:
      return length == 4;
    case JSON_ARRAY:
    case JSON_OBJECT: {
      // Closed when the value read again with a blank after it ends where it did.
      const std::string alone = std::string(v, static_cast<size_t>(length)) + " ";
      json_parser one;
      return parse_val(&one, 0, alone.c_str()) > 0 && one.value_lengths[0] == length;
    }
  }
  return false;
}

// What the encoder writes of the complete members parses back to them.
void check_round_trip(const json_parser& r) {
  json_encoder e;
  std::vector<int32_t> kept;
  for (int32_t i = 0; i < r.member_count; ++i) {
    if (!is_complete(r, i)) continue;
    const std::string key = key_index(&r, i).value();
    const std::string value = get_index(&r, i).value();
    // Other values go as their raw text, which add_array writes verbatim.
    if (r.value_types[i] == JSON_STRING) {
      add_string(&e, key.c_str(), value.c_str());
    } else {
      add_array(&e, key.c_str(), value.c_str());
    }
    kept.push_back(i);
  }
  const std::string text = json_encode(&e);
  check(kept.empty() || e.length == static_cast<int32_t>(text.size()), "running length");
  json_parser back;
  check(json_parse(&back, text.c_str()) == 0, "encoded text parses");
  check(back.member_count == static_cast<int32_t>(kept.size()), "same member count");
  for (int32_t j = 0; j < back.member_count; ++j) {
    const int32_t i = kept[j];
    check(key_index(&back, j) == key_index(&r, i), "same key");
    check(get_index(&back, j) == get_index(&r, i), "same value");
    check(back.value_types[j] == r.value_types[i], "same type");
  }
}

void run_lookups(const json_parser& r, const char* name) {
  const int32_t index = search_index(&r, name);
  check(index == get_pos(&r, name), "get_pos is search_index");
  check(index >= -1 && index < r.member_count, "index in range");
  const std::optional<std::string> value = get_value(&r, name);
  check(value.has_value() == (index >= 0), "get_value finds what search_index finds");
  const int32_t type = get_type(&r, name);
  check(index >= 0 ? type == r.value_types[index] : type == -1, "get_type");
  if (index >= 0) {
    check(value == get_index(&r, index), "get_value is get_index");
    check(matched_text(r, index).starts_with(name), "found member matches");
    // The first key equal to the name; with none, the first that begins with it.
    const bool exact = key_index(&r, index) == name;
    for (int32_t k = 0; k < r.member_count; ++k) {
      if (k < index) check(exact || !matched_text(r, k).starts_with(name), "first match taken");
      if (k < index || !exact) check(key_index(&r, k) != name, "first equal key taken");
    }
  } else {
    for (int32_t k = 0; k < r.member_count; ++k)
      check(!matched_text(r, k).starts_with(name), "nothing matches a miss");
  }
  (void)get_number(&r, name);
  (void)get_integer(&r, name);
  const int32_t flag = get_boolean(&r, name);
  check(flag == 0 || flag == 1, "boolean is 0 or 1");
  const std::optional<std::string> array = get_array(&r, name);
  check(array.has_value() == (type == JSON_ARRAY), "get_array on arrays only");
}

// The cursor walks forward inside the array's text, element by element, and
// an element read back alone in an array reads the same.
void walk_array(const json_parser& r, const std::string& name) {
  json_array_cursor cursor;
  if (!open_array(&r, name.c_str(), &cursor)) return;
  const int32_t index = search_index(&r, name.c_str());
  const char* begin = r.value_starts[index];
  const char* end = begin + r.value_lengths[index];
  check(cursor.at == begin + 1 && cursor.end <= end, "cursor inside the array");
  std::string text;
  int32_t type = 0;
  for (int32_t n = 0; n <= r.value_lengths[index]; ++n) {
    const char* before = cursor.at;
    if (!next_element(&cursor, &text, &type)) {
      check(cursor.at == nullptr, "the end is the end");
      return;
    }
    check(cursor.at > before && cursor.at <= end, "cursor moves forward inside the array");
    check(type >= JSON_STRING && type <= JSON_NULL, "element type known");
  }
  check(false, "fewer elements than bytes");
}

void exercise(const json_parser& r, const std::string& extra_name, int depth) {
  check_layout(r);
  for (int32_t i = -1; i <= r.member_count; ++i) {
    const bool in = i >= 0 && i < r.member_count;
    check(key_index(&r, i).has_value() == in, "key_index range");
    check(get_index(&r, i).has_value() == in, "get_index range");
  }
  std::vector<std::string> names = {"", extra_name};
  for (int32_t i = 0; i < r.member_count && i < kMaxNames; ++i) {
    const std::string key = key_index(&r, i).value();
    names.push_back(key);
    // The raw form of an escaped key matches only where it reads the same.
    names.push_back(std::string(r.key_starts[i], r.key_lengths[i]));
    names.push_back(key + "\"");
    names.push_back(key + "x");
  }
  for (const std::string& name : names)
    run_lookups(r, name.c_str());
  check_round_trip(r);
  for (int32_t i = 0; i < r.member_count && i < kMaxNames; ++i) {
    if (r.value_types[i] == JSON_ARRAY) walk_array(r, key_index(&r, i).value());
  }

  for (int32_t i = 0; i < r.member_count && i < kMaxNames; ++i) {
    if (r.value_types[i] != JSON_OBJECT) continue;
    const std::string key = key_index(&r, i).value();
    // Only the first member with this key prefix is reachable by name.
    if (search_index(&r, key.c_str()) != i) continue;
    std::unique_ptr<json_parser> nested = get_object(&r, key.c_str());
    json_parser direct;
    const int32_t parsed = json_parse(&direct, get_index(&r, i).value().c_str());
    check((nested != nullptr) == (parsed == 0), "get_object parses the stored text");
    if (nested != nullptr && depth < kMaxDepth) exercise(*nested, extra_name, depth + 1);
  }
}

// Without a quote, a backslash or a byte below 0x20, a text is written as it
// was before escapes existed, and reads back the same.
void check_plain_text_unchanged(const std::string& key, const std::string& text) {
  for (const std::string& t : {key, text}) {
    for (const char c : t) {
      if (c == '"' || c == '\\' || static_cast<unsigned char>(c) < 0x20) return;
    }
  }
  json_encoder e;
  add_string(&e, key.c_str(), text.c_str());
  const std::string encoded = json_encode(&e);
  check(encoded == "{\"" + key + "\": \"" + text + "\"}", "plain text written as before");
  json_parser back;
  check(json_parse(&back, encoded.c_str()) == 0 && back.member_count == 1 &&
            key_index(&back, 0) == key && get_index(&back, 0) == text,
        "plain text reads back");
}

}  // namespace

// libFuzzer's entry, declared by no header of its own.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // Sized exactly, so that a read past the terminator is an error of its own.
  std::unique_ptr<char[]> text(new char[size + 1]);
  std::memcpy(text.get(), data, size);
  text[size] = '\0';
  const size_t text_length = std::strlen(text.get());
  std::string extra_name;
  if (text_length < size) extra_name = text.get() + text_length + 1;

  (void)key_counter(text.get());
  // The extents from a few starting brackets; each walk may run to the end.
  int skips = 0;
  for (size_t i = 0; i < text_length && skips < 8; ++i) {
    if (text[i] == '{' || text[i] == '[') {
      const int32_t offset = text[i] == '{' ? skip_object(&text[i]) : skip_array(&text[i]);
      check(offset > 0 && i + offset <= text_length, "extent inside text");
      ++skips;
    }
  }

  check_plain_text_unchanged(text.get(), extra_name);
  // Everything the library gives equals what its frozen reference gives.
  const std::string difference = test::json_difference(text.get(), {extra_name});
  if (!difference.empty())
    std::fprintf(stderr, "differs from the reference: %s\n", difference.c_str());
  check(difference.empty(), "same as the reference");

  qm::json_parser record;
  if (qm::json_parse(&record, text.get()) != 0) {
    check(is_empty(record), "failed parse leaves nothing");
    return 0;
  }
  exercise(record, extra_name, 0);
  qm::clean_json_parser(&record);
  check(is_empty(record), "clean empties");
  return 0;
}
