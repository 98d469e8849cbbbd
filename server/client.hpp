#pragma once
// The client registry: one slot per client ever entered, in id order. A slot
// is never unlinked, so ids stay equal to slot positions and are never given
// twice. Every operation holds the registry's one lock.

#include <cstdint>
#include <memory>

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

struct client_node {
  int32_t removed;
  // Shared with the threads that looked the client up: the record and its
  // connections outlive the removal until the last of them lets go.
  std::shared_ptr<qm::client> client;
  client_node* next;
};

struct client_list {
  int32_t slot_count;
  client_node* head;
};

// Read and written under the registry's lock only.
extern client_list clist;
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
void clean_clientlist();
// Slots given so far, removed ones included.
int32_t get_number_client();

// Sends text whole on channel, which is c's request_channel or
// notification_channel, one writer at a time per connection. Gives 0 without
// writing once c has been removed. c is a client that get_client gave.
int32_t client_send(client* c, socket_server* channel, const char* text);

}  // namespace qm
