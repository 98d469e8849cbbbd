#pragma once
// Request handlers the server tests file: each replies one member.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>

#include "json/json_encoder.hpp"
#include "json/json_parser.hpp"
#include "server/quillmarigold_server.hpp"

namespace qm::test {

inline void reply(int32_t client_id, const char* key, const std::string& text) {
  json_encoder e;
  add_string(&e, key, text.c_str());
  send_client(client_id, &e);
}

// {"id": "<the client's id>"}, what remote::ask_id reads.
inline int32_t whoami(int32_t client_id, json_parser*) {
  reply(client_id, "id", std::to_string(client_id));
  return 1;
}

// The size of the member big replies, set by the test before it asks.
inline std::atomic<size_t> big_reply_size{0};

// {"fill": "xxx..."}, big_reply_size bytes of it: more than a peer that does
// not read can take in.
inline int32_t big(int32_t client_id, json_parser*) {
  reply(client_id, "fill", std::string(big_reply_size.load(), 'x'));
  return 1;
}

}  // namespace qm::test
