#pragma once
// A program's stop requests, behind one interface: stop_posix.cpp (SIGINT
// and SIGTERM, taken by sigwait) and stop_windows.cpp (the console's Ctrl-C,
// Ctrl-Break, close and shutdown, taken by a console control handler).

#include <cstdint>

namespace qm::os {

// Turns the requests from ending the process into something stop_wait
// takes. On POSIX it blocks the signals in the calling thread, which the
// threads it starts afterwards inherit. 0, or -1.
int stop_catch();
// One request within timeout_ms (-1: no limit): 1, 0 past it, -1 on failure.
int stop_wait(int32_t timeout_ms);

}  // namespace qm::os
