/*
 * Implements the portable socket interface with Linux calls, turning ipv4 values into sockaddr_in
 * on the way in and back on the way out. Apart from the wake descriptors, whose results are
 * dropped, most calls hand back the system's result and errno directly. Descriptors made here are
 * close-on-exec from the call that creates them, so a program started by another thread cannot
 * inherit one in between. Waiting goes through poll, which also watches the wake descriptors, so
 * another thread can interrupt a wait.
 */
#include <arpa/inet.h>
#include <fcntl.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <new>

#include "os/sockaddr.hpp"

namespace qm::os {

namespace {

const sockaddr* as_address(const sockaddr_in* a) {
  return reinterpret_cast<const sockaddr*>(a);
}

}  // namespace

// INADDR_LOOPBACK is in host order, while ipv4 holds network order.
uint32_t loopback_address() {
  return htonl(INADDR_LOOPBACK);
}

int socket_open(socket_type type) {
  if (type == socket_type::stream) return socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, IPPROTO_TCP);
  return socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, IPPROTO_UDP);
}

int socket_close(int fd) {
  return close(fd);
}

int socket_shutdown(int fd) {
  return shutdown(fd, SHUT_RDWR);
}

void socket_wake_shut_readers() {}

// The shutdown comes first because it wakes a reader blocked on the socket, which replacing the
// descriptor alone would not do.
void socket_release(int fd) {
  shutdown(fd, SHUT_RDWR);
  const int null = open("/dev/null", O_RDWR | O_CLOEXEC);
  if (null < 0) return;  // out of descriptors: shut down is all it gets
  // Closes the socket and puts /dev/null under the same number in one step, so no other thread can
  // be handed that number in between. A later recv or send on it fails with ENOTSOCK.
  dup3(null, fd, O_CLOEXEC);
  close(null);
}

int socket_bind(int fd, ipv4 local) {
  const sockaddr_in a = to_sockaddr(local);
  return bind(fd, as_address(&a), sizeof a);
}

int socket_listen(int fd, int backlog) {
  return listen(fd, backlog);
}

// peer may be null, and is left as it was when the accept fails.
int socket_accept(int fd, ipv4* peer) {
  sockaddr_in a{};
  socklen_t length = sizeof a;
  const int c = accept4(fd, reinterpret_cast<sockaddr*>(&a), &length, SOCK_CLOEXEC);
  if (c >= 0 && peer != nullptr) *peer = from_sockaddr(a);
  return c;
}

// Makes the socket non-blocking for the attempt, so that poll and not the system's own connect
// timeout bounds the wait.
int socket_connect(int fd, ipv4 to, int32_t timeout_ms) {
  const int flags = fcntl(fd, F_GETFL);
  if (flags < 0 || fcntl(fd, F_SETFL, flags | O_NONBLOCK) < 0) return -1;
  const sockaddr_in a = to_sockaddr(to);
  if (connect(fd, as_address(&a), sizeof a) != 0) {
    if (errno != EINPROGRESS) return -1;
    pollfd p{fd, POLLOUT, 0};
    // A negative timeout would make poll wait for ever, so zero and below become a single check
    // without waiting.
    if (poll(&p, 1, timeout_ms > 0 ? timeout_ms : 0) != 1) {
      errno = ETIMEDOUT;
      return -1;
    }
    // Being writable only says that the attempt has ended. SO_ERROR tells how, and a refusal found
    // there is moved to errno as if connect had returned it.
    int err = 0;
    socklen_t length = sizeof err;
    if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &length) != 0) return -1;
    if (err != 0) {
      errno = err;
      return -1;
    }
  }
  // Restores the flags read at the start, so a socket that was already non-blocking stays so.
  return fcntl(fd, F_SETFL, flags);
}

// After a bind to port 0, this gives the port the system picked.
int socket_local(int fd, ipv4* local) {
  sockaddr_in a{};
  socklen_t length = sizeof a;
  if (getsockname(fd, reinterpret_cast<sockaddr*>(&a), &length) != 0) return -1;
  *local = from_sockaddr(a);
  return 0;
}

int socket_reuse_address(int fd) {
  const int on = 1;
  return setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
}

int socket_allow_broadcast(int fd) {
  const int on = 1;
  return setsockopt(fd, SOL_SOCKET, SO_BROADCAST, &on, sizeof on);
}

int socket_no_delay(int fd) {
  const int on = 1;
  return setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
}

