#include "server/client.hpp"

#include <sys/socket.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <new>
#include <shared_mutex>

#include "net/server_tcp.hpp"

namespace qm {

client_list& clist = *new client_list;
int32_t id = 0;

namespace {

constexpr int32_t DEFAULT_SEND_TIME_LIMIT_MS = 5000;
std::atomic<int32_t> send_time_limit_ms{DEFAULT_SEND_TIME_LIMIT_MS};

// One connection's writers take turns, each waiting for its turn at most
// until its deadline; once closed, nothing more is written. (A mutex and a
// condition rather than a timed mutex: the sanitizers see through these.)
struct connection_guard {
  std::mutex turn_lock;
  std::condition_variable turn_free;
  bool writing = false;  // under turn_lock
  // Set by the removal, read by writers without the lock.
  std::atomic<bool> closed{false};
  // Only by the writer holding the turn: a send failed there, so a message
  // may be cut short.
  bool dead = false;

  bool take_turn(std::chrono::steady_clock::time_point deadline) {
    std::unique_lock hold(turn_lock);
    const auto free = [this] { return !writing; };
    if (deadline == std::chrono::steady_clock::time_point::max()) {
      turn_free.wait(hold, free);
    } else if (!turn_free.wait_until(hold, deadline, free)) {
      return false;
    }
    writing = true;
    return true;
  }
  void end_turn() {
    {
      std::lock_guard hold(turn_lock);
      writing = false;
    }
    turn_free.notify_one();
  }
};

// Holds a writer's turn for one scope.
class turn {
 public:
  turn(connection_guard& guard, std::chrono::steady_clock::time_point deadline)
      : guard_(guard), held_(guard.take_turn(deadline)) {}
  ~turn() {
    if (held_) guard_.end_turn();
  }
  turn(const turn&) = delete;
  turn& operator=(const turn&) = delete;
  bool held() const { return held_; }

 private:
  connection_guard& guard_;
  bool held_;
};

// What the registry allocates for a client: the record the callers see, the
// guards of its two connections, and its links among the live clients.
struct client_entry : client {
  connection_guard request_guard;
  connection_guard notification_guard;
  std::atomic<bool> removed{false};
  // Taken by the first send that runs out of time: that send alone writes
  // the time-out's lines and removes the client.
  std::atomic<bool> timed_out{false};
  // Under the registry's exclusive lock.
  client_entry* previous_live = nullptr;
  client_entry* next_live = nullptr;

