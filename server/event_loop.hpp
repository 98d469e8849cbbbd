#pragma once
// Event-loop mode: a few threads, each waiting on the request connections of
// the sessions dealt to it, instead of a thread per client. Each session is
// still served a request at a time and in order, on its loop's thread, by the
// same steps as a client thread (join, requests, failures, removal, leave).
//
// event_loop.cpp is the loop itself; only its waiting differs per platform,
// behind the calls at the end (event_loop_posix.cpp: epoll, edge-triggered;
// event_loop_windows.cpp: WSAPoll, level-triggered).

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "os/thread.hpp"
#include "server/core.hpp"
#include "server/session.hpp"

namespace qm {

// What a loop waits with: the platform's own.
struct loop_wait;
struct loop_wait_closer {
  void operator()(loop_wait* w) const;
};

struct event_loop {
  core* owner = nullptr;
  os::thread_handle thread{};
  std::unique_ptr<loop_wait, loop_wait_closer> wait;
  // Handed over by other threads, under lock.
  std::mutex lock;
  std::vector<std::shared_ptr<session>> arriving;
  // Released from a deferred reply, or removed, to be served on.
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
  ~event_loop() = default;
};

// Hands s to one of k's loops, starting k.settings.io_threads of them first
// when none runs; false when no loop could be started or s not handed over.
// Caller holds k.threads.lock.
bool deal_session(core& k, const std::shared_ptr<session>& s);

// Starts k.settings.io_threads loops unless some run or none is asked for, so
// that a launch, rather than its first client, meets a want of threads or
// descriptors: false when not one could be started.
bool prepare_loops(core& k);

// Hands s, released or removed, back to its loop l to be served on. Caller
// holds s->hold_lock (so l is still there).
void resume_session(event_loop& l, const std::shared_ptr<session>& s);

// Whether k's loops run. Caller holds k.threads.lock.
bool loops_running(const core& k);

// Ends k's loops once every client has been removed: each runs the leave
// event of the sessions it still holds, then ends; all are joined.
void stop_loops(core& k);

// The waiting, one file per platform.
// A wait set with its wake descriptor; none when the system has no room.
std::unique_ptr<loop_wait, loop_wait_closer> wait_open();
// s's request connection joins the wait, or leaves it (before it closes).
bool wait_add(loop_wait& w, session& s);
void wait_remove(loop_wait& w, session& s);
// Wakes the loop waiting on w; from any thread.
void wait_wake(loop_wait& w);
// Waits for news or for timeout_ms (-1: no end), then hands each session of
// l with news to serve_ready. A session held by a deferred reply has none
// until it is resumed, and one whose socket the loop emptied has none until
// more comes.
void wait_serve(event_loop& l, int32_t timeout_ms);

// The loop's side of news on s's request connection (peer_ending: its end,
// or a failure, was seen): s is served, unless it has gone.
void serve_ready(event_loop& l, session& s, bool peer_ending);

}  // namespace qm
