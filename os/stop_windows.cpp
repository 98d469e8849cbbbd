#include <windows.h>

#include "os/stop.hpp"

namespace qm::os {

namespace {

// Set by the handler, taken by stop_wait: a request counts once.
HANDLE requested = nullptr;

BOOL WINAPI on_console_event(DWORD event) {
  switch (event) {
    case CTRL_C_EVENT:
    case CTRL_BREAK_EVENT:
      SetEvent(requested);
      return TRUE;
    case CTRL_CLOSE_EVENT:
    case CTRL_SHUTDOWN_EVENT:
      // The system ends the process as soon as this returns: waiting here
      // gives the program its clean stop, until its own end or the system's
      // time limit.
      SetEvent(requested);
      Sleep(INFINITE);
      return TRUE;
    default:  // a user's logoff is no reason for a server to stop
      return FALSE;
  }
}

}  // namespace

int stop_catch() {
  if (requested == nullptr) requested = CreateEventW(nullptr, FALSE, FALSE, nullptr);
  if (requested == nullptr) return -1;
  return SetConsoleCtrlHandler(on_console_event, TRUE) ? 0 : -1;
}

int stop_wait(int32_t timeout_ms) {
  if (requested == nullptr) return -1;
  const DWORD r =
      WaitForSingleObject(requested, timeout_ms < 0 ? INFINITE : static_cast<DWORD>(timeout_ms));
  return r == WAIT_OBJECT_0 ? 1 : r == WAIT_TIMEOUT ? 0 : -1;
}

}  // namespace qm::os
