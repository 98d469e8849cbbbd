#pragma once
// Runs the library's JSON parser and encoder and the frozen reference side by
// side on one text and says where they part: parse results, the stored
// positions and lengths, every lookup for a set of names, and the bytes the
// encoders write of the members. Shared by the differential test and the
// parser's fuzz target.
//
// Where the library reads on purpose otherwise than the copy, the copy's
// result is adjusted as listed, and nothing else may differ:
// - \uXXXX with a code point from 0x80 (0x80-0xFF was one raw byte, above it
//   six characters) and surrogate pairs read as UTF-8: keys, strings and
//   lookups by name are compared with the copy's reading of the text with
//   those escapes in its keys and strings written out as their UTF-8 bytes
//   (keys_and_strings_written_out), nested objects likewise; positions,
//   lengths and the text of every other value still against the text as it
//   stands;
// - get_integer fails (-1) on a number whose value, or whose reading as an
//   integer, lies outside the 32-bit range (the copy gave its low 32 bits).
// - add_number writes null where the copy wrote inf, -inf or nan;
// - a lookup by name takes the first member whose key is the name, and only
//   when none is the first whose key begins with it (expected_index);
// - a text whose members the copy read otherwise, or not at all, takes one
//   of the changed forms (changed_form: after a non-string value the scan
//   goes on at once, not two characters later, and a "}" there ends the
//   object; numbers end at any blank and "]"; arrays and objects close at
//   their own bracket, strings passed over; values starting with n) or the
//   new ones (new_form: any blank after a colon, null), and what of it is
//   standard JSON reads as a strict parser reads it (strict_difference).

#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <rapidjson/document.h>

#include "json/json_encoder.hpp"
#include "json/json_parser.hpp"
#include "json/json_steps.hpp"
#include "tests/json_reference.hpp"