  client_entry(socket_server* request, socket_server* notification)
      : client{-1, request, notification, nullptr} {}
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

client_entry* entry_of(client* c) {
  // Every client is a client_entry: the registry makes no other.
  // NOLINTNEXTLINE(cppcoreguidelines-pro-type-static-cast-downcast)
  return static_cast<client_entry*>(c);
}

std::shared_mutex& registry_lock() {
  // Never destroyed: threads may still use the registry while the process
  // runs its exit.
  static std::shared_mutex* lock = new std::shared_mutex;
  return *lock;
}

// Caller holds the exclusive lock.
void link_live(client_entry* entry) {
  entry->previous_live = entry_of(clist.last_live);
  if (clist.last_live != nullptr) {
    entry_of(clist.last_live)->next_live = entry;
  } else {
    clist.first_live = entry;
  }
  clist.last_live = entry;
  ++clist.live_count;
}

// Caller holds the exclusive lock; i is a given id whose slot holds a client.
std::shared_ptr<client> take_slot(int32_t i) {
  std::shared_ptr<client> gone = std::move(clist.slots[static_cast<size_t>(i)].client);
  client_entry* entry = entry_of(gone.get());
  if (entry->previous_live != nullptr) {
    entry->previous_live->next_live = entry->next_live;
  } else {
    clist.first_live = entry->next_live;
  }
  if (entry->next_live != nullptr) {
    entry->next_live->previous_live = entry->previous_live;
  } else {
    clist.last_live = entry->previous_live;
  }
  entry->previous_live = entry->next_live = nullptr;
  --clist.live_count;
  entry->removed = true;
  return gone;
}

// Caller holds a lock.
bool holds_client(int32_t i) {
  return i >= 0 && static_cast<size_t>(i) < clist.slots.size() &&
         clist.slots[static_cast<size_t>(i)].client != nullptr;
}

// Stops new messages, wakes a writer blocked on a peer that stopped reading
// and a reader blocked on the connection, and lets the peer see the end.
void end_connection(connection_guard& guard, const socket_server* channel) {
  guard.closed = true;
  shutdown(channel->client_fd, SHUT_RDWR);
}

void end_connections(client* c) {
  client_entry* entry = entry_of(c);
  end_connection(entry->request_guard, entry->request_channel);
  end_connection(entry->notification_guard, entry->notification_channel);
}

}  // namespace

int32_t add_client(socket_server* request_listener, socket_server* notification_listener) {
  socket_server* request = server_clone(request_listener);
  socket_server* notification = server_clone(notification_listener);
  std::shared_ptr<client_entry> entry;
  if (request != nullptr && notification != nullptr) {
    try {
      entry = std::make_shared<client_entry>(request, notification);
    } catch (const std::bad_alloc&) {
    }
  }
  if (entry == nullptr) {
    delete request;
    delete notification;
    server_close_client(request_listener);
    server_close_client(notification_listener);
    return -1;
  }
  // From here the entry owns both connections and closes them when dropped.
  std::unique_lock hold(registry_lock());
  try {
    clist.slots.push_back(client_node{entry});
  } catch (const std::bad_alloc&) {
    return -1;
  }
  entry->client_id = id++;
  link_live(entry.get());
  return entry->client_id;
}

std::shared_ptr<client> get_client(int32_t i) {
  std::shared_lock hold(registry_lock());
  if (!holds_client(i)) return nullptr;
  return clist.slots[static_cast<size_t>(i)].client;
}

void remove_client(int32_t i) {
  std::shared_ptr<client> gone;
  {
    std::unique_lock hold(registry_lock());
    if (!holds_client(i)) return;
    gone = take_slot(i);
  }
  end_connections(gone.get());
}

int32_t remove_client_record(client* c) {
  std::shared_ptr<client> gone;
  {
    std::unique_lock hold(registry_lock());
    if (!holds_client(c->client_id) ||
        clist.slots[static_cast<size_t>(c->client_id)].client.get() != c)
      return 0;
    gone = take_slot(c->client_id);
  }
  end_connections(gone.get());
  return 1;
}

int32_t client_removed(const client* c) {
  // Every client is a client_entry: the registry makes no other.
  // NOLINTNEXTLINE(cppcoreguidelines-pro-type-static-cast-downcast)
  return static_cast<const client_entry*>(c)->removed ? 1 : 0;
}

void clean_clientlist() {
  std::vector<client_node> slots;
  {
    std::unique_lock hold(registry_lock());
    slots.swap(clist.slots);
    for (client_entry* e = entry_of(clist.first_live); e != nullptr; e = e->next_live)
      e->removed = true;
    clist.first_live = clist.last_live = nullptr;
    clist.live_count = 0;
    id = 0;
  }
  for (client_node& node : slots) {
    if (node.client != nullptr) end_connections(node.client.get());
  }
}

int32_t get_number_client() {
  std::shared_lock hold(registry_lock());
  return id;
}

std::vector<std::shared_ptr<client>> live_clients() {
  std::vector<std::shared_ptr<client>> live;
  std::shared_lock hold(registry_lock());
  live.reserve(static_cast<size_t>(clist.live_count));
  for (client_entry* e = entry_of(clist.first_live); e != nullptr; e = e->next_live)
    live.push_back(clist.slots[static_cast<size_t>(e->client_id)].client);
  return live;
}

void set_client_send_time_limit(int32_t milliseconds) {
  send_time_limit_ms = milliseconds > 0 ? milliseconds : 0;
}

send_outcome client_send_text(client* c, socket_server* channel, const char* text) {
  using clock = std::chrono::steady_clock;
  client_entry* entry = entry_of(c);
  connection_guard& guard =
      channel == entry->notification_channel ? entry->notification_guard : entry->request_guard;
  const int32_t limit = send_time_limit_ms.load();
  const clock::time_point deadline =
      limit > 0 ? clock::now() + std::chrono::milliseconds(limit) : clock::time_point::max();
  int32_t sent = -1;
  turn writer(guard, deadline);
  if (writer.held()) {
    if (guard.closed) return send_outcome::removed;
    if (guard.dead) return send_outcome::dead;
    sent = server_send_tcp_until(channel, text, deadline);
    if (sent == 1) return send_outcome::sent;
  }
  // A removal under way shuts the connection down: that is no failure of ours.
  if (guard.closed) return send_outcome::removed;
  if (sent == -1) {
    // Out of time, for the socket or for another writer's turn. Of the sends
    // that wait on this client, one writes the lines; the others give up.
    if (entry->timed_out.exchange(true)) return send_outcome::removed;
    server_report_send_failure(ETIMEDOUT);
    remove_client_record(c);
    return send_outcome::timed_out;
  }
  server_report_send_failure(errno);
  guard.dead = true;
  return send_outcome::failed;
}

int32_t client_send(client* c, socket_server* channel, const char* text) {
  switch (client_send_text(c, channel, text)) {
    case send_outcome::sent:
      return 1;
    case send_outcome::dead:
      return -1;
    default:
      return 0;
  }
}

}  // namespace qm
