#pragma once
// The way in: a session's next request read off its stream, checked and
// handed to the handler filed for it.

#include <cstdint>

#include "server/core.hpp"
#include "server/session.hpp"

namespace qm {

// Dispatches the next request of s's stream, reading only when no complete
// one is held: 1 when its handler succeeded, 0 when the request failed (its
// lines written) or, on_own_thread, once another thread has removed s (the
// end of the reads is then no failure of the peer's, and what it sent is
// not served). An incomplete POST is taken as it stands once no byte has come
// for the quiet time, or when the connection ends.
int32_t serve_request(core& k, session& s, bool on_own_thread);

// What serve_ready_request gives when the next step needs bytes that have not
// come yet (or the quiet time of an incomplete POST still runs, until
// s.quiet_until).
constexpr int32_t REQUEST_WAITS = -1;
// serve_request for a session of an event loop: the same framing, checks,
// lines and results, but no read waits and no quiet time is waited here.
int32_t serve_ready_request(core& k, session& s);

}  // namespace qm
