// An event loop's waiting on Windows: WSAPoll (through os::wait_sockets),
// level-triggered, over a list made afresh for each wait: the wake
// descriptor, then every session that may have news. A session held by a
// deferred reply is left out, or its bytes (or its peer's end, which WSAPoll
// reports unasked) would end every wait at once; its resumption wakes the
// loop. So does every removal: WSAPoll need not report a shutdown of the
// socket's own side. A session whose socket the loop emptied
// (drained) is in the list: a level-triggered wait reports it only once more
// has come.

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <new>
#include <thread>
#include <vector>

#include "os/socket.hpp"
#include "server/client_loop.hpp"
#include "server/event_loop.hpp"

namespace qm {

struct loop_wait {
  int wake_fd = -1;
  // The list of the last wait, and the session of each entry (none for the
  // wake descriptor's), kept to be filled again without allocating.
  std::vector<os::wait_entry> entries;
  std::vector<session*> owners;
};

void loop_wait_closer::operator()(loop_wait* w) const {
  if (w->wake_fd >= 0) os::wake_close(w->wake_fd);
  delete w;
}

std::unique_ptr<loop_wait, loop_wait_closer> wait_open() {
  std::unique_ptr<loop_wait, loop_wait_closer> w(new (std::nothrow) loop_wait);
  if (w == nullptr) return nullptr;
  w->wake_fd = os::wake_open();
  if (w->wake_fd < 0) return nullptr;
  return w;
}

// The list is made at each wait.
bool wait_add(loop_wait& /*w*/, session& /*s*/) {
  return true;
}

void wait_remove(loop_wait& /*w*/, session& /*s*/) {}

void wait_wake(loop_wait& w) {
  os::wake_signal(w.wake_fd);
}

void wait_serve(event_loop& l, int32_t timeout_ms) {
  loop_wait& w = *l.wait;
  try {
    w.entries.clear();
    w.owners.clear();
    w.entries.push_back(os::wait_entry{w.wake_fd, os::WAIT_IN, 0});
    w.owners.push_back(nullptr);
    for (const std::shared_ptr<session>& s : l.sessions) {
      if (held(*s)) continue;
      w.entries.push_back(os::wait_entry{s->request_out.fd, os::WAIT_IN, 0});
      w.owners.push_back(s.get());
    }
  } catch (const std::bad_alloc&) {
    // The list as far as it got: the others are waited on next time.
  }
  const size_t count = std::min(w.entries.size(), w.owners.size());
  const int ready = os::wait_sockets(w.entries.data(), count, timeout_ms);
  if (ready < 0 && errno != EINTR) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  if (ready <= 0) return;
  for (size_t i = 0; i < count; ++i) {
    const short seen = w.entries[i].seen;
    if (seen == 0) continue;
    session* s = w.owners[i];
    if (s == nullptr) {
      os::wake_clear(w.wake_fd);
      continue;
    }
    // A session finished earlier in this round is kept until its end, and
    // serve_ready passes it over.
    serve_ready(l, *s, (seen & os::WAIT_HANG_UP) != 0);
  }
}

}  // namespace qm
