#pragma once
// Event-loop mode: a few threads, each waiting on the request connections of
// the sessions dealt to it, instead of a thread per client. Each session is
// still served a request at a time and in order, on its loop's thread, by the
// same steps as a client thread (join, requests, failures, removal, leave).

#include <pthread.h>

#include <cstddef>
#include <memory>
#include <mutex>
#include <vector>

#include "server/core.hpp"
#include "server/session.hpp"

namespace qm {

struct event_loop {
  core* owner = nullptr;
  pthread_t thread{};
  int epoll_fd = -1;
  int wake_fd = -1;  // in the epoll set with no session
  // Handed over by other threads, under lock.
  std::mutex lock;
  std::vector<std::shared_ptr<session>> arriving;
  // Released from a deferred reply, to be served on.
  std::vector<std::shared_ptr<session>> resumed;
  bool stopping = false;
  // The loop thread's own. Sessions by loop_slot.
  std::vector<std::shared_ptr<session>> sessions;
  // Those with a quiet time running, and those cut short by their turn's
  // budget, to be served again before the next wait.
  std::vector<session*> quiet;
  std::vector<session*> again;
  // Sessions that ended this round, freed at its end.
  std::vector<std::shared_ptr<session>> retired;

  event_loop() = default;
  event_loop(const event_loop&) = delete;
  event_loop& operator=(const event_loop&) = delete;
  ~event_loop();
};

// Hands s to one of k's loops, starting k.settings.io_threads of them first
// when none runs; false when no loop could be started or s not handed over.
// Caller holds k.threads.lock.
bool deal_session(core& k, const std::shared_ptr<session>& s);

// Starts k.settings.io_threads loops unless some run or none is asked for, so
// that a launch, rather than its first client, meets a want of threads or
// descriptors: false when not one could be started.
bool prepare_loops(core& k);

// Hands s, released, back to its loop l to be served on. Caller holds
// s->hold_lock (so l is still there).
void resume_session(event_loop& l, const std::shared_ptr<session>& s);

// Whether k's loops run. Caller holds k.threads.lock.
bool loops_running(const core& k);

// Ends k's loops once every client has been removed: each runs the leave
// event of the sessions it still holds, then ends; all are joined.
void stop_loops(core& k);

}  // namespace qm
