#pragma once
// A session: everything the library keeps for one client, in one record made
// in one place. The registry owns it; a thread that serves, replies to or
// notifies the client holds it for as long as it uses it.

#include <netinet/in.h>
#include <pthread.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>

#include "json/json_parser.hpp"
#include "server/client.hpp"
#include "server/request_reader.hpp"

namespace qm {

// One connection's writers take turns, each waiting for its turn at most
// until its deadline; once closed, nothing more is written. (A mutex and a
// condition rather than a timed mutex: the sanitizers see through these.)
struct channel_guard {
  std::mutex turn_lock;
  std::condition_variable turn_free;
  bool writing = false;  // under turn_lock
  // Set by the removal, read by writers without the lock.
  std::atomic<bool> closed{false};
  // Only by the writer holding the turn: a send failed there, so a message
  // may be cut short.
  bool dead = false;

  // False when the deadline passed first.
  bool take_turn(std::chrono::steady_clock::time_point deadline);
  void end_turn();
};

// The two connections of a client.
enum class channel { request, notification };

struct session {
  // The part callers see: the id (under the registry's lock until entered)
  // and both channels, whose descriptors the session closes when it goes.
  client view;
  channel_guard request_guard;
  channel_guard notification_guard;
  // Set once, by the registry that entered it, under its lock.
  bool entered = false;
  // Set once, by the removal (or the registry's reset).
  std::atomic<bool> removed{false};
  // Taken by the first send that runs out of time: that send alone writes
  // the time-out's lines and removes the client.
  std::atomic<bool> timed_out{false};
  // The peer's IPv4 address, from the accept of the request connection.
  in_addr peer{};
  // The game's own: the library never reads it.
  std::atomic<void*> data{nullptr};

  // Used by the one thread that reads the client's requests.
  // What arrived on the request connection and is not dispatched yet; made
  // by the first read.
  std::unique_ptr<request_stream> stream;
  // The body of the request being dispatched: a handler sees only its own
  // request's; the blocks stay for the next one.
  json_parser body;
  // The request channel is a TCP connection the library accepted, read with
  // the endpoint's own read (the receive slot would clear the space first);
  // a record of the caller's own is read through its slot.
  bool reads_tcp = false;
  // When the first byte held of the request at the stream's front came (at
  // the latest): its time limit runs from there.
  std::chrono::steady_clock::time_point request_since{};
  // Failed requests in a row.
  int32_t failures = 0;
  // Whether the join event has run, and the leave event.
  bool joined = false;
  bool left = false;

  // The client's thread, once started (by its starter, before it runs).
  pthread_t thread{};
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
  channel_guard& guard(channel c) {
    return c == channel::request ? request_guard : notification_guard;
  }

  // Stops new messages, wakes a writer blocked on a peer that stopped reading
  // and a reader blocked on either connection, and lets the peer see the end.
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
