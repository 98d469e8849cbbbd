// The handler tables, the settings and the reading of one request, on the
// default instance.

#include "server/quillmarigold_server.hpp"

#include <algorithm>
#include <cstring>
#include <new>

#include "server/core.hpp"
#include "server/dispatch.hpp"

namespace qm {

void ini_server() {
  core& k = default_core();
  arraylist_clean(&k.get);
  arraylist_clean(&k.post);
}

void add_handler(const char* method, const char* resource, request_handler handler) {
  core& k = default_core();
  // The comparison is exact and case-sensitive, so "post" files nothing.
  if (std::strcmp(method, "POST") == 0) {
    arraylist_add(&k.post, resource, handler);
  } else if (std::strcmp(method, "GET") == 0) {
    arraylist_add(&k.get, resource, handler);
  }
}

int32_t receive_client(client* c) {
  try {
    // Only std::bad_alloc is caught here; other exceptions pass through to the caller.
    return serve_request(default_core(), own_session_of(c), false);
  } catch (const std::bad_alloc&) {
    return 0;  // the stream could not grow: this request is not served
  }
}

void set_request_quiet_time(int32_t milliseconds) {
  // A negative time is stored as 0, so -5 gives 0.
  default_core().settings.quiet_time_ms = std::max<int32_t>(milliseconds, 0);
}

void set_failure_limit(int32_t failures) {
  // Negative values become 0, which turns removal by failure count off.
  default_core().settings.failure_limit = std::max<int32_t>(failures, 0);
}

void set_pair_wait_time(int32_t milliseconds) {
  default_core().settings.pair_wait_ms = std::max<int32_t>(milliseconds, 0);
}

void set_clients_per_address(int32_t clients) {
  // Clamping makes a negative count mean no cap rather than a cap no client could meet.
  default_core().settings.clients_per_address = std::max<int32_t>(clients, 0);
}

void set_request_time_limit(int32_t milliseconds) {
  // A negative limit ends up as 0, the value for no limit.
  default_core().settings.request_time_limit_ms = std::max<int32_t>(milliseconds, 0);
}

void set_client_events(client_event on_join, client_event on_leave) {
  core& k = default_core();
  // The two events are stored one after the other, so a client served in between could meet the
  // new on_join with the old on_leave; set them before the launches.
  k.settings.on_join = on_join;
  k.settings.on_leave = on_leave;
}

}  // namespace qm
