#include "json/json_encoder.hpp"

#include <array>
#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>
#include <string_view>
#include <utility>

#include "json/json_steps.hpp"
#include "os/per_thread.hpp"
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

// The thread's spares: none once they are gone (an encoder released after
// that, a static one at exit, releases its nodes for good).
struct spare_nodes {
  encoder_node* top = nullptr;
  int32_t count = 0;
  spare_nodes() = default;
  spare_nodes(const spare_nodes&) = delete;
  spare_nodes& operator=(const spare_nodes&) = delete;
  spare_nodes(spare_nodes&&) = delete;
  spare_nodes& operator=(spare_nodes&&) = delete;
  ~spare_nodes() {
    while (top != nullptr) {
      encoder_node* next = top->next;
      delete top;
      top = next;
    }
  }
};

encoder_node* take_node() {
  spare_nodes* spares = os::per_thread<spare_nodes>::get();
  encoder_node* node = spares == nullptr ? nullptr : spares->top;
  if (node == nullptr) return new encoder_node{nullptr, nullptr, {}};
  spares->top = node->next;
  --spares->count;
  // The old fragment stays until it is written over: resizing to a size it
  // had before writes nothing.
  return node;
}

// Releases the chain from first on: into the spares while they have room,
// in one splice and in their order, so that the next encoder built the same
// way takes each node back for a fragment of the size it had; for good
// otherwise.
void release_nodes(encoder_node* first) {
  if (first == nullptr) return;
  spare_nodes* spares = os::per_thread<spare_nodes>::get();
  encoder_node* kept = nullptr;
  encoder_node** tail = &kept;
  int32_t count = spares == nullptr ? 0 : spares->count;
  for (encoder_node* node = first; node != nullptr;) {
    encoder_node* next = node->next;
    if (spares == nullptr || count >= MAX_SPARE_NODES || node->text.capacity() > MAX_SPARE_TEXT) {
      delete node;
    } else {
      *tail = node;
      tail = &node->next;
      ++count;
    }
    node = next;
  }
  if (spares == nullptr) return;
  *tail = spares->top;
  spares->top = kept;
  spares->count = count;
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

// What each byte takes in a key or string: escaped are what would end the
// string (" and \) or break the line-per-message framing (bytes below 0x20);
// every other byte, UTF-8 included, goes as it is.
constexpr std::array<uint8_t, 256> ESCAPED_SIZE = [] {
  std::array<uint8_t, 256> size{};
  for (int c = 0; c < 256; ++c)
    size[c] = c < 0x20 ? 6 : 1;
  for (const unsigned char c : {'"', '\\', '\n', '\r', '\t'})
    size[c] = 2;
  return size;
}();

// A key or string measured in one walk: its length, and its escaped size.
struct measured {
  std::string_view text;
  size_t escaped;
};

measured measure(const char* text) {
  if (text == nullptr) return {"", 0};
  size_t length = 0;
  size_t escaped = 0;
  while (const auto c = static_cast<unsigned char>(text[length])) {
    escaped += ESCAPED_SIZE[c];
    ++length;
  }
  return {std::string_view(text, length), escaped};
}

// Copies the few bytes of a fragment piece without a library call: two
// fixed-size copies that overlap cover any length up to twice their size.
void copy_small(char* to, const char* from, size_t n) {
  if (n >= 8 && n <= 16) {
    std::memcpy(to, from, 8);
    std::memcpy(to + n - 8, from + n - 8, 8);
  } else if (n >= 4 && n < 8) {
    std::memcpy(to, from, 4);
    std::memcpy(to + n - 4, from + n - 4, 4);
  } else if (n < 4) {
    for (size_t k = 0; k < n; ++k)
      to[k] = from[k];
  } else {
    std::memcpy(to, from, n);
  }
}

// Writes text escaped, escaped bytes long, at w; gives the end.
char* write_escaped(char* w, std::string_view text, size_t escaped) {
  if (escaped == text.size()) {
    copy_small(w, text.data(), text.size());
    return w + text.size();
  }
  static constexpr char HEX[] = "0123456789abcdef";
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    if (ESCAPED_SIZE[byte] == 1) {
      *w++ = c;
      continue;
    }
    *w++ = '\\';
    switch (byte) {
      case '"':
      case '\\':
        *w++ = c;
        break;
      case '\n':
        *w++ = 'n';
        break;
      case '\r':
        *w++ = 'r';
        break;
      case '\t':
        *w++ = 't';
        break;
      default:
        *w++ = 'u';
        *w++ = '0';
        *w++ = '0';
        *w++ = HEX[byte >> 4];
        *w++ = HEX[byte & 0xF];
    }
  }
  return w;
}

// Appends a member whose fragment, "key": value with the key escaped, is
// written in place in its node; write_value writes the value_size bytes of
// the value at the pointer it is given.
template <typename WriteValue>
void add_member(json_encoder* e, const char* key, size_t value_size, WriteValue write_value) {
  if (e == nullptr) return;
  const measured k = measure(key);
  encoder_node* node = take_node();
  std::string& fragment = node->text;
  fragment.resize(k.escaped + 4 + value_size);
  char* w = fragment.data();
  *w++ = '"';
  w = write_escaped(w, k.text, k.escaped);
  std::memcpy(w, "\": ", 3);  // NOLINT(bugprone-not-null-terminated-result): mid-text
  write_value(w + 3);
  link_node(e, node);
  count_fragment(e, fragment.size());
}

