#include "server/client_loop.hpp"

#include <new>

#include "server/dispatch.hpp"
#include "server/event_loop.hpp"
#include "server/messages.hpp"

namespace qm {

namespace {

// Once the connection has ended every read fails at once: whatever the
// limit, the client goes after this many failures in a row at most.
constexpr int32_t ENDED_FAILURE_LIMIT = 3;

bool failed_too_often(const session& s, int32_t limit) {
  if (limit > 0 && s.failures >= limit) return true;
  return s.ended && s.failures >= ENDED_FAILURE_LIMIT;
}

}  // namespace

void begin_session(core& k, session& s) {
  if (client_event on_join = k.settings.on_join.load()) on_join(s.view.client_id);
  if (k.handlers != nullptr) k.handlers->joined(s);
  s.joined = true;
  s.failures = 0;
}

bool after_request(core& k, session& s, int32_t served) {
  if (served == 1) {
    s.failures = 0;
    return true;
  }
  if (s.removed) return false;
  report(MSG_REQUEST_FAILED);
  ++s.failures;
  return !failed_too_often(s, k.settings.failure_limit.load());
}

void end_session(core& k, session& s) {
  const int32_t id = s.view.client_id;
  // By the session: after a reset its id may name another client.
  k.clients.remove(s);
  if (client_event on_leave = k.settings.on_leave.load()) on_leave(id);
  if (k.handlers != nullptr) k.handlers->left(s);
  s.left = true;
}

void hold_requests(session& s) {
  std::lock_guard hold(s.hold_lock);
  s.held = true;
}

void release_requests(const std::shared_ptr<session>& s) {
  std::lock_guard hold(s->hold_lock);
  if (!s->held) return;
  s->held = false;
  // Under the session's lock: the loop lets the session go (home none)
  // under it too, so home is still there.
  if (s->home != nullptr) resume_session(*s->home, s);
  s->hold_changed.notify_all();
}

bool held(session& s) {
  return s.held && !s.removed;
}

void wait_while_held(session& s) {
  std::unique_lock hold(s.hold_lock);
  s.hold_changed.wait(hold, [&s] { return !s.held || s.removed; });
}

void serve_session(core& k, const std::shared_ptr<session>& s) {
  begin_session(k, *s);
  for (;;) {
    int32_t served;
    try {
      served = serve_request(k, *s, true);
    } catch (const std::bad_alloc&) {
      break;
    }
    if (!after_request(k, *s, served)) break;
    wait_while_held(*s);
  }
  end_session(k, *s);
}

}  // namespace qm
