#include <windows.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>

#include "standard_input.hpp"

// Windows can wait for none of a console, a pipe and a file alike (and Wine's
// pipes cannot be peeked at): a thread of its own reads standard input
// whatever it is, and the waits are for what it has read.

namespace standard_input {

namespace {

struct input_state {
  std::mutex lock;
  std::condition_variable arrived;
  std::string pending;  // read, not taken yet
  bool ended = false;
  bool failed = false;

  bool has_news() const { return !pending.empty() || ended || failed; }
};

// Never destroyed: the reader may still wait for input while the process ends.
input_state& state() {
  static input_state* s = new input_state;
  return *s;
}

void read_all() {
  input_state& s = state();
  const HANDLE in = GetStdHandle(STD_INPUT_HANDLE);
  for (;;) {
    char piece[512];
    DWORD n = 0;
    const BOOL ok = ReadFile(in, piece, sizeof piece, &n, nullptr);
    const DWORD error = ok ? ERROR_SUCCESS : GetLastError();
    std::lock_guard hold(s.lock);
    if (ok && n > 0)
      s.pending.append(piece, n);
    else if (ok || error == ERROR_BROKEN_PIPE)  // a file's end, or a pipe's writer gone
      s.ended = true;
    else
      s.failed = true;
    s.arrived.notify_all();
    if (s.ended || s.failed) return;
  }
}

void start_reader() {
  static std::once_flag started;
  std::call_once(started, [] { std::thread(read_all).detach(); });
}

}  // namespace

int wait(int32_t timeout_ms) {
  start_reader();
  input_state& s = state();
  std::unique_lock hold(s.lock);
  if (timeout_ms < 0) {
    s.arrived.wait(hold, [&] { return s.has_news(); });
    return 1;
  }
  return s.arrived.wait_for(hold, std::chrono::milliseconds(timeout_ms),
                            [&] { return s.has_news(); })
             ? 1
             : 0;
}

int64_t read(char* piece, size_t size) {
  start_reader();
  input_state& s = state();
  std::unique_lock hold(s.lock);
  s.arrived.wait(hold, [&] { return s.has_news(); });
  if (!s.pending.empty()) {
    const size_t n = std::min(size, s.pending.size());
    s.pending.copy(piece, n);
    s.pending.erase(0, n);
    return static_cast<int64_t>(n);
  }
  return s.failed ? -1 : 0;
}

}  // namespace standard_input
