// No event-loop mode here yet (the POSIX one waits with epoll): the core
// keeps a thread per client, as set_io_threads leaves it.

#include "server/event_loop.hpp"

namespace qm {

bool loops_available() {
  return false;
}

event_loop::~event_loop() = default;

bool deal_session(core& /*k*/, const std::shared_ptr<session>& /*s*/) {
  return false;
}

bool prepare_loops(core& /*k*/) {
  return true;
}

// No loop holds a session here.
void resume_session(event_loop& /*l*/, const std::shared_ptr<session>& /*s*/) {}

bool loops_running(const core& /*k*/) {
  return false;
}

void stop_loops(core& /*k*/) {}

}  // namespace qm
