#pragma once
// The server core: discovery over UDP, the connection acceptor that pairs a
// request and a notification connection into one client, the per-client
// request dispatch to registered handlers, and replies and notifications.

#include <cstdint>

#include "../json/json_encoder.hpp"
#include "../net/server_udp.hpp"
#include "../util/arraylist.hpp"
#include "client.hpp"

namespace qm {

// Filled before any service starts, only read afterwards.
extern arraylist get, post;

struct server_pair {
  socket_server* request_server;
  socket_server* notification_server;
  // Polled beside the listeners so that the acceptor can be woken; -1 when
  // none could be made.
  int32_t wake_fd = -1;
};

// 1 once the discovery thread runs on port, 0 on failure.
int32_t launch_udp_server(int32_t port);

void ini_server();
// Files handler under resource for the method "GET" or "POST"; other methods
// file nothing.
void add_handler(const char* method, const char* resource, request_handler handler);
// Dispatches the next request of c's stream, reading only when no complete
// one is held: 1 when its handler succeeded. An incomplete POST is taken as it
// stands once no byte has come for the quiet time, or when the connection ends.
int32_t receive_client(client* c);
// The quiet time in milliseconds (500 unless set); any thread, any time.
void set_request_quiet_time(int32_t milliseconds);
// 1 once the acceptor runs on port (requests) and port + 1 (notifications).
// It pairs each connection with the oldest one of the other kind that waits
// from the same address; a connection waits at most 10 s for its other half.
int32_t launch_tcp_server(int32_t port);
// Enters the client whose connections the two listeners hold in client_fd and
// starts its thread: the new id, or -1 (both connections are closed then).
int32_t start_client(socket_server* request_listener, socket_server* notification_listener);

// The object text and a newline on the request connection of client id.
int32_t send_client(int32_t id, json_encoder* encoder);
// "method resource\n" and the object text with a newline on c's notification
// connection; c is a client that get_client gave, or none (gives 0).
int32_t notify_client(client* c, const char* method, const char* resource, json_encoder* encoder);
// Notifies every live client in id order; stops at the first failure (0).
int32_t notify_all(const char* method, const char* resource, json_encoder* encoder);

// Thread entries (POSIX threads, detached). udp_thread takes the bound UDP
// endpoint, tcp_thread the server_pair, client_thread the client id carried
// in the pointer value itself, so each thread has its own copy.
void* udp_thread(void* endpoint);
void* tcp_thread(void* pair);
void* client_thread(void* client_id);

}  // namespace qm
