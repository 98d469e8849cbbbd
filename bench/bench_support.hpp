#pragma once
// What the server benchmarks share: the echo handler they serve and a
// client's connection to the server under test.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>

#include "json/json_encoder.hpp"
#include "json/json_parser.hpp"
#include "server/quillmarigold_server.hpp"

namespace qm::bench {

// Replies {"code": 200, "key": <the body's "key", or none>}.
inline int32_t echo(int32_t client_id, json_parser* body) {
  json_encoder reply;
  add_integer(&reply, "code", 200);
  auto value = body != nullptr ? get_value(body, "key") : std::nullopt;
  add_string(&reply, "key", value ? value->c_str() : "none");
  send_client(client_id, &reply);
  return 1;
}

// A loopback connection that sends without delay and gives up a read after
// 5 s, or -1.
inline int connect_to(int port) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return -1;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  timeval tv{5, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  int on = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

}  // namespace qm::bench
