#pragma once
// One record type for every network endpoint, the process-wide socket error
// code, and the UDP endpoint.

#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/types.h>

#include <atomic>
#include <cstddef>
#include <cstdint>

namespace qm {

constexpr int32_t SERVER_UDP = 1;
constexpr int32_t SERVER_TCP = 2;

// Allocated with new by its creating operation. The slots are filled once by
// that operation and select the kind's functions.
struct socket_server {
  int32_t kind;
  int32_t fd;
  int32_t client_fd;
  sockaddr_in local_addr;
  sockaddr_in peer_addr;
  socklen_t peer_addr_len;
  int32_t (*bind_op)(socket_server*, int32_t port);
  ssize_t (*receive_op)(socket_server*, char* buffer, size_t length);
  int32_t (*send_op)(socket_server*, const char* text);
  int32_t (*accept_op)(socket_server*);
};

// Code of the latest failing socket operation (0 until one fails), an index
// into serrlib.
extern std::atomic<int32_t> serrno;
extern const char* const serrlib[8];

socket_server* server_create_udp();
// On failure the record is released: the caller must drop its pointer.
int32_t server_bind(socket_server* s, int32_t port);
ssize_t server_receive_udp(socket_server* s, char* buffer, size_t length);
int32_t server_send_udp(socket_server* s, const char* text);
void server_close(socket_server* s);
socket_server* server_clone(const socket_server* s);

}  // namespace qm
