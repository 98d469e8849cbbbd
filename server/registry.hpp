#pragma once
// The sessions of one server by id: slot k holds the session of id k until
// its removal, none afterwards.

#include <cstdint>
#include <memory>
#include <shared_mutex>
#include <vector>

#include "server/session.hpp"

namespace qm {

// Costs, whatever number of clients came before:
// - get: O(1), under the shared lock, so lookups of many threads run side by
//   side;
// - add: O(1) amortised under the exclusive lock (the slots double their
//   capacity now and then, moving them once);
// - remove: O(1) under the exclusive lock: the live sessions are also linked
//   to each other in id order (links kept in the sessions), so no scan;
// - live, live_from: O(sessions still connected), under the shared lock;
// - a departed client: its empty slot, 16 bytes, until the registry is reset.
class registry {
 public:
  registry() = default;
  registry(const registry&) = delete;
  registry& operator=(const registry&) = delete;
  registry(registry&&) = delete;
  registry& operator=(registry&&) = delete;
  ~registry() = default;

  // Clones both listeners right after their accepts and enters a session for
  // them: its id, or -1 when the records cannot be made (both accepted
  // connections are closed then).
  int32_t add(socket_server* request_listener, socket_server* notification_listener);
  // The live session with that id, or none.
  std::shared_ptr<session> get(int32_t id) const;
  // Ends both connections of the live session with that id at once.
  void remove(int32_t id);
  // The same for s itself: a session of an earlier run, or one already
  // removed, removes nothing. True when s was removed by this call.
  bool remove(session& s);
  // Ends every live session and starts the ids again from 0.
  void clean();
  // Ids given so far, removed ones included.
  int32_t count() const;
  // The live sessions in id order, as they were at the call.
  std::vector<std::shared_ptr<session>> live() const;
  // How many live sessions have that peer address.
  int32_t live_from(in_addr_t address) const;

 private:
  // Caller holds the exclusive lock; id is a given one whose slot holds a session.
  std::shared_ptr<session> take_slot(int32_t id);
  // Caller holds a lock.
  bool holds(int32_t id) const;

  mutable std::shared_mutex lock_;
  std::vector<std::shared_ptr<session>> slots_;  // slot k holds id k
  session* first_live_ = nullptr;
  session* last_live_ = nullptr;
  int32_t live_count_ = 0;
  int32_t next_id_ = 0;
};

}  // namespace qm
