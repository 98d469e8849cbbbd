#pragma once
// Test helpers for plain loopback peers whose blocking calls end in time.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>

namespace qm::test {

inline sockaddr_in loopback(uint16_t port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return a;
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
  timeval tv{2, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
}

// A UDP socket bound in time, or -1.
inline int udp_peer() {
  int fd = socket(AF_INET, SOCK_DGRAM, 0);
  if (fd >= 0) bound_in_time(fd);
  return fd;
}

// A TCP peer connected to the loopback port, or -1. A receive buffer size
// above 0 is set before connecting, so the window it gives holds.
inline int tcp_connect(uint16_t port, int rcvbuf = 0) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return -1;
  if (rcvbuf > 0) setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof rcvbuf);
  bound_in_time(fd);
  sockaddr_in a = loopback(port);
  if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

}  // namespace qm::test
