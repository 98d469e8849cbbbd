#pragma once
// The TCP endpoint: a listening socket in fd, the connection accepted last in
// client_fd.

#include <chrono>

#include "server_udp.hpp"

namespace qm {

// nullptr when the socket, its option or the record cannot be had (code 1).
socket_server* server_create_tcp();
// On failure the record is released: the caller must drop its pointer.
int32_t server_bind_tcp(socket_server* s, int32_t port);
// Stores the connection in client_fd (-1 on failure) and its peer's address
// in peer_addr. The connection is close-on-exec, sends without delay (no
// Nagle: replies and notifications are small and must leave at once), and
// ends within about 30 s once its peer has vanished without closing
// (keepalive probes and a user timeout).
int32_t server_accept_tcp(socket_server* s);
// Clears the length bytes, then reads into them.
ssize_t server_receive_tcp(socket_server* s, char* buffer, size_t length);
// The same read and failure, leaving the bytes past those read as they were:
// for a caller that keeps its own count of what it holds.
ssize_t server_read_tcp(socket_server* s, char* buffer, size_t length);
// The same read writing no line (-1 with errno set on failure), so that the
// caller can tell a failure from its own shutdown first.
ssize_t server_read_tcp_unreported(socket_server* s, char* buffer, size_t length);
// Line 66 of a failed read, for the system error err.
void server_report_receive_failure(int err);
// Writes the whole text or fails (0); never raises the broken-pipe signal.
int32_t server_send_tcp(socket_server* s, const char* text);
// Writes the whole text on client_fd before deadline (time_point::max() for
// none), leaving the descriptor's blocking mode alone and writing no line, so
// the caller can tell a failure from its own shutdown first: 1 once written,
// 0 when the connection failed (errno set; part of the text may have gone),
// -1 when the time ran out waiting for room (whatever would fit after the
// wait). Never raises SIGPIPE.
int32_t server_send_tcp_until(socket_server* s, const char* text,
                              std::chrono::steady_clock::time_point deadline);
// Line 78 of a failed send, for the system error err (ETIMEDOUT for a send
// that ran out of time).
void server_report_send_failure(int err);
// Closes client_fd of a TCP record; the record stays allocated.
int32_t server_close_client(socket_server* s);

}  // namespace qm
