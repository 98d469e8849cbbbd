#include "server/event_loop.hpp"

#include <algorithm>
#include <chrono>
#include <new>

#include "server/client_loop.hpp"
#include "server/dispatch.hpp"
#include "server/lifecycle.hpp"

namespace qm {

namespace {

using clock = std::chrono::steady_clock;

// Requests one session may have served in a row before the others of its
// loop get their turn.
constexpr int TURN = 32;

void drop_from(std::vector<session*>& list, session* s) {
  const auto at = std::find(list.begin(), list.end(), s);
  if (at != list.end()) {
    *at = list.back();
    list.pop_back();
  }
}

// The leave: out of the wait set and the loop's lists, removed, the event run.
void finish(event_loop& l, session& s) {
  wait_remove(*l.wait, s);
  drop_from(l.quiet, &s);
  drop_from(l.again, &s);
  {
    std::lock_guard hold(s.hold_lock);
    s.home = nullptr;
  }
  end_session(*l.owner, s);
  // Kept to the end of the loop's round, so that a pointer met later in it
  // still reads loop as none.
  l.retired.push_back(std::move(l.sessions[s.loop_slot]));
  if (s.loop_slot + 1 != l.sessions.size()) {
    l.sessions[s.loop_slot] = std::move(l.sessions.back());
    l.sessions[s.loop_slot]->loop_slot = s.loop_slot;
  }
  l.sessions.pop_back();
  s.loop = nullptr;
}

// Serves s's requests while they are there, up to its turn; ends it on the
// rules of a client thread.
void serve(event_loop& l, session& s) {
  core& k = *l.owner;
  if (held(s)) return;
  for (int served = 0; served < TURN; ++served) {
    int32_t result;
    try {
      result = serve_ready_request(k, s);
    } catch (const std::bad_alloc&) {
      finish(l, s);
      return;
    }
    if (result == REQUEST_WAITS) {
      if (s.quiet_set && std::find(l.quiet.begin(), l.quiet.end(), &s) == l.quiet.end())
        l.quiet.push_back(&s);
      return;
    }
    if (!after_request(k, s, result)) {
      finish(l, s);
      return;
    }
    // Until the deferred reply releases it, or a removal ends the hold
    // (resume_session either way).
    if (held(s)) return;
  }
  if (std::find(l.again.begin(), l.again.end(), &s) == l.again.end()) l.again.push_back(&s);
}

void adopt(event_loop& l, std::shared_ptr<session> s) {
  s->loop = &l;
  s->loop_slot = l.sessions.size();
  session& taken = *s;
  l.sessions.push_back(std::move(s));
  begin_session(*l.owner, taken);
  if (!wait_add(*l.wait, taken)) {
    // Never readable for this loop: it goes at once.
    finish(l, taken);
    return;
  }
  serve(l, taken);
}

// Until the earliest quiet time ends; at once when a turn was cut short.
int wait_ms(const event_loop& l) {
  if (!l.again.empty()) return 0;
  if (l.quiet.empty()) return -1;
  clock::time_point first = clock::time_point::max();
  for (const session* s : l.quiet)
    first = std::min(first, s->quiet_until);
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(first - clock::now()).count();
  return static_cast<int>(std::clamp<decltype(left)>(left, 0, 60000));
}

// The sessions whose quiet time ran out, and those whose turn was cut short.
void serve_due(event_loop& l, std::vector<session*>& due) {
  due.clear();
  const clock::time_point now = clock::now();
  for (session* s : l.quiet) {
    if (!s->quiet_set || s->quiet_until <= now) due.push_back(s);
  }
  for (session* s : l.again) {
    if (std::find(due.begin(), due.end(), s) == due.end()) due.push_back(s);
  }
  l.again.clear();
  for (session* s : due) {
    drop_from(l.quiet, s);
    // Finished by an earlier one's turn? Only its own turn finishes it.
    if (s->loop != nullptr) serve(l, *s);
  }
}

void run_loop(event_loop& l) {
  std::vector<std::shared_ptr<session>> arriving;
  std::vector<std::shared_ptr<session>> resumed;
  std::vector<session*> due;
  for (;;) {
    bool stopping;
    {
      std::lock_guard hold(l.lock);
      arriving.swap(l.arriving);
      resumed.swap(l.resumed);
      stopping = l.stopping;
    }
    for (std::shared_ptr<session>& s : arriving)
      adopt(l, std::move(s));
    arriving.clear();
    // Released, its news while held was passed over: it is read afresh.
    // Removed, it is served to its end.
    for (const std::shared_ptr<session>& s : resumed) {
      if (s->loop == nullptr) continue;
      s->drained = false;
      serve(l, *s);
    }
    resumed.clear();
    if (stopping) break;
    wait_serve(l, wait_ms(l));
    serve_due(l, due);
    l.retired.clear();
  }
  // Every client has been removed by now: what is left is their leave.
  while (!l.sessions.empty())
    finish(l, *l.sessions.back());
}

void* loop_main(void* arg) {
  mark_library_thread();
  run_loop(*static_cast<event_loop*>(arg));
  return nullptr;
}

bool start_loops(core& k) {
  const int32_t n = k.settings.io_threads.load();
  std::vector<std::unique_ptr<event_loop>>& loops = k.threads.loops;
  try {
    loops.reserve(static_cast<size_t>(n));
    for (int32_t i = 0; i < n; ++i) {
      auto l = std::make_unique<event_loop>();
      l->owner = &k;
      l->wait = wait_open();
      if (l->wait == nullptr) break;
      if (os::thread_start(loop_main, l.get(), &l->thread) != 0) break;
      loops.push_back(std::move(l));
    }
  } catch (const std::bad_alloc&) {
  }
  // Fewer loops than asked serve as well, only slower.
  return !loops.empty();
}

}  // namespace

void serve_ready(event_loop& l, session& s, bool peer_ending) {
  drop_from(l.again, &s);
  if (s.loop == nullptr) return;
  s.drained = false;
  if (peer_ending) s.peer_ending = true;
  serve(l, s);
}

bool prepare_loops(core& k) {
  std::lock_guard hold(k.threads.lock);
  if (!k.threads.loops.empty() || k.settings.io_threads.load() == 0) return true;
  return start_loops(k);
}

void resume_session(event_loop& l, const std::shared_ptr<session>& s) {
  {
    std::lock_guard hold(l.lock);
    try {
      l.resumed.push_back(s);
    } catch (const std::bad_alloc&) {
      // Served again once news of it comes, or at the stop.
    }
  }
  wait_wake(*l.wait);
}

bool loops_running(const core& k) {
  return !k.threads.loops.empty();
}

bool deal_session(core& k, const std::shared_ptr<session>& s) {
  core_threads& t = k.threads;
  if (t.loops.empty() && !start_loops(k)) return false;
  event_loop& l = *t.loops[t.next_loop++ % t.loops.size()];
  {
    std::lock_guard hold(s->hold_lock);
    s->home = &l;
  }
  {
    std::lock_guard hold(l.lock);
    try {
      l.arriving.push_back(s);
    } catch (const std::bad_alloc&) {
      return false;
    }
  }
  wait_wake(*l.wait);
  return true;
}

void stop_loops(core& k) {
  std::vector<std::unique_ptr<event_loop>> loops;
  {
    std::lock_guard hold(k.threads.lock);
    loops.swap(k.threads.loops);
    k.threads.next_loop = 0;
  }
  for (const auto& l : loops) {
    {
      std::lock_guard hold(l->lock);
      l->stopping = true;
    }
    wait_wake(*l->wait);
  }
  for (const auto& l : loops)
    os::thread_join(l->thread);
}

}  // namespace qm
