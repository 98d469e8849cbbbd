#pragma once
// The demonstration server's request handler and its standard output, kept
// apart from its main so that tests run the same handler in process.

#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>

#include "json/json_encoder.hpp"
#include "json/json_parser.hpp"
#include "server/quillmarigold_server.hpp"
#include "util/line_writer.hpp"

namespace qm::demonstration {

// The handler's lines, from every client thread, through one writer thread:
// a write per line would queue the threads on the file's lock in the kernel.
// Started with the first request, and flushed at the exit.
inline line_writer* standard_output() {
  static line_writer* const out = [] {
    line_writer* w = line_writer_start(STDOUT_FILENO);
    std::atexit([] { line_writer_flush(standard_output()); });
    return w;
  }();
  return out;
}

// POST aze/rty: prints the body's "key" and replies {"code": 200, "etat": "ok"}.
inline int32_t handler(int32_t client_id, json_parser* body) {
  const std::optional<std::string> key = body ? get_value(body, "key") : std::nullopt;
  line_writer_print(standard_output(), "Handler : %d - %s\n", client_id,
                    key ? key->c_str() : "(null)");

  json_encoder reply;
  ini_encoder(&reply);
  add_integer(&reply, "code", 200);
  add_string(&reply, "etat", "ok");
  send_client(client_id, &reply);
  clean_json_encoder(&reply);
  return 1;
}

}  // namespace qm::demonstration
