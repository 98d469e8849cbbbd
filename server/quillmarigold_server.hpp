#pragma once
// The server core: discovery over UDP, the connection acceptor that pairs a
// request and a notification connection into one client, the per-client
// request dispatch to registered handlers, and replies and notifications.

#include <cstddef>
#include <cstdint>

#include "../json/json_encoder.hpp"
#include "../util/arraylist.hpp"
#include "client.hpp"

namespace qm {

struct server_pair {
  socket_server* request_server = nullptr;
  socket_server* notification_server = nullptr;
  // Polled beside the listeners so that the acceptor can be woken; -1 when
  // none could be made.
  int32_t wake_fd = -1;
};

// 1 once the discovery thread runs on port (0: one the system picks, see
// bound_discovery_port), 0 on failure.
int32_t launch_udp_server(int32_t port);

// Ends discovery and the acceptors, removes every client (the peers see their
// connections closed), waits until every thread the library started has
// ended, and releases the ports: 1 then, 0 when nothing was running. Safe from
// any thread but the library's own (a handler or an event), where it gives -1
// at once and stops nothing. Afterwards the services may be launched again,
// on the same ports, with ids from 0; handlers, events and settings stay.
int32_t stop_server();

// Runs with the client's id on the client's own thread, with no lock of the
// library held: it may reply, notify or broadcast.
using client_event = void (*)(int32_t client_id);
// on_join runs before the client's first request is read; on_leave exactly
// once per client, after its removal, whatever removed it. Either may be
// none. Filed before the services start, like the handlers.
void set_client_events(client_event on_join, client_event on_leave);

// Empties both handler tables, releasing every entry filed before, so it may
// be called again (between runs, not while the services run).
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
// How long, in milliseconds, an accepted connection waits for its other half
// before it is closed (10000 unless set); any thread, any time.
void set_pair_wait_time(int32_t milliseconds);
// 1 once the acceptor runs on port (requests) and port + 1 (notifications).
// It pairs each connection with the oldest one of the other kind that waits
// from the same address; a connection waits at most the pair wait time for
// its other half.
// Port 0 binds a free pair, see bound_request_port.
int32_t launch_tcp_server(int32_t port);

// The ports the latest launches bound (the request port; notifications are on
// the one above), also after asking for 0; 0 once stopped or before any.
int32_t bound_discovery_port();
int32_t bound_request_port();

// Failed requests in a row that remove a client, 3 unless set; 0 for never.
// A client whose connection has ended goes after at most 3 all the same.
void set_failure_limit(int32_t failures);

// Clients one peer address may hold at once, 0 (no cap) unless set: a pair
// past it is closed as it pairs (line 102). Many clients of one machine (tests,
// benchmarks) need none; a game on a LAN is safer with a few, 8 say.
void set_clients_per_address(int32_t clients);
// How long a request may take to arrive whole from its first byte, in
// milliseconds (10000 unless set; 0 for no limit). A request still incomplete
// then fails as an overlong one (lines 222 and 219), its bytes dropped; an
// incomplete POST that goes quiet before is still served after the quiet time.
void set_request_time_limit(int32_t milliseconds);

// Sends never wait on a peer: a message goes straight to the socket when
// nothing waits on its connection, and what the socket does not take is
// queued (one queue per connection, in order, messages never cut or mixed)
// for the server's writer thread, which writes it as the peer reads. A
// client is removed, with the lines of a send that timed out (server_tcp 78,
// then 254 or 276), once the oldest byte of one of its queues has waited the
// send time limit, or when a send would take that queue past the queue limit
// (that send then gives 0).
//
// The send time limit in milliseconds; 0 for none. Default 5000.
void set_send_time_limit(int32_t milliseconds);
// The most bytes one connection's queue may hold; 0 for no limit. Default
// 1 MiB. Any thread, any time; it applies to the sends that follow.
void set_send_queue_limit(size_t bytes);

// The object text and a newline on the request connection of client id:
// 1 once written or queued, 0 on failure (or for a client gone).
int32_t send_client(int32_t id, json_encoder* encoder);
// "method resource\n" and the object text with a newline on c's notification
// connection; c is a client that get_client gave, or none (gives 0).
int32_t notify_client(client* c, const char* method, const char* resource, json_encoder* encoder);
// Notifies every client still connected, in id order, each once, even after
// a failure: 1 when every message was written or queued, 0 when any failed.
// A client removed before its turn is skipped without a line. Costs a copy
// of the message per client whose connection is behind, at worst.
int32_t notify_all(const char* method, const char* resource, json_encoder* encoder);

// How the clients the acceptors enter are served, from the next client on
// when no client is being served (call it before the launches): 0 (the
// default), a thread per client; n > 0, n event loops, each serving the
// clients dealt to it in turn on its own thread. The rules, lines and replies
// are the same; what differs is that a handler or an event that blocks holds
// up every client of its loop, not only its own (slow work belongs on a
// thread of the game's own).
void set_io_threads(int32_t n);

// Thread entries for callers that start threads of their own: they detach
// themselves (but client_thread), run until the process ends, and stop_server
// knows nothing of them. udp_thread takes the bound UDP endpoint, tcp_thread
// the server_pair, client_thread the client id carried in the pointer value
// itself. The launches, and the clients their acceptors enter, start joinable
// threads of their own that stop_server ends and joins.
void* udp_thread(void* arg);
void* tcp_thread(void* arg);
void* client_thread(void* arg);

}  // namespace qm
