#pragma once
// One record type for every network endpoint, the process-wide socket error
// code, and the UDP endpoint.

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "../os/sockaddr.hpp"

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
  // UDP only: the local address the datagram received last was sent to, the
  // source of the answer, so a machine asked at one of its addresses answers
  // from it. Zero leaves the choice to the routing.
  in_addr reply_from;
  int32_t (*bind_op)(socket_server*, int32_t port);
  ssize_t (*receive_op)(socket_server*, char* buffer, size_t length);
  int32_t (*send_op)(socket_server*, const char* text);
  int32_t (*accept_op)(socket_server*);
};

// Code of the latest failing socket operation (0 until one fails), an index
// into serrlib.
extern std::atomic<int32_t> serrno;
extern const char* const serrlib[8];

// nullptr when the socket or the record cannot be had (code 1, line 81).
socket_server* server_create_udp();
// On failure the record is released: the caller must drop its pointer.
int32_t server_bind(socket_server* s, int32_t port);
// Records the sender in peer_addr and the address it was sent to in reply_from.
ssize_t server_receive_udp(socket_server* s, char* buffer, size_t length);
// Sends to peer_addr, the sender of the datagram received last, from reply_from.
int32_t server_send_udp(socket_server* s, const char* text);
// Closes fd (not client_fd) and frees the record, even when the close fails.
void server_close(socket_server* s);
// A copy sharing both descriptors: free it with delete, never server_close,
// which would close the source's socket. nullptr with code 1 and no line when
// memory runs out.
socket_server* server_clone(const socket_server* s);

}  // namespace qm
