#pragma once
// A session: everything the library keeps for one client, in one record made
// in one place. The registry owns it; a thread that serves, replies to or
// notifies the client holds it for as long as it uses it.

#include <any>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <utility>

#include "json/json_parser.hpp"
#include "os/sockaddr.hpp"
#include "os/thread.hpp"
#include "server/client.hpp"
#include "server/request_reader.hpp"

namespace qm {

// What is waiting to go out on one connection. A send writes straight to the
// socket while nothing waits and queues what the socket does not take; the
// server's writer thread writes the queue as the peer reads. Memory: the
// bytes waiting (at most the queue limit) and 16 bytes per message queued.
struct outgoing {
  using clock = std::chrono::steady_clock;
  // A send with nothing waiting reads the fields up to bytes, so they come
  // first, on as few cache lines as can be.
  // Guards all but closed. Held only for writes that never wait.
  std::mutex lock;
  // The connection, as the session was made with it: the writer thread never
  // reads a channel record, which for a record of the caller's own is the
  // caller's to free.
  int fd = -1;
  // Listed with the writer thread (from the first byte queued until the
  // writer finds the queue empty or ends it).
  bool with_writer = false;
  // A write failed: a message may be cut short, so nothing more goes.
  bool dead = false;
  // Set by the removal, read without the lock.
  std::atomic<bool> closed{false};
  // The bytes waiting are bytes[head, end).
  size_t head = 0;
  std::string bytes;
  // Bytes ever queued, and of those written: the two ends of the queue in
  // one count that never goes back.
  uint64_t queued_total = 0;
  uint64_t written_total = 0;
  // Where each queued message ends (in queued_total) and when it was
  // queued: the front one dates the oldest byte waiting.
  std::deque<std::pair<uint64_t, clock::time_point>> marks;

  size_t waiting() const { return bytes.size() - head; }
  // Empties the queue, releasing its memory.
  void drop_all();
};

// The two connections of a client.
enum class channel { request, notification };

struct session : std::enable_shared_from_this<session> {
  // The part callers see: the id (under the registry's lock until entered)
  // and both channels, whose descriptors the session closes when it goes.
  client view;
  // Read while serving each request, so kept together after the view.
  // Set once, by the removal (or the registry's reset).
  std::atomic<bool> removed{false};
  // A deferred reply holds the next request (see hold_lock). Read without
  // the lock: only the serving thread sets it, so that thread never reads
  // it set when it is not.
  std::atomic<bool> held{false};
  // Set once, by the registry that entered it, under its lock.
  bool entered = false;
  // The rest, to loop_slot, is used by the one thread that reads the
  // client's requests.
  // The request channel is a TCP connection the library accepted, read with
  // the endpoint's own read (the receive slot would clear the space first);
  // a record of the caller's own is read through its slot.
  bool reads_tcp = false;
  // Whether the join event has run, and the leave event.
  bool joined = false;
  bool left = false;
  // A read found the end of the request connection (or, with a thread per
  // client, failed): no request will come.
  bool ended = false;
  // Event-loop mode: the last read emptied the socket, and the loop has seen
  // nothing since.
  bool drained = false;
  // The loop has seen the peer end its side (or the connection fail).
  bool peer_ending = false;
  // Whether quiet_until runs.
  bool quiet_set = false;
  // Failed requests in a row.
  int32_t failures = 0;
  // When the first byte held of the request at the stream's front came (at
  // the latest): its time limit runs from there.
  std::chrono::steady_clock::time_point request_since{};
  // When the quiet time of the bytes held runs out.
  std::chrono::steady_clock::time_point quiet_until{};
  // The loop that owns the session, and its place among the loop's sessions.
  struct event_loop* loop = nullptr;
  size_t loop_slot = 0;
  // What arrived on the request connection and is not dispatched yet.
  request_stream stream;

  outgoing request_out;
  outgoing notification_out;
  // Taken by the first send that runs out of time: that send alone writes
  // the time-out's lines and removes the client.
  std::atomic<bool> timed_out{false};
  // The peer's IPv4 address, from the accept of the request connection.
  in_addr peer{};
  // The game's own record, under data_lock: the library never reads it.
  std::any data;
  std::mutex data_lock;
  // The body of the request being dispatched: a handler sees only its own
  // request's; the blocks stay for the next one.
  json_parser body;

  // A reply deferred by its handler holds the client's next request until
  // it is released (from any thread). home is the loop the session was dealt
  // to, until the loop lets it go; both, and held, written under hold_lock.
  std::mutex hold_lock;
  std::condition_variable hold_changed;
  struct event_loop* home = nullptr;

  // The client's thread, once started (by its starter, before it runs).
  os::thread_handle thread{};
  bool has_thread = false;

  // Links among the live sessions in id order, under the registry's lock.
  session* previous_live = nullptr;
  session* next_live = nullptr;

  // Takes both channel records; with owns_channels, their connections are
  // closed and the records freed when the session goes.
  session(socket_server* request, socket_server* notification, bool owns);
  session(const session&) = delete;
  session& operator=(const session&) = delete;
  ~session();

  socket_server* endpoint(channel c) const {
    return c == channel::request ? view.request_channel : view.notification_channel;
  }
  outgoing& out(channel c) { return c == channel::request ? request_out : notification_out; }

  // Stops new messages, wakes a reader blocked on either connection (and the
  // writer thread polling them), and lets the peer see the end.
  void end_connections();

  // Whether the session closes the channels' connections and frees their
  // records when it goes (those the registry cloned), or leaves them to the
  // caller (a record of the caller's own).
  const bool owns_channels;
};

// The session a record of the caller's own making reads with: made around
// its channels (which stay the caller's) by the first call, kept in the record.
session& own_session_of(client* c);

}  // namespace qm
