#pragma once
// The TCP endpoint: a listening socket in fd, the connection accepted last in
// client_fd.

#include "server_udp.hpp"

namespace qm {

// nullptr when the socket, its option or the record cannot be had (code 1).
socket_server* server_create_tcp();
// On failure the record is released: the caller must drop its pointer.
int32_t server_bind_tcp(socket_server* s, int32_t port);
// Stores the connection in client_fd (-1 on failure) and its peer's address
// in peer_addr.
int32_t server_accept_tcp(socket_server* s);
// Clears the length bytes, then reads into them.
ssize_t server_receive_tcp(socket_server* s, char* buffer, size_t length);
// The same read and failure, leaving the bytes past those read as they were:
// for a caller that keeps its own count of what it holds.
ssize_t server_read_tcp(socket_server* s, char* buffer, size_t length);
// Writes the whole text or fails (0); never raises the broken-pipe signal.
int32_t server_send_tcp(socket_server* s, const char* text);
// Closes client_fd of a TCP record; the record stays allocated.
int32_t server_close_client(socket_server* s);

}  // namespace qm