namespace qm::test {

namespace differential {

inline std::string show(const std::optional<std::string>& s) {
  return s ? "\"" + *s + "\"" : "(none)";
}

// The first difference between two filled records, or "".
inline std::string record_difference(const json_parser& mine, const json_parser& ref) {
  if (mine.member_count != ref.member_count) {
    return "member_count " + std::to_string(mine.member_count) + " vs " +
           std::to_string(ref.member_count);
  }
  if (std::strcmp(mine.json_text.get(), ref.json_text.get()) != 0) return "json_text";
  const char* m = mine.json_text.get();
  const char* r = ref.json_text.get();
  for (int32_t i = 0; i < ref.member_count; ++i) {
    const std::string at = " of member " + std::to_string(i);
    if (mine.key_starts[i] - m != ref.key_starts[i] - r) return "key start" + at;
    if (mine.key_lengths[i] != ref.key_lengths[i]) return "key length" + at;
    if (mine.value_starts[i] - m != ref.value_starts[i] - r) return "value start" + at;
    if (mine.value_lengths[i] != ref.value_lengths[i]) return "value length" + at;
    if (mine.value_types[i] != ref.value_types[i]) return "value type" + at;
  }
  return "";
}

inline int32_t hex4(const char* p) {
  int32_t v = 0;
  for (int k = 0; k < 4; ++k) {
    const char c = p[k];
    int32_t d = -1;
    if (c >= '0' && c <= '9') d = c - '0';
    if (c >= 'a' && c <= 'f') d = c - 'a' + 10;
    if (c >= 'A' && c <= 'F') d = c - 'A' + 10;
    if (d < 0) return -1;
    v = v * 16 + d;
  }
  return v;
}

inline void put_utf8(uint32_t cp, std::string* out) {
  if (cp < 0x800) {
    *out += static_cast<char>(0xC0 | cp >> 6);
  } else if (cp < 0x10000) {
    *out += static_cast<char>(0xE0 | cp >> 12);
    *out += static_cast<char>(0x80 | (cp >> 6 & 0x3F));
  } else {
    *out += static_cast<char>(0xF0 | cp >> 18);
    *out += static_cast<char>(0x80 | (cp >> 12 & 0x3F));
    *out += static_cast<char>(0x80 | (cp >> 6 & 0x3F));
  }
  *out += static_cast<char>(0x80 | (cp & 0x3F));
}

// The n bytes at text with every \uXXXX escape of a code point from 0x80 (a
// surrogate pair as one) written as its UTF-8 bytes, walking escapes as the
// parser does.
inline std::string utf8_written_out(const char* text, size_t n) {
  std::string out;
  for (size_t k = 0; k < n;) {
    if (text[k] != '\\' || k + 1 >= n) {
      out += text[k++];
      continue;
    }
    const int32_t cp = text[k + 1] == 'u' && k + 6 <= n ? hex4(text + k + 2) : -1;
    const int32_t low =
        cp >= 0xD800 && cp <= 0xDBFF && k + 12 <= n && text[k + 6] == '\\' && text[k + 7] == 'u'
            ? hex4(text + k + 8)
            : -1;
    if (cp >= 0x80 && (cp < 0xD800 || cp > 0xDFFF)) {
      put_utf8(static_cast<uint32_t>(cp), &out);
      k += 6;
    } else if (low >= 0xDC00 && low <= 0xDFFF) {
      put_utf8(0x10000 + ((static_cast<uint32_t>(cp) - 0xD800) << 10) +
                   (static_cast<uint32_t>(low) - 0xDC00),
               &out);
      k += 12;
    } else if (cp < 0 && std::strchr("\"\\/nrtbf", text[k + 1]) != nullptr) {
      out.append(text + k, 2);
      k += 2;
    } else {
      out += text[k++];
    }
  }
  return out;
}

// The record's text with its keys and string values so written out; the
// rest (numbers, arrays, objects) stays as it stands.
inline std::string keys_and_strings_written_out(const json_parser& ref) {
  const char* t = ref.json_text.get();
  std::string out;
  const char* from = t;
  auto span = [&](const char* start, int32_t length) {
    out.append(from, start);
    out += utf8_written_out(start, static_cast<size_t>(length));
    from = start + length;
  };
  for (int32_t i = 0; i < ref.member_count; ++i) {
    span(ref.key_starts[i], ref.key_lengths[i]);
    if (ref.value_types[i] == JSON_STRING) span(ref.value_starts[i], ref.value_lengths[i]);
  }
  out += from;
  return out;
}

// When ref's keys or strings hold escapes the library reads otherwise, the
// copy's reading of its text with them written out, in *read, and *reading
// pointed at it; *reading null otherwise. "" unless that reading parts from
// ref's members.
inline std::string written_out_reading(const json_parser& ref, json_parser* read,
                                       const json_parser** reading) {
  *reading = nullptr;
  const std::string written_out = keys_and_strings_written_out(ref);
  if (written_out == ref.json_text.get()) return "";
  if (reference::json_parse(read, written_out.c_str()) != 0) return "text written out";
  if (read->member_count != ref.member_count) return "members of the text written out";
  for (int32_t i = 0; i < ref.member_count; ++i) {
    if (read->value_types[i] != ref.value_types[i]) return "types of the text written out";
  }
  *reading = read;
  return "";
}

// Whether the copy's reading of a member and the library's may part: the
// copy passed over the two characters after a non-string value unread, and
// they hold a quote or colon, or a "}" with one after it; or the value's
// text is read otherwise (a number holding a tab, CR, LF or "]", an array
// holding "[" or a string holding "]", an object with a string holding a
// brace, a value starting with n). record: either side's.
inline bool changed_form(const json_parser& record) {
  for (int32_t i = 0; i < record.member_count; ++i) {
    if (record.value_types[i] == JSON_STRING) continue;
    const char* v = record.value_starts[i];
    json_parser mine;
    json_parser ref;
    const int32_t a = parse_val(&mine, 0, v);
    const int32_t b = reference::parse_val(&ref, 0, v);
    if (a != b) return true;
    if (a >= 0 && (mine.value_lengths[0] != ref.value_lengths[0] ||
                   mine.value_types[0] != ref.value_types[0])) {
      return true;
    }
    const char* after = v + record.value_lengths[i];
    for (int k = 0; k < 2 && after[k] != '\0'; ++k) {
      if (after[k] == '"' || after[k] == ':') return true;
      if (after[k] == '}' && std::strpbrk(after + k + 1, "\":") != nullptr) return true;
    }
  }
  return false;
}

// What the copy did not read at all: a tab, CR or LF between a colon and its
// value, or null.
inline bool new_form(const json_parser& record) {
  for (int32_t i = 0; i < record.member_count; ++i) {
    if (record.value_types[i] == JSON_NULL) return true;
    const char* v = record.value_starts[i] - (record.value_types[i] == JSON_STRING ? 1 : 0);
    while (*--v != ':') {
      if (*v != ' ') return true;
    }
  }
  return false;
}

inline int32_t strict_type(const rapidjson::Value& v) {
  switch (v.GetType()) {
    case rapidjson::kNullType:
      return JSON_NULL;
    case rapidjson::kFalseType:
    case rapidjson::kTrueType:
      return JSON_BOOLEAN;
    case rapidjson::kObjectType:
      return JSON_OBJECT;
    case rapidjson::kArrayType:
      return JSON_ARRAY;
    case rapidjson::kStringType:
      return JSON_STRING;
    case rapidjson::kNumberType:
      return JSON_NUMBER;
  }
  return 0;
}

// "" when the text is no standard JSON object, or when the library reads
// the members the strict parser reads: same keys, types and strings (those
// holding \u0000, which the strict parser reads as a zero byte, by type).
inline std::string strict_difference(const char* text, const json_parser& mine) {
  rapidjson::Document doc;
  doc.Parse<rapidjson::kParseValidateEncodingFlag>(text);
  if (doc.HasParseError() || !doc.IsObject()) return "";
  if (static_cast<int32_t>(doc.MemberCount()) != mine.member_count) return "strict member count";
  // By index: clang takes RapidJSON's iterator comparison for ambiguous in C++20.
  for (int32_t i = 0; i < mine.member_count; ++i) {
    const auto m = doc.MemberBegin() + i;
    const std::string at = " of strict member " + std::to_string(i);
    const std::string key(m->name.GetString(), m->name.GetStringLength());
    const bool zero_in_key = key.find('\0') != std::string::npos;
    if (!zero_in_key && key_index(&mine, i) != key) return "strict key" + at;
    if (strict_type(m->value) != mine.value_types[i]) return "strict type" + at;
    if (m->value.IsString()) {
      const std::string value(m->value.GetString(), m->value.GetStringLength());
      if (value.find('\0') == std::string::npos && get_index(&mine, i) != value) {
        return "strict string" + at;
      }
    }
  }
  return "";
}

inline bool same_double(double a, double b) {
  return std::memcmp(&a, &b, sizeof a) == 0;
}

inline std::string lookup_difference(const json_parser& mine, const json_parser& ref,
                                     const std::string& name, int depth,
                                     const json_parser* reading = nullptr);

// The member a lookup by name takes: the first whose key, as read, is the
// name; only when none is, the copy's choice (the first that begins with it).
inline int32_t expected_index(const json_parser& read, const std::string& name) {
  for (int32_t i = 0; i < read.member_count; ++i) {
    if (reference::key_index(&read, i) == name) return i;
  }
  return reference::search_index(&read, name.c_str());
}

inline std::string stored_at(const json_parser& raw, int32_t at) {
  return std::string(raw.value_starts[at], raw.value_lengths[at]);
}

// The copy's get_integer of the stored number, failing where the library now fails.
inline int32_t expected_integer(const std::string& stored) {
  const double value = std::strtod(stored.c_str(), nullptr);
  if (!(value >= INT32_MIN && value <= INT32_MAX)) return -1;
  long whole = 0;
  const auto [end, ec] = std::from_chars(stored.data(), stored.data() + stored.size(), whole);
  (void)end;
  if (ec == std::errc::result_out_of_range || whole < INT32_MIN || whole > INT32_MAX) return -1;
  return static_cast<int32_t>(std::strtol(stored.c_str(), nullptr, 10));
}

inline std::string nested_difference(const json_parser& mine, const json_parser& raw, int32_t at,
                                     const std::string& name, int depth) {
  std::unique_ptr<json_parser> a = get_object(&mine, name.c_str());
  std::unique_ptr<json_parser> b;
  if (at >= 0 && raw.value_types[at] == JSON_OBJECT) {
    b = std::make_unique<json_parser>();
    if (reference::json_parse(b.get(), stored_at(raw, at).c_str()) != 0) b = nullptr;
  }
  // The nested text is one of its own, which may take a changed form.
  const bool changed =
      (a != nullptr && (changed_form(*a) || new_form(*a))) || (b != nullptr && changed_form(*b));
  if ((a == nullptr) != (b == nullptr)) return changed ? "" : "get_object found";
  if (a == nullptr || depth >= 1) return "";
  std::string d = record_difference(*a, *b);
  if (!d.empty() && changed) return "";
  json_parser b_read;
  const json_parser* reading = nullptr;
  if (d.empty()) d = written_out_reading(*b, &b_read, &reading);
  const json_parser& read = reading != nullptr ? *reading : *b;
  for (int32_t i = 0; d.empty() && i < b->member_count && i < 4; ++i)
    d = lookup_difference(*a, *b, reference::key_index(&read, i).value(), depth + 1, reading);
  return d.empty() ? "" : "nested " + d;
}

// Every lookup by the name against what the copy stored at the member the
// lookup must take. reading: the copy's record of the text with its escapes
// written out, for what is read of keys and strings; raw itself when null.
inline std::string lookup_difference(const json_parser& mine, const json_parser& raw,
                                     const std::string& name, int depth,
                                     const json_parser* reading) {
  const json_parser& read = reading != nullptr ? *reading : raw;
  const char* n = name.c_str();
  const std::string of = " of \"" + name + "\"";
  const int32_t at = expected_index(read, name);
  if (search_index(&mine, n) != at) return "search_index" + of;
  if (get_pos(&mine, n) != at) return "get_pos" + of;
  const int32_t type = at < 0 ? -1 : raw.value_types[at];
  const std::string stored = at < 0 ? "" : stored_at(raw, at);
  // Only strings are read from the text written out.
  std::optional<std::string> value;
  if (at >= 0) value = type == JSON_STRING ? reference::get_index(&read, at) : stored;
  if (get_value(&mine, n) != value) {
    return "get_value" + of + ": " + show(get_value(&mine, n)) + " vs " + show(value);
  }
  if (get_type(&mine, n) != type) return "get_type" + of;
  const double number = type == JSON_NUMBER ? std::strtod(stored.c_str(), nullptr) : -1.0;
  if (!same_double(get_number(&mine, n), number)) return "get_number" + of;
  if (get_integer(&mine, n) != (type == JSON_NUMBER ? expected_integer(stored) : -1)) {
    return "get_integer" + of;
  }
  if (get_boolean(&mine, n) != (type == JSON_BOOLEAN && stored[0] == 't' ? 1 : 0)) {
    return "get_boolean" + of;
  }
  if (get_array(&mine, n) != (type == JSON_ARRAY ? std::optional(stored) : std::nullopt)) {
    return "get_array" + of;
  }
  const std::string d = nested_difference(mine, raw, at, name, depth);
  return d.empty() ? "" : d + of;
}

// Both encoders fed the same members, every add operation used.
inline std::string encoder_difference(const json_parser& mine) {
  json_encoder a;
  json_encoder b;
  json_encoder nested_a;
  json_encoder nested_b;
  for (int32_t i = 0; i < mine.member_count && i < 64; ++i) {
    const std::string key = key_index(&mine, i).value();
    const std::string value = get_index(&mine, i).value();
    const char* k = key.c_str();
    const char* v = value.c_str();
    switch (i % 6) {
      case 0:
        add_string(&a, k, v);
        reference::add_string(&b, k, v);
        add_string(&nested_a, v, k);
        reference::add_string(&nested_b, v, k);
        break;
      case 1:
        add_array(&a, k, v);
        reference::add_array(&b, k, v);
        break;
      case 2:
        add_integer(&a, k, get_integer(&mine, k));
        reference::add_integer(&b, k, get_integer(&mine, k));
        break;
      case 3:
        add_number(&a, k, get_number(&mine, k), i % 4);
        if (std::fabs(static_cast<float>(get_number(&mine, k))) < 2147483648.0f) {
          reference::add_number(&b, k, get_number(&mine, k), i % 4);
        } else {
          reference::add_array(&b, k, "null");
        }
        break;
      case 4:
        add_boolean(&a, k, get_boolean(&mine, k));
        reference::add_boolean(&b, k, get_boolean(&mine, k));
        add_value(&a, v);
        reference::add_value(&b, v);
        break;
      case 5:
        add_object(&a, k, nested_a);
        reference::add_object(&b, k, nested_b);
        break;
    }
  }
  const std::string expected = reference::json_encode(&b);
  if (json_encode(&a) != expected) return "json_encode: " + json_encode(&a) + " vs " + expected;
  if (a.length != b.length) return "encoder length";
  std::string reused = "left over from before";
  json_encode_to(&a, &reused);
  if (reused != expected) return "json_encode_to";
  return "";
}

}  // namespace differential

// "" when the library and the reference agree on text and on every lookup of
// names (and of every member's key, raw key and longer forms of it).
inline std::string json_difference(const char* text, std::vector<std::string> names) {
  using namespace differential;
  if (key_counter(text) != reference::key_counter(text)) return "key_counter";
  json_parser mine;
  json_parser ref;
  const int32_t a = json_parse(&mine, text);
  const int32_t b = reference::json_parse(&ref, text);
  if (a != 0 && b != 0) return "";
  // A text read otherwise than the copy read it takes one of the changed
  // forms; what is standard JSON of it is read as the strict parser reads it.
  if (a != 0) return changed_form(ref) ? "" : "json_parse -1 vs 0";
  if (b != 0) {
    if (!changed_form(mine) && !new_form(mine)) return "json_parse 0 vs -1";
    return strict_difference(text, mine);
  }
  std::string d = record_difference(mine, ref);
  if (!d.empty()) {
    if (!changed_form(mine) && !changed_form(ref)) return d;
    return strict_difference(text, mine);
  }
  json_parser ref_read;
  const json_parser* reading = nullptr;
  d = written_out_reading(ref, &ref_read, &reading);
  if (!d.empty()) return d;
  const json_parser& read = reading != nullptr ? *reading : ref;
  for (int32_t i = -1; i <= ref.member_count; ++i) {
    if (key_index(&mine, i) != reference::key_index(&read, i)) return "key_index";
    const bool string = i >= 0 && i < ref.member_count && ref.value_types[i] == JSON_STRING;
    if (get_index(&mine, i) != reference::get_index(string ? &read : &ref, i)) return "get_index";
  }
  names.push_back("");
  // The first members' keys and the last one's, in the forms that reach the
  // escape reading and the comparison past the key.
  for (int32_t i = 0; i < ref.member_count; ++i) {
    if (i >= 4 && i != ref.member_count - 1) continue;
    const std::string key = reference::key_index(&read, i).value();
    names.push_back(key);
    names.push_back(key + "x");
    names.push_back(key.empty() ? "x" : key.substr(0, key.size() - 1));
    names.push_back(std::string(ref.key_starts[i], ref.key_lengths[i]));
    names.push_back(std::string(ref.key_starts[i], ref.key_lengths[i]) + "\": ");
  }
  for (const std::string& name : names) {
    d = lookup_difference(mine, ref, name, 0, reading);
    if (!d.empty()) return d;
  }
  d = encoder_difference(mine);
  if (!d.empty()) return d;

  // A record that held other texts, longer and shorter, reads this one the
  // same; so does one given a text inside its own copy.
  for (const char* before : {R"({"a": [1, 2, 3], "b": "a longer text than most keys"})", "{}"}) {
    if (json_parse(&mine, before) != 0 || json_parse(&mine, text) != 0) return "parse on reuse";
    d = record_difference(mine, ref);
    if (!d.empty()) return "on reuse: " + d;
  }
  if (ref.member_count > 0) {
    const std::string tail = ref.value_starts[0];
    json_parser ref_tail;
    const int32_t b_tail = reference::json_parse(&ref_tail, tail.c_str());
    const int32_t a_tail = json_parse(&mine, mine.value_starts[0]);
    // The tail is a text of its own, which may take a changed form.
    const bool changed = (a_tail == 0 && (changed_form(mine) || new_form(mine))) ||
                         (b_tail == 0 && changed_form(ref_tail));
    if (a_tail != b_tail && !changed) return "parse of own copy";
    if (a_tail == 0 && b_tail == 0 && !changed &&
        !(d = record_difference(mine, ref_tail)).empty()) {
      return "own copy: " + d;
    }
  }
  return "";
}

}  // namespace qm::test
