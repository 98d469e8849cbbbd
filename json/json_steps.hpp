#pragma once
// The steps the parser and the encoder are built from, for the library's own
// code and its tests: a game reads and writes objects through
// json_parser.hpp and json_encoder.hpp alone.

#include <cstdint>

#include "json/json_encoder.hpp"
#include "json/json_parser.hpp"

namespace qm {

// The steps of json_parse, offered on their own. key_counter is the member
// count guessed from the text's quotes and commas; json_parse itself grows
// its arrays as it goes instead.
int32_t key_counter(const char* text);
// Offset of the "}" closing the "{" at p (nesting counted), or of the end.
int32_t skip_object(const char* p);
// Offset of the first "]" after the "[" at p, or of the end.
int32_t skip_array(const char* p);
// Key length + 1, or -1 when the text ends inside the key.
int32_t parse_key(json_parser* record, int32_t index, const char* q);
// Stored length + 1 (5 for "t" and "n", 6 for "f"), or -1 when no value starts at v.
int32_t parse_val(json_parser* record, int32_t index, const char* v);
// Releases what the record holds; always -1.
int32_t parse_error(json_parser* record);

// Appends a fragment without counting it in length: the add operations count
// before they call it.
void add_node(json_encoder* e, const char* fragment);

}  // namespace qm
