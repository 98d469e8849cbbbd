// An event loop's waiting on Linux: an epoll set, edge-triggered, with the
// wake descriptor in it under no session.

#include <sys/epoll.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <new>
#include <thread>

#include "os/file.hpp"
#include "os/socket.hpp"
#include "server/event_loop.hpp"

namespace qm {

constexpr int EVENTS = 256;

struct loop_wait {
  int epoll_fd = -1;
  int wake_fd = -1;
  std::array<epoll_event, EVENTS> events{};
};

void loop_wait_closer::operator()(loop_wait* w) const {
  if (w->epoll_fd >= 0) os::file_close(w->epoll_fd);
  if (w->wake_fd >= 0) os::wake_close(w->wake_fd);
  delete w;
}

namespace {

// With many clients a loop's sessions lie far apart, each met once a round:
// an event's record is asked for a little before its turn rather than waited
// for in it. The first lines hold what serving a request reads of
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
  const auto* body = reinterpret_cast<const char*>(&s->body);
  for (size_t at = 0; at < sizeof s->body; at += LINE)
    __builtin_prefetch(body + at);
}

constexpr size_t SESSION_AHEAD = 2;

// The event before its turn, once the session's lines have come: where its
// stream's next bytes go, and the blocks its body is parsed into.
void fetch_stream(const epoll_event& e) {
  const auto* s = static_cast<const session*>(e.data.ptr);
  if (s == nullptr) return;
  __builtin_prefetch(s->stream.bytes.get() + s->stream.end);
  const json_parser& b = s->body;
  for (const void* block :
       {static_cast<const void*>(b.json_text.get()), static_cast<const void*>(b.key_starts.data()),
        static_cast<const void*>(b.value_starts.data()),
        static_cast<const void*>(b.key_lengths.data()),
        static_cast<const void*>(b.value_lengths.data()),
        static_cast<const void*>(b.value_types.data())})
    __builtin_prefetch(block);
}

}  // namespace

std::unique_ptr<loop_wait, loop_wait_closer> wait_open() {
  std::unique_ptr<loop_wait, loop_wait_closer> w(new (std::nothrow) loop_wait);
  if (w == nullptr) return nullptr;
  w->epoll_fd = epoll_create1(EPOLL_CLOEXEC);
  w->wake_fd = os::wake_open();
  if (w->epoll_fd < 0 || w->wake_fd < 0) return nullptr;
  epoll_event e{};
  e.events = EPOLLIN;
  e.data.ptr = nullptr;
  if (epoll_ctl(w->epoll_fd, EPOLL_CTL_ADD, w->wake_fd, &e) != 0) return nullptr;
  return w;
}

bool wait_add(loop_wait& w, session& s) {
  epoll_event e{};
  // Edge-triggered: each session is read until its socket is empty (or its
  // turn ends, and it is listed to go on), so an edge is never lost.
  e.events = EPOLLIN | EPOLLRDHUP | EPOLLET;
  e.data.ptr = &s;
  return epoll_ctl(w.epoll_fd, EPOLL_CTL_ADD, s.request_out.fd, &e) == 0;
}

void wait_remove(loop_wait& w, session& s) {
  epoll_ctl(w.epoll_fd, EPOLL_CTL_DEL, s.request_out.fd, nullptr);
}

void wait_wake(loop_wait& w) {
  os::wake_signal(w.wake_fd);
}

void wait_serve(event_loop& l, int32_t timeout_ms) {
  loop_wait& w = *l.wait;
  std::array<epoll_event, EVENTS>& events = w.events;
  const int ready = epoll_wait(w.epoll_fd, events.data(), EVENTS, timeout_ms);
  if (ready < 0 && errno != EINTR) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  const size_t got = ready > 0 ? static_cast<size_t>(ready) : 0;
  // Each event's serving takes microseconds of system calls: a couple of
  // events ahead is enough for its lines to have come, and asking for all at
  // once would only queue the asks behind each other.
  for (size_t i = 0; i < got && i < SESSION_AHEAD; ++i)
    fetch_session(events[i]);
  for (size_t i = 0; i < got; ++i) {
    if (i + SESSION_AHEAD < got) fetch_session(events[i + SESSION_AHEAD]);
    if (i + 1 < got) fetch_stream(events[i + 1]);
    const epoll_event& e = events[i];
    auto* s = static_cast<session*>(e.data.ptr);
    if (s == nullptr) {
      os::wake_clear(w.wake_fd);
      continue;
    }
    // A held session's edges come too; serve_ready passes it over.
    serve_ready(l, *s, (e.events & (EPOLLRDHUP | EPOLLHUP | EPOLLERR)) != 0);
  }
}

}  // namespace qm
