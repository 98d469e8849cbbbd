// Feeds arbitrary bytes to the request dispatcher as the stream of a client's
// request connection, read by read until it ends, with handlers that read the
// parsed body every way a handler can. The connection is a record whose
// receive slot copies the input, so no socket is involved.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>

#include "json/json_parser.hpp"
#include "net/server_udp.hpp"
#include "server/quillmarigold_server.hpp"

namespace {

using namespace qm;

const uint8_t* input_data = nullptr;
size_t input_size = 0;
size_t input_done = 0;
int input_ends = 0;

// The rest of the input in reads of at most 1000 bytes, then the end.
ssize_t receive_input(socket_server*, char* buffer, size_t length) {
  std::memset(buffer, 0, length);
  size_t n = std::min({input_size - input_done, length, size_t(1000)});
  std::memcpy(buffer, input_data + input_done, n);
  input_done += n;
  if (n == 0) ++input_ends;
  return static_cast<ssize_t>(n);
}

int32_t no_send(socket_server*, const char*) {
  return 0;
}

// Every lookup on the body; nested objects one level down.
int32_t read_body(int32_t, json_parser* body) {
  if (body == nullptr) return -1;
  for (int32_t i = 0; i < body->member_count && i < 16; ++i) {
    const std::optional<std::string> key = key_index(body, i);
    if (!key) return -1;
    get_index(body, i);
    get_type(body, key->c_str());
    get_number(body, key->c_str());
    get_integer(body, key->c_str());
    get_boolean(body, key->c_str());
    get_array(body, key->c_str());
    if (std::unique_ptr<json_parser> nested = get_object(body, key->c_str())) {
      get_value(nested.get(), "");
      clean_json_parser(nested.get());
    }
  }
  return get_value(body, "key") ? 1 : -1;
}

int32_t no_body(int32_t, json_parser* body) {
  return body == nullptr ? 1 : -1;
}

socket_server fake_channel() {
  socket_server s{};
  s.kind = SERVER_TCP;
  s.fd = -1;
  s.client_fd = -1;
  s.receive_op = receive_input;
  s.send_op = no_send;
  return s;
}

}  // namespace

// libFuzzer's entries, declared by no header of its own.
extern "C" int LLVMFuzzerInitialize(int*, char***);
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  ini_server();
  // An incomplete request is taken as soon as a read finds nothing.
  set_request_quiet_time(0);
  add_handler("POST", "aze/rty", read_body);
  add_handler("POST", "a", read_body);
  add_handler("GET", "aze/rty", no_body);
  add_handler("GET", "a", no_body);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  input_data = data;
  input_size = size;
  input_done = 0;
  input_ends = 0;
  socket_server requests = fake_channel();
  socket_server notifications = fake_channel();
  client c{0, &requests, &notifications, nullptr, {}};
  // Each call takes at least one byte until the end has been read twice.
  for (size_t calls = 0; input_ends < 2 && calls <= size + 2; ++calls)
    receive_client(&c);
  if (input_ends < 2) __builtin_trap();
  return 0;
}