void add_member(json_encoder* e, const char* key, std::string_view value) {
  add_member(e, key, value.size(), [value](char* w) { copy_small(w, value.data(), value.size()); });
}

// The length of "{" fragments joined by ", " "}", from the fragments
// themselves (add_node does not count its own).
size_t encoded_size(const json_encoder* e) {
  size_t size = 2;
  if (e == nullptr) return size;
  for (const encoder_node* node = e->first; node != nullptr; node = node->next)
    size += node->text.size() + (node == e->first ? 0 : 2);
  return size;
}

void write_encoded(char* w, const json_encoder* e) {
  *w++ = '{';
  if (e != nullptr) {
    for (const encoder_node* node = e->first; node != nullptr; node = node->next) {
      if (node != e->first) {
        std::memcpy(w, ", ", 2);  // NOLINT(bugprone-not-null-terminated-result): mid-text
        w += 2;
      }
      copy_small(w, node->text.data(), node->text.size());
      w += node->text.size();
    }
  }
  *w = '}';
}

// The text add_number writes of the value, in buffer (24 bytes). JSON holds
// no infinity or NaN: null, as JavaScript writes them. So go values whose
// integer part ftoa cannot write (it writes inf for them).
std::string_view number_text(double value, int32_t decimals, char* buffer) {
  const float single = static_cast<float>(value);
  if (std::isnan(single) || std::fabs(single) >= 2147483648.0F) return "null";
  ftoa(single, buffer, decimals);
  return buffer;
}

// Appends one element's text, after ", " from the second on.
void append_element(json_array_encoder* elements, std::string_view text) {
  if (elements == nullptr) return;
  if (elements->count++ > 0) elements->text += ", ";
  elements->text += text;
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
  const measured t = measure(text);
  add_member(e, key, t.escaped + 2, [t](char* w) {
    *w = '"';
    *write_escaped(w + 1, t.text, t.escaped) = '"';
  });
}

void add_number(json_encoder* e, const char* key, double value, int32_t decimals) {
  char number[24];
  add_member(e, key, number_text(value, decimals, number));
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
  // An encoder added to itself is encoded before it grows.
  if (&nested == e) return add_member(e, key, json_encode(e));
  add_member(e, key, encoded_size(&nested), [&nested](char* w) { write_encoded(w, &nested); });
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
  out->resize(encoded_size(e));
  write_encoded(out->data(), e);
}

std::string json_encode(const json_encoder* e) {
  std::string text;
  json_encode_to(e, &text);
  return text;
}

void clean_json_encoder(json_encoder* e) {
  if (e == nullptr) return;
  release_nodes(e->first);
  e->first = nullptr;
  e->last = nullptr;
  e->length = 0;
}

void ini_array_encoder(json_array_encoder* elements) {
  if (elements == nullptr) return;
  elements->text.clear();
  elements->count = 0;
}

void add_element_string(json_array_encoder* elements, const char* text) {
  if (elements == nullptr) return;
  const measured t = measure(text);
  if (elements->count++ > 0) elements->text += ", ";
  const size_t at = elements->text.size();
  elements->text.resize(at + t.escaped + 2);
  char* w = elements->text.data() + at;
  *w = '"';
  *write_escaped(w + 1, t.text, t.escaped) = '"';
}

void add_element_integer(json_array_encoder* elements, int32_t value) {
  char number[12];
  const auto written = std::to_chars(number, number + sizeof number, value);
  append_element(elements, std::string_view(number, written.ptr - number));
}

void add_element_number(json_array_encoder* elements, double value, int32_t decimals) {
  char number[24];
  append_element(elements, number_text(value, decimals, number));
}

void add_element_boolean(json_array_encoder* elements, int32_t value) {
  append_element(elements, value != 0 ? "true" : "false");
}

void add_element_null(json_array_encoder* elements) {
  append_element(elements, "null");
}

void add_element_object(json_array_encoder* elements, const json_encoder* object) {
  if (elements == nullptr) return;
  if (elements->count++ > 0) elements->text += ", ";
  const size_t at = elements->text.size();
  elements->text.resize(at + encoded_size(object));
  write_encoded(elements->text.data() + at, object);
}

void add_array_of(json_encoder* encoder, const char* key, const json_array_encoder* elements) {
  const std::string_view text = elements == nullptr ? "" : std::string_view(elements->text);
  add_member(encoder, key, text.size() + 2, [text](char* w) {
    *w = '[';
    std::memcpy(w + 1, text.data(), text.size());
    w[1 + text.size()] = ']';
  });
}

void clean_json_array_encoder(json_array_encoder* elements) {
  if (elements == nullptr) return;
  std::string().swap(elements->text);
  elements->count = 0;
}

}  // namespace qm
