#pragma once
// Test helpers for plain loopback peers whose blocking calls end in time.

#include <cstdint>

#include "os/sockaddr.hpp"
#include "os/socket.hpp"
#include "tests/platform.hpp"

namespace qm::test {

inline sockaddr_in loopback(uint16_t port) {
  return os::to_sockaddr(os::ipv4{os::loopback_address(), port});
}

// The local port of a bound socket, 0 when it cannot be read: tests bind
// port 0 and read back what the system gave.
inline uint16_t local_port(int fd) {
  sockaddr_in a{};
  socklen_t length = sizeof a;
  if (getsockname(fd, reinterpret_cast<sockaddr*>(&a), &length) != 0) return 0;
  return ntohs(a.sin_port);
}

// Blocking receives and sends on fd give up after two seconds.
inline void bound_in_time(int fd) {
  set_socket_timeouts(fd, 2000);
}

// A UDP socket bound in time, or -1.
inline int udp_peer() {
  const int fd = os::socket_open(os::socket_type::datagram);
  if (fd >= 0) bound_in_time(fd);
  return fd;
}

// The address of dotted text, in network order; 0 for none.
inline uint32_t address_of(const char* dotted) {
  uint32_t a = 0;
  return os::resolve_ipv4(dotted, &a) == 1 ? a : 0;
}

// A TCP peer bound to the local address from (network order: another 127.x
// address stands for another machine), connected to the loopback port and
// bound in time, or -1.
inline int tcp_connect_from(uint32_t from, uint16_t port) {
  const int fd = os::socket_open(os::socket_type::stream);
  if (fd < 0) return -1;
  bound_in_time(fd);
  if (os::socket_bind(fd, os::ipv4{from, 0}) != 0 ||
      os::socket_connect(fd, os::ipv4{os::loopback_address(), port}, 2000) != 0) {
    os::socket_close(fd);
    return -1;
  }
  return fd;
}

// A TCP peer connected to the loopback port, or -1. A receive buffer size
// above 0 is set before connecting, so the window it gives holds.
inline int tcp_connect(uint16_t port, int rcvbuf = 0) {
  const int fd = os::socket_open(os::socket_type::stream);
  if (fd < 0) return -1;
  if (rcvbuf > 0) set_socket_buffers(fd, rcvbuf, 0);
  bound_in_time(fd);
  if (os::socket_connect(fd, os::ipv4{os::loopback_address(), port}, 2000) != 0) {
    os::socket_close(fd);
    return -1;
  }
  return fd;
}

}  // namespace qm::test
