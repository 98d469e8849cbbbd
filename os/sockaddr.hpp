#pragma once
// The system's IPv4 socket address types (sockaddr_in, in_addr, socklen_t,
// and ssize_t),
// for the endpoint record whose fields are the system's own, and their
// conversion to the portable form. The only header that brings a platform
// header to the files that include it; no public header includes it.

#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/types.h>
#endif

#include "socket.hpp"

namespace qm::os {

inline ipv4 from_sockaddr(const sockaddr_in& a) {
  return ipv4{static_cast<uint32_t>(a.sin_addr.s_addr), ntohs(a.sin_port)};
}

inline sockaddr_in to_sockaddr(ipv4 a) {
  sockaddr_in s{};
  s.sin_family = AF_INET;
  s.sin_port = htons(a.port);
  s.sin_addr.s_addr = a.address;
  return s;
}

}  // namespace qm::os
