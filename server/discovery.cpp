#include "server/discovery.hpp"

#include <poll.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "net/server_udp.hpp"
#include "server/messages.hpp"
#include "util/protocol.hpp"

namespace qm {

namespace {

constexpr size_t RECEIVE_LENGTH = 2048;

// The phrase takes part in the comparison with its terminating zero.
bool is_discovery(const char* text) {
  const size_t length = std::strlen(text);
  return std::memcmp(text, protocol::DISCOVERY_PHRASE,
                     std::min(length, sizeof protocol::DISCOVERY_PHRASE)) == 0;
}

// Waits until fd can be read or wake_fd is written (-1: nothing wakes it).
// False once woken. A signal does not count as either.
bool wait_readable(int fd, int wake_fd) {
  for (;;) {
    pollfd p[2] = {{fd, POLLIN, 0}, {wake_fd, POLLIN, 0}};
    const int n = poll(p, 2, -1);
    if (n < 0 && errno == EINTR) continue;
    return n <= 0 || p[1].revents == 0;
  }
}

}  // namespace

void serve_discovery(socket_server* endpoint, int wake_fd) {
  // The byte after the received ones always stays zero.
  char buffer[RECEIVE_LENGTH + 1] = {};
  while (wait_readable(endpoint->fd, wake_fd)) {
    if (endpoint->receive_op(endpoint, buffer, RECEIVE_LENGTH) == -1) {
      report_socket(MSG_UDP_RECEIVE);
      continue;
    }
    if (!is_discovery(buffer)) continue;
    if (endpoint->send_op(endpoint, protocol::DISCOVERY_ANSWER) == 0) report_socket(MSG_UDP_ANSWER);
  }
}

}  // namespace qm
