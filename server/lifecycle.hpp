#pragma once
// The threads a core starts and ends: its services (discovery, acceptors),
// one thread per client, and the stop that ends and joins them all.

#include <cstdint>

#include "server/core.hpp"

namespace qm {

// Every thread the library starts marks itself: a stop from one of them
// would wait for itself.
void mark_library_thread();
bool on_library_thread();

// Starts a joinable thread running entry on a new service of k over the
// endpoints (the service is the argument), for stop to end; false when it
// cannot be started (the endpoints stay the caller's then).
bool start_service(core& k, void* (*entry)(void*), socket_server* first, socket_server* second);

// What an acceptor calls once it holds a pair of connections: enters the
// client whose connections the two listeners hold in client_fd and starts its
// thread. Gives the new id, or -1 when the client could not be entered or its
// thread not started (line 105; both connections are closed then).
int32_t start_client(core& k, socket_server* request_listener,
                     socket_server* notification_listener);

// Written once per ended client thread: the acceptors poll it, then join.
int ended_thread_signal(core& k);
void join_ended_threads(core& k);

// Starts k's writer thread unless it runs: false when it cannot be started.
bool start_writer(core& k);

// Ends the services, removes every client, waits until every thread of k has
// ended (the writer too) and releases the ports: 1 then, 0 when no service
// or client thread was running (the writer, if any, goes on then), -1 at
// once from a thread of the library's own.
int32_t stop(core& k);

}  // namespace qm
