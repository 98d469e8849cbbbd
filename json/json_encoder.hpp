#pragma once
// Builds one JSON object text from members added one at a time, each
// formatted at once into its fragment ("key": value). In keys and string
// texts a double quote is written \" and a backslash \\, and bytes below 0x20
// as \n, \r, \t or \u00XX, so that no text ends its string early or breaks
// the one-line framing of messages; every other byte, UTF-8 included, goes
// as it is. Array texts and add_value fragments are the caller's and are
// written verbatim. The layout (", " between members, ": " after keys) is the
// one older peers of the dialect read, which needed it.

#include <cstdint>
#include <string>

namespace qm {

struct encoder_node {
  encoder_node* prev;
  encoder_node* next;
  std::string text;
};

// Owns its nodes: they go with the encoder. Not copyable (the nodes would be
// released twice); a move hands them over. Each add formats its fragment in
// place in its node; released nodes are kept (a few per thread, with their
// fragments' storage) for the thread's next adds.
struct json_encoder {
  encoder_node* first = nullptr;
  encoder_node* last = nullptr;
  // Length of the encoded text while there is a member: fragments plus 2 each.
  int32_t length = 0;

  json_encoder() = default;
  json_encoder(const json_encoder&) = delete;
  json_encoder& operator=(const json_encoder&) = delete;
  json_encoder(json_encoder&& other) noexcept;
  json_encoder& operator=(json_encoder&& other) noexcept;
  ~json_encoder();
};

// Empties the encoder (members it still holds are released).
void ini_encoder(json_encoder* e);
void add_string(json_encoder* e, const char* key, const char* text);
// The value in single precision, decimals truncated, never rounded; null
// for an infinity or a NaN, which JSON cannot hold, and for a value of
// 2^31 or more in size, whose integer part would read inf.
void add_number(json_encoder* e, const char* key, double value, int32_t decimals);
void add_integer(json_encoder* e, const char* key, int32_t value);
void add_boolean(json_encoder* e, const char* key, int32_t flag);
// array_text is written as given, brackets included.
void add_array(json_encoder* e, const char* key, const char* array_text);
// Copies the nested object's text; nested stays its owner's.
void add_object(json_encoder* e, const char* key, const json_encoder& nested);
// A ready fragment, written verbatim.
void add_value(json_encoder* e, const char* fragment);
// "{" fragments joined by ", " "}"; "{}" when empty.
std::string json_encode(const json_encoder* e);
// The same text into *out, replacing what it held: a buffer kept by the
// caller is reused, so encoding allocates nothing once it is large enough.
void json_encode_to(const json_encoder* e, std::string* out);
void clean_json_encoder(json_encoder* e);

// An array built from elements added in order, then filed as one member
// with add_array_of: "[" elements joined by ", " "]". Strings are escaped
// as keys and strings are; numbers, booleans and null written as the member
// adds write them; an object as its encoder's text.
struct json_array_encoder {
  std::string text;  // the elements so far, joined by ", "
  int32_t count = 0;
};

// Empties the array encoder (its storage kept for the next elements).
void ini_array_encoder(json_array_encoder* elements);
void add_element_string(json_array_encoder* elements, const char* text);
void add_element_integer(json_array_encoder* elements, int32_t value);
// As add_number: single precision, decimals truncated; null where JSON cannot hold it.
void add_element_number(json_array_encoder* elements, double value, int32_t decimals);
void add_element_boolean(json_array_encoder* elements, int32_t value);
void add_element_null(json_array_encoder* elements);
void add_element_object(json_array_encoder* elements, const json_encoder* object);
// Files the elements as the member key; the array encoder is left as it was.
void add_array_of(json_encoder* encoder, const char* key, const json_array_encoder* elements);
// Releases what the array encoder holds.
void clean_json_array_encoder(json_array_encoder* elements);

}  // namespace qm
