#pragma once
// The client registry: which clients are connected, by id, and the one writer
// per connection that replies and notifications go through.

#include <cstdint>
#include <memory>
#include <vector>

#include "../net/server_udp.hpp"
#include "request_reader.hpp"

namespace qm {

struct client {
  int32_t client_id;
  socket_server* request_channel;
  socket_server* notification_channel;
  // What arrived on request_channel and is not dispatched yet; made by the
  // first receive_client and used by the client's thread alone.
  std::unique_ptr<request_stream> requests;
};

// One slot per id given: the client until its removal, none afterwards.
struct client_node {
  std::shared_ptr<qm::client> client;
};

// Costs, whatever number of clients came before:
// - get_client: O(1), under the shared lock, so lookups of many threads run
//   side by side;
// - add_client: O(1) amortised under the exclusive lock (slots doubles its
//   capacity now and then, moving the slots once);
// - remove: O(1) under the exclusive lock;
// - notify_all: O(clients still connected) to copy them, in id order, under the
//   shared lock, then the sends with no lock held;
// - a departed client: its empty slot, 16 bytes, until the registry is reset.
// The clients still connected are also linked to each other in id order
// (links kept in their records); new ids only ever go at the end.
struct client_list {
  std::vector<client_node> slots;  // slot k holds id k
  client* first_live = nullptr;
  client* last_live = nullptr;
  int32_t live_count = 0;
};

// Read and written under the registry's lock only; id is the next id to give.
// Never destroyed: client threads may still use it while the process exits.
extern client_list& clist;
extern int32_t id;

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
// 1 once c has been removed (or the registry reset), 0 while it is a client.
int32_t client_removed(const client* c);
// Ends every live client and starts the ids again from 0.
void clean_clientlist();
// Ids given so far, removed ones included.
int32_t get_number_client();
// The live clients in id order, as they were at the call.
std::vector<std::shared_ptr<client>> live_clients();

// Time limit of every later send in milliseconds; 0 (or less) for none.
void set_client_send_time_limit(int32_t milliseconds);

// How a send ended.
enum class send_outcome {
  sent,
  removed,    // c had been removed: nothing written
  timed_out,  // the time limit passed (endpoint line 78): c has been removed,
              // since part of the text may have gone and nothing may follow it
  failed,     // the connection failed (endpoint line 78): it is dead from now on
  dead,       // an earlier send there failed: nothing written, no line
};

// Sends text whole on channel, which is c's request_channel or
// notification_channel, one writer at a time per connection, within the send
// time limit (the wait for the other writers counts). c is a client that
// get_client gave.
send_outcome client_send_text(client* c, socket_server* channel, const char* text);
// The same as 1 (sent), 0 (removed, timed out, failed) or -1 (dead).
int32_t client_send(client* c, socket_server* channel, const char* text);

}  // namespace qm
