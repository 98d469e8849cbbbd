#include "server/client_loop.hpp"

#include <new>

#include "server/dispatch.hpp"
#include "server/messages.hpp"

namespace qm {

namespace {

constexpr int32_t FAILURE_LIMIT = 3;

}  // namespace

void serve_session(core& k, const std::shared_ptr<session>& s) {
  const int32_t id = s->view.client_id;
  if (client_event on_join = k.settings.on_join.load()) on_join(id);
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
    if (++s->failures == FAILURE_LIMIT) break;
  }
  // By the session: after a reset its id may name another client.
  k.clients.remove(*s);
  if (client_event on_leave = k.settings.on_leave.load()) on_leave(id);
  s->left = true;
}

}  // namespace qm
