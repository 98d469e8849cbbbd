#include "json/json_encoder.hpp"

#include <charconv>
#include <limits>
#include <string_view>
#include <utility>

#include "util/str.hpp"

namespace qm {

namespace {

std::string_view text_of(const char* text) {
  return text == nullptr ? "" : text;
}

void append_node(json_encoder* e, std::string fragment) {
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
void count_fragment(json_encoder* e, size_t fragment_length) {
  const int64_t grown = static_cast<int64_t>(e->length) + static_cast<int64_t>(fragment_length) + 2;
  const int64_t top = std::numeric_limits<int32_t>::max();
  e->length = static_cast<int32_t>(grown > top ? top : grown);
}

void add_fragment(json_encoder* e, std::string fragment) {
  if (e == nullptr) return;
  count_fragment(e, fragment.size());
  append_node(e, std::move(fragment));
}

// Appends text with what would end the string or break the line-per-message
// framing escaped; every other byte, UTF-8 included, goes as it is.
void append_escaped(std::string* out, std::string_view text) {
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
std::string member(const char* key, std::string_view value) {
  const std::string_view k = text_of(key);
  std::string fragment;
  fragment.reserve(k.size() + value.size() + 4);
  fragment += '"';
  append_escaped(&fragment, k);
  fragment += "\": ";
  fragment += value;
  return fragment;
}

}  // namespace

json_encoder::json_encoder(json_encoder&& other) noexcept
    : first(std::exchange(other.first, nullptr)),
      last(std::exchange(other.last, nullptr)),
      length(std::exchange(other.length, 0)) {}

json_encoder& json_encoder::operator=(json_encoder&& other) noexcept {
  if (this != &other) {
    clean_json_encoder(this);
    first = std::exchange(other.first, nullptr);
    last = std::exchange(other.last, nullptr);
    length = std::exchange(other.length, 0);
  }
  return *this;
}

json_encoder::~json_encoder() {
  clean_json_encoder(this);
}

void ini_encoder(json_encoder* e) {
  clean_json_encoder(e);
}

void add_string(json_encoder* e, const char* key, const char* text) {
  const std::string_view t = text_of(text);
  std::string quoted;
  quoted.reserve(t.size() + 2);
  quoted += '"';
  append_escaped(&quoted, t);
  quoted += '"';
  add_fragment(e, member(key, quoted));
}

void add_number(json_encoder* e, const char* key, double value, int32_t decimals) {
  char number[24];
  ftoa(static_cast<float>(value), number, decimals);
  add_fragment(e, member(key, number));
}

void add_integer(json_encoder* e, const char* key, int32_t value) {
  char number[12];
  const auto written = std::to_chars(number, number + sizeof number, value);
  add_fragment(e, member(key, std::string_view(number, written.ptr - number)));
}

void add_boolean(json_encoder* e, const char* key, int32_t flag) {
  add_fragment(e, member(key, flag != 0 ? "true" : "false"));
}

void add_array(json_encoder* e, const char* key, const char* array_text) {
  add_fragment(e, member(key, text_of(array_text)));
}

void add_object(json_encoder* e, const char* key, const json_encoder& nested) {
  add_fragment(e, member(key, json_encode(&nested)));
}

void add_value(json_encoder* e, const char* fragment) {
  add_fragment(e, std::string(text_of(fragment)));
}

void add_node(json_encoder* e, const char* fragment) {
  if (e == nullptr) return;
  append_node(e, std::string(text_of(fragment)));
}

std::string json_encode(const json_encoder* e) {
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

void clean_json_encoder(json_encoder* e) {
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

}  // namespace qm