// A silent peer is given up after idle_s + interval_s * probes: 15, 5 and 3 make 15 + 15 = 30 s.
// Probes only cover an idle connection; the user timeout covers data sent and not acknowledged.
// Each option is set on its own, so one refused leaves the others in force.
void socket_keepalive(int fd, keepalive k) {
  const int on = 1;
  setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on);
  setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &k.idle_s, sizeof k.idle_s);
  setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &k.interval_s, sizeof k.interval_s);
  setsockopt(fd, IPPROTO_TCP, TCP_KEEPCNT, &k.probes, sizeof k.probes);
  setsockopt(fd, IPPROTO_TCP, TCP_USER_TIMEOUT, &k.user_timeout_ms, sizeof k.user_timeout_ms);
}

int socket_want_destination(int fd) {
  const int on = 1;
  return setsockopt(fd, IPPROTO_IP, IP_PKTINFO, &on, sizeof on);
}

// On a stream this may take only part of the data, above all with dont_wait: the caller sends the
// rest from the count returned.
int64_t socket_send(int fd, const char* data, size_t length, bool dont_wait) {
  return send(fd, data, length, MSG_NOSIGNAL | (dont_wait ? MSG_DONTWAIT : 0));
}

// On a stream, 0 for a non-zero length means that the peer has finished sending.
int64_t socket_receive(int fd, char* data, size_t length, bool dont_wait) {
  return recv(fd, data, length, dont_wait ? MSG_DONTWAIT : 0);
}

int64_t socket_send_to(int fd, const char* data, size_t length, ipv4 to) {
  const sockaddr_in a = to_sockaddr(to);
  return sendto(fd, data, length, MSG_NOSIGNAL, as_address(&a), sizeof a);
}

int64_t socket_receive_from(int fd, char* data, size_t length, ipv4* from) {
  sockaddr_in a{};
  socklen_t size = sizeof a;
  const ssize_t n = recvfrom(fd, data, length, 0, reinterpret_cast<sockaddr*>(&a), &size);
  if (n >= 0 && from != nullptr) *from = from_sockaddr(a);
  return n;
}

// NOLINTNEXTLINE(readability-non-const-parameter): recvmsg writes data through the iovec.
int64_t socket_receive_with_destination(int fd, char* data, size_t length, ipv4* from,
                                        uint32_t* to_address) {
  // Both from and to_address must be valid pointers here, unlike in socket_receive_from; a failed
  // receive leaves them untouched.
  sockaddr_in a{};
  iovec part{data, length};
  // Aligned because the CMSG macros read cmsghdr structures in place.
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(in_pktinfo))];
  msghdr m{};
  m.msg_name = &a;
  m.msg_namelen = sizeof a;
  m.msg_iov = &part;
  m.msg_iovlen = 1;
  m.msg_control = control;
  m.msg_controllen = sizeof control;
  const ssize_t n = recvmsg(fd, &m, 0);
  if (n < 0) return n;
  *from = from_sockaddr(a);
  *to_address = 0;
  for (cmsghdr* c = CMSG_FIRSTHDR(&m); c != nullptr; c = CMSG_NXTHDR(&m, c)) {
    if (c->cmsg_level == IPPROTO_IP && c->cmsg_type == IP_PKTINFO) {
      in_pktinfo info{};
      std::memcpy(&info, CMSG_DATA(c), sizeof info);
      // The local address of the interface, also for a broadcast datagram.
      *to_address = info.ipi_spec_dst.s_addr;
    }
  }
  return n;
}

int64_t socket_send_from(int fd, const char* data, size_t length, ipv4 to, uint32_t from_address) {
  sockaddr_in a = to_sockaddr(to);
  // iovec has no const form; sendmsg only reads the text.
  // NOLINTNEXTLINE(cppcoreguidelines-pro-type-const-cast)
  iovec part{const_cast<char*>(data), length};
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(in_pktinfo))] = {};
  msghdr m{};
  m.msg_name = &a;
  m.msg_namelen = sizeof a;
  m.msg_iov = &part;
  m.msg_iovlen = 1;
  // With no address given, no control data is attached and the routing picks the source.
  if (from_address != 0) {
    m.msg_control = control;
    m.msg_controllen = sizeof control;
    cmsghdr* c = CMSG_FIRSTHDR(&m);
    c->cmsg_level = IPPROTO_IP;
    c->cmsg_type = IP_PKTINFO;
    c->cmsg_len = CMSG_LEN(sizeof(in_pktinfo));
    // The interface index stays zero, so only the source address is imposed, not the interface.
    in_pktinfo info{};
    info.ipi_spec_dst.s_addr = from_address;
    std::memcpy(CMSG_DATA(c), &info, sizeof info);
  }
  return sendmsg(fd, &m, MSG_NOSIGNAL);
}

