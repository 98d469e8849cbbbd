/*
 * Polls and reads the descriptor itself, so no buffer hides input from poll.
 */
#include <poll.h>
#include <unistd.h>

#include <cerrno>

#include "standard_input.hpp"

namespace standard_input {

int wait(int32_t timeout_ms) {
  pollfd input{STDIN_FILENO, POLLIN, 0};
  const int ready = poll(&input, 1, timeout_ms);
  if (ready < 0) return errno == EINTR ? 0 : -1;
  // POLLHUP counts too, leaving read to find the end.
  return ready > 0 ? 1 : 0;
}

int64_t read(char* piece, size_t size) {
  for (;;) {
    const ssize_t n = ::read(STDIN_FILENO, piece, size);
    // Only an interrupted read repeats; 0 passes through.
    if (n >= 0 || errno != EINTR) return n;
  }
}

}  // namespace standard_input
