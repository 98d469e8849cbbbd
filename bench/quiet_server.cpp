// The demonstration's request path on the library, without its standard
// output: the same handler, lookup and reply, so that a load run shows what the
// library itself costs beside the bare server.
//
//   quiet_server [--io-threads N] REQUEST_PORT DISCOVERY_PORT   (notifications on REQUEST_PORT + 1)
//
// With --io-threads N the clients are served on N event loops, otherwise on a
// thread each.
// Runs until it is killed; error lines go to standard error.

#include <unistd.h>

#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>

#include "json/json_encoder.hpp"
#include "json/json_parser.hpp"
#include "server/quillmarigold_server.hpp"

namespace {

int32_t quiet_handler(int32_t client_id, qm::json_parser* body) {
  const std::optional<std::string> key = body ? qm::get_value(body, "key") : std::nullopt;
  (void)key;
  qm::json_encoder reply;
  qm::ini_encoder(&reply);
  qm::add_integer(&reply, "code", 200);
  qm::add_string(&reply, "etat", "ok");
  qm::send_client(client_id, &reply);
  qm::clean_json_encoder(&reply);
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  int32_t io_threads = 0;
  if (argc == 5 && std::string(argv[1]) == "--io-threads") {
    io_threads = std::atoi(argv[2]);
    argv += 2;
    argc -= 2;
  }
  if (argc != 3 || io_threads < 0) {
    std::fprintf(stderr, "usage: %s [--io-threads N] REQUEST_PORT DISCOVERY_PORT\n", argv[0]);
    return 2;
  }
  qm::set_io_threads(io_threads);
  // A client that goes away in the middle of a reply must not end the run.
  std::signal(SIGPIPE, SIG_IGN);
  qm::ini_server();
  qm::add_handler("POST", "aze/rty", quiet_handler);
  if (qm::launch_udp_server(std::atoi(argv[2])) == 0) return 1;
  if (qm::launch_tcp_server(std::atoi(argv[1])) == 0) return 1;
  for (;;)
    pause();
}