int wait_sockets(wait_entry* entries, size_t count, int32_t timeout_ms) {
  // Up to 16 entries are waited on without allocating; the 17th moves the whole array to the heap.
  constexpr size_t ON_STACK = 16;
  pollfd stack[ON_STACK];
  pollfd* p = stack;
  std::unique_ptr<pollfd[]> heap;
  if (count > ON_STACK) {
    heap.reset(new (std::nothrow) pollfd[count]);
    if (!heap) {
      errno = ENOMEM;
      return -1;
    }
    p = heap.get();
  }
  for (size_t i = 0; i < count; ++i) {
    const short w = entries[i].wanted;
    // A negative fd is skipped by poll and comes back with nothing seen.
    p[i] = pollfd{
        entries[i].fd,
        static_cast<short>(((w & WAIT_IN) != 0 ? POLLIN : 0) | ((w & WAIT_OUT) != 0 ? POLLOUT : 0) |
                           ((w & WAIT_HANG_UP) != 0 ? POLLRDHUP : 0)),
        0};
  }
  const int n = poll(p, count, timeout_ms);
  for (size_t i = 0; i < count; ++i) {
    // On a timeout or failure every seen is cleared, so no entry keeps a result from an earlier
    // wait.
    const int r = n > 0 ? p[i].revents : 0;
    // poll reports POLLHUP and POLLERR even when not asked for, so an entry wanting only WAIT_IN
    // can come back with WAIT_HANG_UP alone; a caller testing just WAIT_IN would spin.
    entries[i].seen =
        static_cast<short>(((r & POLLIN) != 0 ? WAIT_IN : 0) | ((r & POLLOUT) != 0 ? WAIT_OUT : 0) |
                           ((r & (POLLRDHUP | POLLHUP | POLLERR)) != 0 ? WAIT_HANG_UP : 0));
  }
  return n;
}

// The eventfd holds a counter that starts at 0 and is readable while above it.
int wake_open() {
  return eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
}

// Adds 1 to the counter, in the 8 bytes an eventfd requires. Signals add up: three before a clear
// leave 3 and still make one wake.
void wake_signal(int fd) {
  const uint64_t one = 1;
  ssize_t ignored = write(fd, &one, sizeof one);
  (void)ignored;
}

// One read takes the counter back to 0 whatever it held, and returns at once when it is 0 already.
// Clear before looking for work: a signal that comes after the clear then wakes the next wait.
void wake_clear(int fd) {
  uint64_t count;
  ssize_t ignored = read(fd, &count, sizeof count);
  (void)ignored;
}

void wake_close(int fd) {
  close(fd);
}

size_t broadcast_addresses(uint32_t* found, size_t capacity) {
  size_t count = 0;
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return 0;
  for (const ifaddrs* i = list; i != nullptr && count < capacity; i = i->ifa_next) {
    // An interface without an address has a null ifa_addr, so that test must precede the family's.
    if (i->ifa_addr == nullptr || i->ifa_addr->sa_family != AF_INET) continue;
    if ((i->ifa_flags & IFF_UP) == 0 || (i->ifa_flags & IFF_BROADCAST) == 0) continue;
    if (i->ifa_broadaddr == nullptr) continue;
    const uint32_t b = reinterpret_cast<const sockaddr_in*>(i->ifa_broadaddr)->sin_addr.s_addr;
    // Two interfaces on the same network share a broadcast address; listing it once keeps a caller
    // from sending there twice.
    if (std::find(found, found + count, b) == found + count) found[count++] = b;
  }
  freeifaddrs(list);
  return count;
}

// Dotted text is converted directly; other text goes to the resolver, which may block on a lookup.
// Of several addresses the first is taken, and address is not written on failure.
int resolve_ipv4(const char* host, uint32_t* address) {
  in_addr a{};
  if (inet_pton(AF_INET, host, &a) == 1) {
    *address = a.s_addr;
    return 1;
  }
  addrinfo hints{};
  hints.ai_family = AF_INET;
  addrinfo* list = nullptr;
  if (getaddrinfo(host, nullptr, &hints, &list) != 0 || list == nullptr) return 0;
  *address = reinterpret_cast<const sockaddr_in*>(list->ai_addr)->sin_addr.s_addr;
  freeaddrinfo(list);
  return 1;
}

void address_text(uint32_t address, char* text) {
  in_addr a{};
  a.s_addr = address;
  text[0] = '\0';
  // INET_ADDRSTRLEN is 16: the 15 characters of the longest dotted form and the final zero.
  inet_ntop(AF_INET, &a, text, INET_ADDRSTRLEN);
}

// Callers must use the pointer returned, as buffer may be left unwritten.
const char* error_text(int err, char* buffer, size_t size) {
  // GNU strerror_r: the text may live in buffer or in static storage.
  return strerror_r(err, buffer, size);
}

}  // namespace qm::os
