#include "server/client.hpp"

#include <sys/socket.h>

#include <atomic>
#include <mutex>
#include <shared_mutex>
#include <vector>

#include "net/server_tcp.hpp"

namespace qm {

client_list clist{0, nullptr};
int32_t id = 0;

namespace {

// One connection's writers take turns; once closed, nothing more is written.
struct connection_guard {
  std::mutex write_lock;
  std::atomic<bool> closed{false};
};

// What the registry allocates for a client: the record the callers see, and
// the guards of its two connections beside it.
struct client_entry : client {
  connection_guard request_guard;
  connection_guard notification_guard;

  client_entry(int32_t client_id, socket_server* request, socket_server* notification)
      : client{client_id, request, notification, nullptr} {}
  client_entry(const client_entry&) = delete;
  client_entry& operator=(const client_entry&) = delete;

  // The last holder is gone, so nobody can write to or read from these
  // descriptors any more: closing them now cannot hit a reused number.
  ~client_entry() {
    server_close_client(request_channel);
    server_close_client(notification_channel);
    delete request_channel;
    delete notification_channel;
  }
};

// Lookups share it: every reply looks its client up, from every client
// thread at once.
std::shared_mutex& registry_lock() {
  // Never destroyed: detached threads may still use the registry while the
  // process runs its exit.
  static std::shared_mutex* lock = new std::shared_mutex;
  return *lock;
}

// The list's nodes in slot order, so that a lookup does not walk the list.
// Under the registry's lock; never destroyed, like the lock.
std::vector<client_node*>& slots() {
  static std::vector<client_node*>* index = new std::vector<client_node*>;
  return *index;
}

// Caller holds the lock; i is within [0, slot_count).
client_node* slot(int32_t i) {
  return slots()[static_cast<size_t>(i)];
}

// Stops new messages, wakes a writer blocked on a peer that stopped reading
// and a reader blocked on the connection, and lets the peer see the end.
void end_connection(connection_guard& guard, const socket_server* channel) {
  guard.closed = true;
  shutdown(channel->client_fd, SHUT_RDWR);
}

void end_connections(client* c) {
  auto* entry = static_cast<client_entry*>(c);
  end_connection(entry->request_guard, entry->request_channel);
  end_connection(entry->notification_guard, entry->notification_channel);
}

}  // namespace

int32_t add_client(socket_server* request_listener, socket_server* notification_listener) {
  socket_server* request = server_clone(request_listener);
  socket_server* notification = server_clone(notification_listener);
  if (request == nullptr || notification == nullptr) {
    delete request;
    delete notification;
    server_close_client(request_listener);
    server_close_client(notification_listener);
    return -1;
  }
  std::lock_guard hold(registry_lock());
  auto entry = std::make_shared<client_entry>(id, request, notification);
  auto* node = new client_node{0, std::move(entry), nullptr};
  slots().push_back(node);
  ++id;
  if (clist.slot_count == 0) {
    clist.head = node;
  } else {
    slot(clist.slot_count - 1)->next = node;
  }
  ++clist.slot_count;
  return node->client->client_id;
}

std::shared_ptr<client> get_client(int32_t i) {
  std::shared_lock hold(registry_lock());
  if (i < 0 || i >= clist.slot_count) return nullptr;
  client_node* node = slot(i);
  if (node->removed == 1) return nullptr;
  return node->client;
}

void remove_client(int32_t i) {
  std::shared_ptr<client> gone;
  {
    std::lock_guard hold(registry_lock());
    if (i < 0 || i >= clist.slot_count) return;
    client_node* node = slot(i);
    if (node->removed == 1) return;
    gone = std::move(node->client);
    node->removed = 1;
  }
  end_connections(gone.get());
}

void clean_clientlist() {
  client_node* node;
  {
    std::lock_guard hold(registry_lock());
    node = clist.head;
    clist.head = nullptr;
    clist.slot_count = 0;
    slots().clear();
    id = 0;
  }
  while (node != nullptr) {
    client_node* next = node->next;
    if (node->removed == 0) end_connections(node->client.get());
    delete node;
    node = next;
  }
}

int32_t get_number_client() {
  std::shared_lock hold(registry_lock());
  return clist.slot_count;
}

int32_t client_send(client* c, socket_server* channel, const char* text) {
  auto* entry = static_cast<client_entry*>(c);
  connection_guard& guard =
      channel == entry->notification_channel ? entry->notification_guard : entry->request_guard;
  std::lock_guard hold(guard.write_lock);
  if (guard.closed) return 0;
  return channel->send_op(channel, text);
}

}  // namespace qm
