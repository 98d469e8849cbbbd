#include "server/event_loop.hpp"

#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <new>
#include <thread>

#include "server/client_loop.hpp"
#include "server/dispatch.hpp"
#include "server/lifecycle.hpp"

namespace qm {

bool loops_available() {
  return true;
}

namespace {

using clock = std::chrono::steady_clock;

// Requests one session may have served in a row before the others of its
// loop get their turn.
constexpr int TURN = 32;
constexpr int EVENTS = 256;

void wake(const event_loop& l) {
  const uint64_t one = 1;
  ssize_t ignored = write(l.wake_fd, &one, sizeof one);
  (void)ignored;
}

void drop_from(std::vector<session*>& list, session* s) {
  const auto at = std::find(list.begin(), list.end(), s);
  if (at != list.end()) {
    *at = list.back();
    list.pop_back();
  }
}

// The leave: out of the wait set and the loop's lists, removed, the event run.
void finish(event_loop& l, session& s) {
  epoll_ctl(l.epoll_fd, EPOLL_CTL_DEL, s.request_out.fd, nullptr);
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
    // Until the deferred reply releases it (resume_session); a removal
    // meanwhile shows as an event, and is served to its end.
    if (held(s)) return;
  }
  if (std::find(l.again.begin(), l.again.end(), &s) == l.again.end()) l.again.push_back(&s);
}

void adopt(event_loop& l, std::shared_ptr<session> s) {
  s->loop = &l;
  s->loop_slot = l.sessions.size();
  session& taken = *s;
  l.sessions.push_back(std::move(s));
  epoll_event e{};
  // Edge-triggered: each session is read until its socket is empty (or its
  // turn ends, and it is listed to go on), so an edge is never lost.
  e.events = EPOLLIN | EPOLLRDHUP | EPOLLET;
  e.data.ptr = &taken;
  begin_session(*l.owner, taken);
  if (epoll_ctl(l.epoll_fd, EPOLL_CTL_ADD, taken.request_out.fd, &e) != 0) {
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

// With many clients a loop's sessions lie far apart, each met once a round:
// the records of a wait's events are asked for at once rather than each
// waited for in turn. The first lines hold what serving a request reads of
// a session and of its request connection's send queue.
void fetch_session(const epoll_event& e) {
  const auto* s = static_cast<const session*>(e.data.ptr);
  if (s == nullptr) return;
  constexpr size_t LINE = 64;
  const auto* first = reinterpret_cast<const char*>(s);
  const auto lines =
      static_cast<size_t>(reinterpret_cast<const char*>(&s->request_out.bytes) - first) / LINE;
  for (size_t i = 0; i <= lines; ++i)
    __builtin_prefetch(first + i * LINE);
  __builtin_prefetch(&s->body);
}

// Where its stream's next bytes go, a few events ahead, once the session's
// lines have come.
constexpr size_t STREAM_AHEAD = 3;
void fetch_stream(const epoll_event& e) {
  const auto* s = static_cast<const session*>(e.data.ptr);
  if (s != nullptr) __builtin_prefetch(s->stream.bytes.get() + s->stream.end);
}

// One event of the wait: the wake descriptor's, or a session's.
void serve_event(event_loop& l, const epoll_event& e) {
  auto* s = static_cast<session*>(e.data.ptr);
  if (s == nullptr) {
    uint64_t count;
    ssize_t ignored = read(l.wake_fd, &count, sizeof count);
    (void)ignored;
    return;
  }
  drop_from(l.again, s);
  if (s->loop == nullptr) return;
  s->drained = false;
  if ((e.events & (EPOLLRDHUP | EPOLLHUP | EPOLLERR)) != 0) s->peer_ending = true;
  serve(l, *s);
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
  std::array<epoll_event, EVENTS> events{};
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
    // Its events while held were passed over: read it afresh.
    for (const std::shared_ptr<session>& s : resumed) {
      if (s->loop == nullptr) continue;
      s->drained = false;
      serve(l, *s);
    }
    resumed.clear();
    if (stopping) break;
    const int ready = epoll_wait(l.epoll_fd, events.data(), EVENTS, wait_ms(l));
    if (ready < 0 && errno != EINTR) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    const size_t got = ready > 0 ? static_cast<size_t>(ready) : 0;
    for (size_t i = 0; i < got; ++i)
      fetch_session(events[i]);
    for (size_t i = 0; i < got; ++i) {
      if (i + STREAM_AHEAD < got) fetch_stream(events[i + STREAM_AHEAD]);
      serve_event(l, events[i]);
    }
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
      l->epoll_fd = epoll_create1(EPOLL_CLOEXEC);
      l->wake_fd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
      if (l->epoll_fd < 0 || l->wake_fd < 0) break;
      epoll_event e{};
      e.events = EPOLLIN;
      e.data.ptr = nullptr;
      if (epoll_ctl(l->epoll_fd, EPOLL_CTL_ADD, l->wake_fd, &e) != 0) break;
      if (os::thread_start(loop_main, l.get(), &l->thread) != 0) break;
      loops.push_back(std::move(l));
    }
  } catch (const std::bad_alloc&) {
  }
  // Fewer loops than asked serve as well, only slower.
  return !loops.empty();
}

}  // namespace

event_loop::~event_loop() {
  if (epoll_fd >= 0) close(epoll_fd);
  if (wake_fd >= 0) close(wake_fd);
}

bool prepare_loops(core& k) {
  std::lock_guard hold(k.threads.lock);
  if (!k.threads.loops.empty() || k.settings.io_threads.load() == 0) return true;
  return start_loops(k);
}

void resume_session(event_loop& l, const std::shared_ptr<session>& s) {
  {
    std::lock_guard hold(l.lock);
    l.resumed.push_back(s);
  }
  wake(l);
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
  wake(l);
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
    wake(*l);
  }
  for (const auto& l : loops)
    os::thread_join(l->thread);
}

}  // namespace qm
