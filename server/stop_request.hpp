#pragma once
// A server program's wait for its stop request: Ctrl-C or a termination
// (SIGINT and SIGTERM on POSIX; Ctrl-C, Ctrl-Break, the console's close and
// the system's shutdown on Windows).

#include <cstdint>

namespace qm {

// From now on a stop request no longer ends the process: wait_stop_request
// takes it. Call it first in main, before any thread starts (the library's
// included): on POSIX the signals are blocked in the calling thread, and only
// the threads started after it inherit that. 1, or 0 on failure.
int32_t catch_stop_requests();

// Waits for a stop request for at most timeout_ms (-1: as long as it takes).
// 1 when one came (each is taken once; one that came before the call counts),
// 0 when none came in time, -1 when catch_stop_requests has not succeeded.
int32_t wait_stop_request(int32_t timeout_ms = -1);

}  // namespace qm
