#include "server/client_loop.hpp"

#include <new>

#include "server/dispatch.hpp"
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

void serve_session(core& k, const std::shared_ptr<session>& s) {
  const int32_t id = s->view.client_id;
  if (client_event on_join = k.settings.on_join.load()) on_join(id);
  if (k.handlers != nullptr) k.handlers->joined(*s);
  s->joined = true;
  s->failures = 0;
  for (;;) {
    int32_t served;
    try {
      served = serve_request(k, *s, true);
    } catch (const std::bad_alloc&) {
      break;
    }
    if (served == 1) {
      s->failures = 0;
      continue;
    }
    if (s->removed) break;
    report(MSG_REQUEST_FAILED);
    ++s->failures;
    if (failed_too_often(*s, k.settings.failure_limit.load())) break;
  }
  // By the session: after a reset its id may name another client.
  k.clients.remove(*s);
  if (client_event on_leave = k.settings.on_leave.load()) on_leave(id);
  if (k.handlers != nullptr) k.handlers->left(*s);
  s->left = true;
}

}  // namespace qm
