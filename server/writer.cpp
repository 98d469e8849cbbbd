/*
 * Hands sessions' queued output to their sockets from one thread. Each round takes newly handed
 * queues under the writer's lock, polls without it until a socket, a wake or the earliest
 * deadline, then lets serve_queue decide which queues stay. Stopping returns the rest through the
 * same handed list.
 */
#include "server/writer.hpp"

#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <thread>
#include <utility>
#include <vector>

#include "server/outgoing.hpp"

namespace qm {

namespace {

using clock = std::chrono::steady_clock;

// Until the earliest deadline; forever when there is none.
int timeout_ms(clock::time_point deadline, clock::time_point now) {
  if (deadline == clock::time_point::max()) return -1;
  // Rounded up: 0.4 ms left waits 1 ms, where 0 would spin until the deadline.
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - now).count();
  return static_cast<int>(std::clamp<decltype(left)>(left, 0, 60000));
}

}  // namespace

void run_writer(core& k) {
  core_writer& w = k.writer;
  std::vector<std::pair<std::shared_ptr<session>, channel>> queues;
  std::vector<std::pair<std::shared_ptr<session>, channel>> handed;
  std::vector<pollfd> polled;
  for (;;) {
    {
      std::lock_guard hold(w.lock);
      if (w.stopping) {
        // Handed back, for the stop to let go.
        for (auto& q : queues)
          w.handed.push_back(std::move(q));
        return;
      }
      handed.swap(w.handed);
    }
    for (auto& q : handed)
      queues.push_back(std::move(q));
    handed.clear();

    polled.clear();
    // Slot 0 is the wake descriptor, so queue i is polled[i + 1].
    polled.push_back({w.wake_fd, POLLIN, 0});
    clock::time_point deadline = clock::time_point::max();
    for (const auto& [s, c] : queues) {
      polled.push_back({s->out(c).fd, POLLOUT, 0});
      deadline = std::min(deadline, queue_deadline(k, *s, c));
    }
    const int ready = poll(polled.data(), polled.size(), timeout_ms(deadline, clock::now()));
    if (ready < 0 && errno != EINTR) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    if (ready > 0 && polled[0].revents != 0) {
      uint64_t count = 0;
      // Left unread, it would end every later poll at once.
      ssize_t ignored = read(w.wake_fd, &count, sizeof count);
      (void)ignored;
    }
    const clock::time_point now = clock::now();
    size_t kept = 0;
    for (size_t i = 0; i < queues.size(); ++i) {
      auto& [s, c] = queues[i];
      // Called even without an event, so that time limits are noticed.
      if (serve_queue(k, *s, c, ready > 0 && polled[i + 1].revents != 0, now))
        queues[kept++] = std::move(queues[i]);
    }
    // Releases the finished queues' sessions, perhaps their last holders.
    queues.resize(kept);
  }
}

}  // namespace qm
