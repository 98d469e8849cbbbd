/*
 * Takes SIGINT and SIGTERM synchronously: stop_catch blocks them so that they stay pending, and
 * stop_wait then collects one. The block has to come first, and before other threads start, or a
 * signal could still end the process by its default action.
 */
#include <pthread.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <ctime>

#include "os/stop.hpp"

namespace qm::os {

namespace {

sigset_t stop_signals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  return set;
}

}  // namespace

int stop_catch() {
  const sigset_t set = stop_signals();
  return pthread_sigmask(SIG_BLOCK, &set, nullptr) == 0 ? 0 : -1;
}

int stop_wait(int32_t timeout_ms) {
  const sigset_t set = stop_signals();
  if (timeout_ms < 0) {
    int taken = 0;
    return sigwait(&set, &taken) == 0 ? 1 : -1;
  }
  // sigtimedwait ends early on another signal's handler: the time left is
  // counted from the start.
  const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::nanoseconds>(
        until - std::chrono::steady_clock::now());
    // Left at zero once the time is past, so a timeout of 0 still takes a signal that is already
    // pending.
    timespec wait{};
    if (left.count() > 0) {
      wait.tv_sec = static_cast<time_t>(left.count() / 1000000000);
      wait.tv_nsec = static_cast<long>(left.count() % 1000000000);
    }
    if (sigtimedwait(&set, nullptr, &wait) >= 0) return 1;
    if (errno == EAGAIN) return 0;
    if (errno != EINTR) return -1;
  }
}

}  // namespace qm::os
