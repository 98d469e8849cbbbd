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

// Nodes released on this thread, kept with their fragments' storage for its
// next adds, so that a reply built per request allocates nothing once warm.
// Bounded, and fragments that grew large are not kept.
constexpr int32_t MAX_SPARE_NODES = 64;
constexpr size_t MAX_SPARE_TEXT = 256;

struct spare_list {
  encoder_node* top = nullptr;
  int32_t count = 0;
  ~spare_list();
};
thread_local spare_list spares;
// Set once the thread's spares are gone: an encoder released after that (a
// static one at exit) releases its nodes for good.
thread_local bool spares_closed = false;

spare_list::~spare_list() {
  spares_closed = true;
  while (top != nullptr) {
    encoder_node* next = top->next;
    delete top;
    top = next;
  }
  count = 0;
}

encoder_node* take_node() {
  if (spares_closed || spares.top == nullptr) return new encoder_node{nullptr, nullptr, {}};
  encoder_node* node = spares.top;
  spares.top = node->next;
  --spares.count;
  node->text.clear();
  return node;
}

void release_node(encoder_node* node) {
  if (spares_closed || spares.count >= MAX_SPARE_NODES || node->text.capacity() > MAX_SPARE_TEXT) {
    delete node;
    return;
  }
  node->prev = nullptr;
  node->next = spares.top;
  spares.top = node;
  ++spares.count;
}

void link_node(json_encoder* e, encoder_node* node) {
  node->prev = e->last;
  node->next = nullptr;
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

// A new last node whose fragment is "key": with the key escaped; the caller
// appends the value to it in place, then counts it.
std::string* begin_member(json_encoder* e, const char* key) {
  encoder_node* node = take_node();
  link_node(e, node);
  std::string* fragment = &node->text;
  *fragment += '"';
  append_escaped(fragment, text_of(key));
  *fragment += "\": ";
  return fragment;
}

void add_member(json_encoder* e, const char* key, std::string_view value) {
  if (e == nullptr) return;
  std::string* fragment = begin_member(e, key);
  *fragment += value;
  count_fragment(e, fragment->size());
}

void append_encoded(const json_encoder* e, std::string* out) {
  if (e == nullptr) return;
  for (const encoder_node* node = e->first; node != nullptr; node = node->next) {
    if (node != e->first) *out += ", ";
    *out += node->text;
  }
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
  if (e == nullptr) return;
  std::string* fragment = begin_member(e, key);
  *fragment += '"';
  append_escaped(fragment, text_of(text));
  *fragment += '"';
  count_fragment(e, fragment->size());
}

void add_number(json_encoder* e, const char* key, double value, int32_t decimals) {
  char number[24];
  ftoa(static_cast<float>(value), number, decimals);
  add_member(e, key, number);
}

void add_integer(json_encoder* e, const char* key, int32_t value) {
  char number[12];
  const auto written = std::to_chars(number, number + sizeof number, value);
  add_member(e, key, std::string_view(number, written.ptr - number));
}

void add_boolean(json_encoder* e, const char* key, int32_t flag) {
  add_member(e, key, flag != 0 ? "true" : "false");
}

void add_array(json_encoder* e, const char* key, const char* array_text) {
  add_member(e, key, text_of(array_text));
}

void add_object(json_encoder* e, const char* key, const json_encoder& nested) {
  if (e == nullptr) return;
  // An encoder added to itself is encoded before it grows.
  if (&nested == e) return add_member(e, key, json_encode(e));
  std::string* fragment = begin_member(e, key);
  *fragment += '{';
  append_encoded(&nested, fragment);
  *fragment += '}';
  count_fragment(e, fragment->size());
}

void add_value(json_encoder* e, const char* fragment) {
  if (e == nullptr) return;
  add_node(e, fragment);
  count_fragment(e, e->last->text.size());
}

void add_node(json_encoder* e, const char* fragment) {
  if (e == nullptr) return;
  encoder_node* node = take_node();
  node->text = text_of(fragment);
  link_node(e, node);
}

void json_encode_to(const json_encoder* e, std::string* out) {
  if (out == nullptr) return;
  out->clear();
  out->reserve(e == nullptr || e->length < 0 ? 2 : static_cast<size_t>(e->length) + 2);
  *out += '{';
  append_encoded(e, out);
  *out += '}';
}

std::string json_encode(const json_encoder* e) {
  std::string text;
  json_encode_to(e, &text);
  return text;
}

void clean_json_encoder(json_encoder* e) {
  if (e == nullptr) return;
  encoder_node* node = e->first;
  while (node != nullptr) {
    encoder_node* next = node->next;
    release_node(node);
    node = next;
  }
  e->first = nullptr;
  e->last = nullptr;
  e->length = 0;
}

}  // namespace qm
