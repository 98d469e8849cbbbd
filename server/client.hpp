#pragma once
// The client registry: which clients are connected, by id. A client is the
// part of the library's record of it (its session) that callers see.

#include <cstdint>
#include <memory>
#include <vector>

namespace qm {

struct socket_server;
struct session;

struct client {
  int32_t client_id;
  socket_server* request_channel;
  socket_server* notification_channel;
  // The session this is part of; none in a record of the caller's own making.
  session* owner = nullptr;
  // For a record of the caller's own making: what receive_client keeps of
  // its stream between calls, made by the first one.
  std::shared_ptr<session> own_session;
};

// Costs, whatever number of clients came before: get_client O(1) under a
// shared lock; add_client O(1) amortised and remove_client O(1) under the
// exclusive lock; a departed client keeps an empty slot until the registry
// is reset.

// Clones both listeners right after their accepts; gives the new id, or -1
// when the records cannot be made (both accepted connections are closed then).
int32_t add_client(socket_server* request_listener, socket_server* notification_listener);
// The live client with that id, or none.
std::shared_ptr<client> get_client(int32_t id);
// Ends both connections at once (the peer sees them closed, and writes under
// way on them fail); the descriptors are closed, exactly once, when the last
// holder of the record lets it go.
void remove_client(int32_t id);
// The same for the record c itself (one get_client gave): a record of an
// earlier run, or one already removed, removes nothing. 1 when c was removed
// by this call, 0 otherwise.
int32_t remove_client_record(client* c);
// 1 once c has been removed (or the registry reset), 0 while it is a client
// (and for a record of the caller's own making).
int32_t client_removed(const client* c);
// Ends every live client and starts the ids again from 0.
void clean_clientlist();
// Ids given so far, removed ones included.
int32_t get_number_client();
// The live clients in id order, as they were at the call.
std::vector<std::shared_ptr<client>> live_clients();

// Time limit of every later send in milliseconds; 0 (or less) for none.
void set_client_send_time_limit(int32_t milliseconds);

}  // namespace qm
