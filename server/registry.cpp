/*
 * Keeps sessions in a vector indexed by id and threads the live ones onto a linked list, so lookup
 * and removal need no scan and walks skip departed clients. The slots own a share of each session,
 * while the links are raw pointers valid only under the lock. Changes take the lock exclusively
 * and reads share it. Removal unhooks a session under the lock and ends its connections after
 * releasing it.
 */
#include "server/registry.hpp"

#include <new>

#include "net/server_tcp.hpp"

namespace qm {

int32_t registry::add(socket_server* request_listener, socket_server* notification_listener) {
  socket_server* request = server_clone(request_listener);
  socket_server* notification = server_clone(notification_listener);
  std::shared_ptr<session> s;
  if (request != nullptr && notification != nullptr) {
    try {
      s = std::make_shared<session>(request, notification, true);
    } catch (const std::bad_alloc&) {
    }
  }
  // Deleting a null record does nothing, so this one path covers either clone failing and the
  // session failing.
  if (s == nullptr) {
    delete request;
    delete notification;
    server_close_client(request_listener);
    server_close_client(notification_listener);
    return -1;
  }
  // From here the session owns both connections and closes them when dropped.
  std::unique_lock hold(lock_);
  // The slot comes first because it alone can throw: on failure no id or link has changed, and
  // hold, declared after s, unlocks before s is dropped.
  try {
    slots_.push_back(s);
  } catch (const std::bad_alloc&) {
    return -1;
  }
  // Slots and ids grow together and are never reused between resets, so the id equals the slot's
  // index.
  s->view.client_id = next_id_++;
  s->entered = true;
  s->previous_live = last_live_;
  if (last_live_ != nullptr) {
    last_live_->next_live = s.get();
  } else {
    first_live_ = s.get();
  }
  last_live_ = s.get();
  ++live_count_;
  return s->view.client_id;
}

std::shared_ptr<session> registry::take_slot(int32_t id) {
  // The move empties the slot but keeps its place. With 0, 1 and 2 live, taking 1 links 0 directly
  // to 2.
  std::shared_ptr<session> gone = std::move(slots_[static_cast<size_t>(id)]);
  if (gone->previous_live != nullptr) {
    gone->previous_live->next_live = gone->next_live;
  } else {
    first_live_ = gone->next_live;
  }
  if (gone->next_live != nullptr) {
    gone->next_live->previous_live = gone->previous_live;
  } else {
    last_live_ = gone->previous_live;
  }
  gone->previous_live = gone->next_live = nullptr;
  --live_count_;
  gone->removed = true;
  return gone;
}

bool registry::holds(int32_t id) const {
  return id >= 0 && static_cast<size_t>(id) < slots_.size() &&
         slots_[static_cast<size_t>(id)] != nullptr;
}

std::shared_ptr<session> registry::get(int32_t id) const {
  std::shared_lock hold(lock_);
  if (!holds(id)) return nullptr;
  return slots_[static_cast<size_t>(id)];
}

void registry::remove(int32_t id) {
  std::shared_ptr<session> gone;
  {
    std::unique_lock hold(lock_);
    if (!holds(id)) return;
    gone = take_slot(id);
  }
  gone->end_connections();
}

bool registry::remove(session& s) {
  std::shared_ptr<session> gone;
  {
    std::unique_lock hold(lock_);
    // A session entered and not removed is in its slot: the reset marks
    // every live one.
    if (!s.entered || s.removed) return false;
    // The id is trusted only after the check above, since after a reset it may belong to a newer
    // session.
    gone = take_slot(s.view.client_id);
  }
  gone->end_connections();
  return true;
}

void registry::clean() {
  std::vector<std::shared_ptr<session>> slots;
  {
    std::unique_lock hold(lock_);
    // The swapped-out vector keeps the sessions alive while their flags are set and their
    // connections ended.
    slots.swap(slots_);
    for (session* s = first_live_; s != nullptr; s = s->next_live)
      s->removed = true;
    first_live_ = last_live_ = nullptr;
    live_count_ = 0;
    next_id_ = 0;
  }
  for (const std::shared_ptr<session>& s : slots) {
    if (s != nullptr) s->end_connections();
  }
}

int32_t registry::count() const {
  std::shared_lock hold(lock_);
  return next_id_;
}

std::vector<std::shared_ptr<session>> registry::live() const {
  std::vector<std::shared_ptr<session>> found;
  std::shared_lock hold(lock_);
  found.reserve(static_cast<size_t>(live_count_));
  // Additions go to the tail, so this walk yields id order; the slot supplies the shared ownership
  // that the raw link lacks.
  for (const session* s = first_live_; s != nullptr; s = s->next_live)
    found.push_back(slots_[static_cast<size_t>(s->view.client_id)]);
  return found;
}

int32_t registry::live_from(in_addr_t address) const {
  int32_t found = 0;
  std::shared_lock hold(lock_);
  for (const session* s = first_live_; s != nullptr; s = s->next_live)
    found += s->peer.s_addr == address ? 1 : 0;
  return found;
}

}  // namespace qm
