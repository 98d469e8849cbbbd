#include "server/stop_request.hpp"

#include <atomic>

#include "os/stop.hpp"

namespace qm {

namespace {

// Without the catch, a POSIX wait could meet a signal's default action.
std::atomic<bool> caught{false};

}  // namespace

int32_t catch_stop_requests() {
  if (os::stop_catch() != 0) return 0;
  caught = true;
  return 1;
}

int32_t wait_stop_request(int32_t timeout_ms) {
  if (!caught) return -1;
  return os::stop_wait(timeout_ms);
}

}  // namespace qm
