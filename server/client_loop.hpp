#pragma once
// What a client's thread runs: the join event, its requests one after the
// other, its removal and the leave event. An event loop runs the same steps
// for each of its sessions, a request at a time.

#include <cstdint>
#include <memory>

#include "server/core.hpp"
#include "server/session.hpp"

namespace qm {

// Reads and dispatches s's requests until three failures in a row, or until
// another thread removes s; then s is removed and the leave event runs. Out
// of memory, the client is dropped; the others go on.
void serve_session(core& k, const std::shared_ptr<session>& s);

// The steps of serve_session, for the event loops.
// The join event, before s's first request.
void begin_session(core& k, session& s);
// What follows a request's result (serve_request's): false once s is to end
// (removed, or the failure limit reached), the failure's line written.
bool after_request(core& k, session& s, int32_t served);
// The removal (if nobody removed s yet) and the leave event.
void end_session(core& k, session& s);

// A deferred reply: from the handler's call, s's next request waits (on its
// thread, or its loop leaves it be) until release_requests, from any thread,
// or s's removal.
void hold_requests(session& s);
void release_requests(const std::shared_ptr<session>& s);
// Whether s is held, and not removed; a client thread waits here meanwhile.
bool held(session& s);
void wait_while_held(session& s);

}  // namespace qm
