#pragma once
// Runs the library's JSON parser and encoder and the frozen reference side by
// side on one text and says where they part: parse results, the stored
// positions and lengths, every lookup for a set of names, and the bytes the
// encoders write of the members. Shared by the differential test and the
// parser's fuzz target.

#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <vector>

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

inline bool same_double(double a, double b) {
  return std::memcmp(&a, &b, sizeof a) == 0;
}

inline std::string lookup_difference(const json_parser& mine, const json_parser& ref,
                                     const std::string& name, int depth);

inline std::string nested_difference(const json_parser& mine, const json_parser& ref,
                                     const std::string& name, int depth) {
  std::unique_ptr<json_parser> a = get_object(&mine, name.c_str());
  std::unique_ptr<json_parser> b = reference::get_object(&ref, name.c_str());
  if ((a == nullptr) != (b == nullptr)) return "get_object found";
  if (a == nullptr || depth >= 1) return "";
  std::string d = record_difference(*a, *b);
  for (int32_t i = 0; d.empty() && i < b->member_count && i < 4; ++i)
    d = lookup_difference(*a, *b, reference::key_index(b.get(), i).value(), depth + 1);
  return d.empty() ? "" : "nested " + d;
}

inline std::string lookup_difference(const json_parser& mine, const json_parser& ref,
                                     const std::string& name, int depth) {
  const char* n = name.c_str();
  const std::string of = " of \"" + name + "\"";
  if (search_index(&mine, n) != reference::search_index(&ref, n)) return "search_index" + of;
  if (get_pos(&mine, n) != reference::get_pos(&ref, n)) return "get_pos" + of;
  if (get_value(&mine, n) != reference::get_value(&ref, n)) {
    return "get_value" + of + ": " + show(get_value(&mine, n)) + " vs " +
           show(reference::get_value(&ref, n));
  }
  if (get_type(&mine, n) != reference::get_type(&ref, n)) return "get_type" + of;
  if (!same_double(get_number(&mine, n), reference::get_number(&ref, n))) return "get_number" + of;
  if (get_integer(&mine, n) != reference::get_integer(&ref, n)) return "get_integer" + of;
  if (get_boolean(&mine, n) != reference::get_boolean(&ref, n)) return "get_boolean" + of;
  if (get_array(&mine, n) != reference::get_array(&ref, n)) return "get_array" + of;
  const std::string d = nested_difference(mine, ref, name, depth);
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
        reference::add_number(&b, k, get_number(&mine, k), i % 4);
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
  if (a != b) return "json_parse " + std::to_string(a) + " vs " + std::to_string(b);
  if (b != 0) return "";
  std::string d = record_difference(mine, ref);
  if (!d.empty()) return d;
  for (int32_t i = -1; i <= ref.member_count; ++i) {
    if (key_index(&mine, i) != reference::key_index(&ref, i)) return "key_index";
    if (get_index(&mine, i) != reference::get_index(&ref, i)) return "get_index";
  }
  names.push_back("");
  // The first members' keys and the last one's, in the forms that reach the
  // escape reading and the comparison past the key.
  for (int32_t i = 0; i < ref.member_count; ++i) {
    if (i >= 4 && i != ref.member_count - 1) continue;
    const std::string key = reference::key_index(&ref, i).value();
    names.push_back(key);
    names.push_back(key + "x");
    names.push_back(key.empty() ? "x" : key.substr(0, key.size() - 1));
    names.push_back(std::string(ref.key_starts[i], ref.key_lengths[i]));
    names.push_back(std::string(ref.key_starts[i], ref.key_lengths[i]) + "\": ");
  }
  for (const std::string& name : names) {
    d = lookup_difference(mine, ref, name, 0);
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
    if (json_parse(&mine, mine.value_starts[0]) != b_tail) return "parse of own copy";
    if (b_tail == 0 && !(d = record_difference(mine, ref_tail)).empty()) return "own copy: " + d;
  }
  return "";
}

}  // namespace qm::test
