// winsock2.h first: the others build on it.
#include <winsock2.h>

#include <iphlpapi.h>
#include <mstcpip.h>
#include <mswsock.h>
#include <windows.h>
#include <ws2tcpip.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <vector>

#include "os/sockaddr.hpp"

namespace qm::os {

namespace {

// Options the compiler's headers may lack, with the values the system gives them.
constexpr int OPTION_MAX_RETRANSMIT_S = 5;  // TCP_MAXRT
constexpr int OPTION_KEEPALIVE_COUNT = 16;  // TCP_KEEPCNT

struct error_pair {
  int wsa;
  int posix;
};

// The socket errors a caller of this interface tells apart, and the others
// that name a cause the log should show as the system words it.
constexpr error_pair ERRORS[] = {
    {WSAEINTR, EINTR},
    {WSAEBADF, EBADF},
    {WSAEACCES, EACCES},
    {WSAEFAULT, EFAULT},
    {WSAEINVAL, EINVAL},
    {WSAEMFILE, EMFILE},
    {WSAEWOULDBLOCK, EWOULDBLOCK},
    {WSAEINPROGRESS, EINPROGRESS},
    {WSAEALREADY, EALREADY},
    {WSAENOTSOCK, ENOTSOCK},
    {WSAEDESTADDRREQ, EDESTADDRREQ},
    {WSAEMSGSIZE, EMSGSIZE},
    {WSAEPROTOTYPE, EPROTOTYPE},
    {WSAENOPROTOOPT, ENOPROTOOPT},
    {WSAEPROTONOSUPPORT, EPROTONOSUPPORT},
    {WSAEOPNOTSUPP, EOPNOTSUPP},
    {WSAEAFNOSUPPORT, EAFNOSUPPORT},
    {WSAEADDRINUSE, EADDRINUSE},
    {WSAEADDRNOTAVAIL, EADDRNOTAVAIL},
    {WSAENETDOWN, ENETDOWN},
    {WSAENETUNREACH, ENETUNREACH},
    {WSAENETRESET, ENETRESET},
    {WSAECONNABORTED, ECONNABORTED},
    {WSAECONNRESET, ECONNRESET},
    {WSAENOBUFS, ENOBUFS},
    {WSAEISCONN, EISCONN},
    {WSAENOTCONN, ENOTCONN},
    {WSAETIMEDOUT, ETIMEDOUT},
    {WSAECONNREFUSED, ECONNREFUSED},
    {WSAEHOSTUNREACH, EHOSTUNREACH},
    {WSAESHUTDOWN, EPIPE},
};

int posix_of(int wsa) {
  for (const error_pair& e : ERRORS)
    if (e.wsa == wsa) return e.posix;
  return EIO;
}

// Sets errno from the socket error and gives result, for `return failed();`.
int failed(int result = -1) {
  errno = posix_of(WSAGetLastError());
  return result;
}

SOCKET handle(int fd) {
  return static_cast<SOCKET>(static_cast<unsigned>(fd));
}

// Winsock is started once, by the first call that needs it, and never
// stopped: service threads may use sockets while the process exits.
bool started() {
  static const bool ok = [] {
    WSADATA data;
    return WSAStartup(MAKEWORD(2, 2), &data) == 0;
  }();
  if (!ok) errno = ENETDOWN;
  return ok;
}

int no_inherit(SOCKET s) {
  SetHandleInformation(reinterpret_cast<HANDLE>(s), HANDLE_FLAG_INHERIT, 0);
  return static_cast<int>(s);
}

const sockaddr* as_address(const sockaddr_in* a) {
  return reinterpret_cast<const sockaddr*>(a);
}

int set_blocking(int fd, bool blocking) {
  u_long non_blocking = blocking ? 0 : 1;
  return ioctlsocket(handle(fd), FIONBIO, &non_blocking) == 0 ? 0 : failed();
}

LPFN_WSARECVMSG receive_message_call(SOCKET s) {
  static std::once_flag once;
  static LPFN_WSARECVMSG call = nullptr;
  std::call_once(once, [s] {
    GUID id = WSAID_WSARECVMSG;
    DWORD size = 0;
    WSAIoctl(s, SIO_GET_EXTENSION_FUNCTION_POINTER, &id, sizeof id, &call, sizeof call, &size,
             nullptr, nullptr);
  });
  return call;
}

// The message of one datagram: its peer's address, its one buffer and its
// control data, which all outlive the message.
WSAMSG datagram_message(sockaddr_in* peer, WSABUF* part, char* control, ULONG control_length) {
  WSAMSG m{};
  m.name = reinterpret_cast<sockaddr*>(peer);
  m.namelen = sizeof *peer;
  m.lpBuffers = part;
  m.dwBufferCount = 1;
  m.Control.buf = control;
  m.Control.len = control_length;
  return m;
}

// Sockets shut down and not closed yet, for socket_wake_shut_readers.
std::mutex shut_lock;
std::vector<SOCKET> shut_sockets;

int length_of(size_t length) {
  return static_cast<int>(std::min<size_t>(length, INT32_MAX));
}

// Turns a socket option on; 0, or -1 with errno set.
int set_on(int fd, int level, int option) {
  const DWORD on = 1;  // as large as BOOL, and what IP_PKTINFO takes
  return setsockopt(handle(fd), level, option, reinterpret_cast<const char*>(&on), sizeof on) == 0
             ? 0
             : failed();
}

}  // namespace

uint32_t loopback_address() {
  return htonl(INADDR_LOOPBACK);
}

int socket_open(socket_type type) {
  if (!started()) return -1;
  const bool stream = type == socket_type::stream;
  SOCKET s =
      WSASocketW(AF_INET, stream ? SOCK_STREAM : SOCK_DGRAM, stream ? IPPROTO_TCP : IPPROTO_UDP,
                 nullptr, 0, WSA_FLAG_OVERLAPPED | WSA_FLAG_NO_HANDLE_INHERIT);
  if (s == INVALID_SOCKET) return failed();
  // A datagram socket must not be reset by an ICMP refusal of an earlier send.
  if (!stream) {
    BOOL off = FALSE;
    DWORD size = 0;
    WSAIoctl(s, SIO_UDP_CONNRESET, &off, sizeof off, nullptr, 0, &size, nullptr, nullptr);
  }
  return no_inherit(s);
}

int socket_close(int fd) {
  {
    // Before the close: its number may be given again at once.
    std::lock_guard hold(shut_lock);
    const auto at = std::find(shut_sockets.begin(), shut_sockets.end(), handle(fd));
    if (at != shut_sockets.end()) {
      *at = shut_sockets.back();
      shut_sockets.pop_back();
    }
  }
  return closesocket(handle(fd)) == 0 ? 0 : failed();
}

int socket_shutdown(int fd) {
  {
    std::lock_guard hold(shut_lock);
    try {
      if (std::find(shut_sockets.begin(), shut_sockets.end(), handle(fd)) == shut_sockets.end())
        shut_sockets.push_back(handle(fd));
    } catch (const std::bad_alloc&) {
      // Its reader then wakes by this call's cancel alone, as it mostly does.
    }
  }
  const int result = shutdown(handle(fd), SD_BOTH) == 0 ? 0 : failed();
  // A blocking receive does not end when its own side shuts down there.
  CancelIoEx(reinterpret_cast<HANDLE>(handle(fd)), nullptr);
  return result;
}

void socket_wake_shut_readers() {
  std::lock_guard hold(shut_lock);
  for (const SOCKET s : shut_sockets)
    CancelIoEx(reinterpret_cast<HANDLE>(s), nullptr);
}

// The socket stays the descriptor's until socket_close. Windows resets a
// connection shut down for receiving when more data comes, so a flood stops.
void socket_release(int fd) {
  socket_shutdown(fd);
}

int socket_bind(int fd, ipv4 local) {
  const sockaddr_in a = to_sockaddr(local);
  if (bind(handle(fd), as_address(&a), sizeof a) == 0) return 0;
  // A port held by an exclusive socket may read as access denied: it is a
  // port in use, as POSIX says.
  BOOL exclusive = FALSE;
  int size = sizeof exclusive;
  if (WSAGetLastError() == WSAEACCES &&
      getsockopt(handle(fd), SOL_SOCKET, SO_EXCLUSIVEADDRUSE, reinterpret_cast<char*>(&exclusive),
                 &size) == 0 &&
      exclusive) {
    errno = EADDRINUSE;
    return -1;
  }
  return failed();
}

int socket_listen(int fd, int backlog) {
  return listen(handle(fd), backlog) == 0 ? 0 : failed();
}

int socket_accept(int fd, ipv4* peer) {
  sockaddr_in a{};
  int length = sizeof a;
  const SOCKET c = accept(handle(fd), reinterpret_cast<sockaddr*>(&a), &length);
  if (c == INVALID_SOCKET) return failed();
  if (peer != nullptr) *peer = from_sockaddr(a);
  return no_inherit(c);
}

int socket_connect(int fd, ipv4 to, int32_t timeout_ms) {
  if (set_blocking(fd, false) != 0) return -1;
  const sockaddr_in a = to_sockaddr(to);
  if (connect(handle(fd), as_address(&a), sizeof a) != 0) {
    if (WSAGetLastError() != WSAEWOULDBLOCK) return failed();
    // select, not WSAPoll: some versions of the latter never report a
    // refused connection.
    fd_set writable;
    fd_set refused;
    FD_ZERO(&writable);
    FD_ZERO(&refused);
    FD_SET(handle(fd), &writable);
    FD_SET(handle(fd), &refused);
    const int32_t ms = timeout_ms > 0 ? timeout_ms : 0;
    timeval wait{ms / 1000, (ms % 1000) * 1000};
    const int n = select(0, nullptr, &writable, &refused, &wait);
    if (n < 0) return failed();
    if (n == 0) {
      errno = ETIMEDOUT;
      return -1;
    }
    int err = 0;
    int size = sizeof err;
    if (getsockopt(handle(fd), SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&err), &size) != 0)
      return failed();
    if (err != 0 || FD_ISSET(handle(fd), &refused)) {
      errno = posix_of(err != 0 ? err : WSAECONNREFUSED);
      return -1;
    }
  }
  return set_blocking(fd, true);
}

int socket_local(int fd, ipv4* local) {
  sockaddr_in a{};
  int length = sizeof a;
  if (getsockname(handle(fd), reinterpret_cast<sockaddr*>(&a), &length) != 0) return failed();
  *local = from_sockaddr(a);
  return 0;
}

int socket_reuse_address(int fd) {
  // Windows binds a port in lingering use without asking; its SO_REUSEADDR
  // would let another socket take the port over, which this one forbids.
  return set_on(fd, SOL_SOCKET, SO_EXCLUSIVEADDRUSE);
}

int socket_allow_broadcast(int fd) {
  return set_on(fd, SOL_SOCKET, SO_BROADCAST);
}

int socket_no_delay(int fd) {
  return set_on(fd, IPPROTO_TCP, TCP_NODELAY);
}

void socket_keepalive(int fd, keepalive k) {
  tcp_keepalive values{1, static_cast<ULONG>(k.idle_s) * 1000,
                       static_cast<ULONG>(k.interval_s) * 1000};
  DWORD size = 0;
  WSAIoctl(handle(fd), SIO_KEEPALIVE_VALS, &values, sizeof values, nullptr, 0, &size, nullptr,
           nullptr);
  const DWORD count = static_cast<DWORD>(k.probes);
  setsockopt(handle(fd), IPPROTO_TCP, OPTION_KEEPALIVE_COUNT, reinterpret_cast<const char*>(&count),
             sizeof count);
  // Whole seconds only.
  const DWORD seconds = (k.user_timeout_ms + 999) / 1000;
  setsockopt(handle(fd), IPPROTO_TCP, OPTION_MAX_RETRANSMIT_S,
             reinterpret_cast<const char*>(&seconds), sizeof seconds);
}

int socket_want_destination(int fd) {
  return set_on(fd, IPPROTO_IP, IP_PKTINFO);
}

int64_t socket_send(int fd, const char* data, size_t length, bool dont_wait) {
  if (dont_wait) {
    // No per-call flag here: non-blocking for this send only. A receive that
    // starts meanwhile on another thread waits as a blocking one would (see
    // socket_receive).
    if (set_blocking(fd, false) != 0) return -1;
    const int n = send(handle(fd), data, length_of(length), 0);
    const int err = WSAGetLastError();
    set_blocking(fd, true);
    if (n != SOCKET_ERROR) return n;
    errno = posix_of(err);
    return -1;
  }
  const int n = send(handle(fd), data, length_of(length), 0);
  return n == SOCKET_ERROR ? failed() : n;
}

int64_t socket_receive(int fd, char* data, size_t length, bool dont_wait) {
  int n;
  if (dont_wait) {
    // Asked first, rather than the socket made non-blocking for the call: a
    // send that does so on another thread sets it back as it ends, and this
    // receive could then wait. What has come (bytes, the end, a failure)
    // stays there for the socket's one reader, so the receive returns at once.
    // The count of bytes is the cheaper question; only none asks for the end.
    u_long waiting = 0;
    if (ioctlsocket(handle(fd), FIONREAD, &waiting) != 0) return failed();
    if (waiting == 0) {
      WSAPOLLFD p{handle(fd), POLLRDNORM, 0};
      const int ready = WSAPoll(&p, 1, 0);
      if (ready < 0) return failed();
      if (ready == 0) {
        errno = EWOULDBLOCK;
        return -1;
      }
    }
    n = recv(handle(fd), data, length_of(length), 0);
    return n == SOCKET_ERROR ? failed() : n;
  }
  n = recv(handle(fd), data, length_of(length), 0);
  // Non-blocking for a moment by a send of another thread: wait as the
  // blocking receive would have.
  for (int i = 0; n == SOCKET_ERROR && WSAGetLastError() == WSAEWOULDBLOCK && i < 1000000; ++i) {
    WSAPOLLFD p{handle(fd), POLLRDNORM, 0};
    WSAPoll(&p, 1, -1);
    n = recv(handle(fd), data, length_of(length), 0);
  }
  if (n != SOCKET_ERROR) return n;
  // A receive cancelled by socket_shutdown reads as the end of the stream;
  // so does one that began after the shutdown, as Windows refuses it.
  const int err = WSAGetLastError();
  if (err == WSA_OPERATION_ABORTED || err == WSAEINTR || err == WSAESHUTDOWN) return 0;
  return failed();
}

int64_t socket_send_to(int fd, const char* data, size_t length, ipv4 to) {
  const sockaddr_in a = to_sockaddr(to);
  const int n = sendto(handle(fd), data, length_of(length), 0, as_address(&a), sizeof a);
  return n == SOCKET_ERROR ? failed() : n;
}

int64_t socket_receive_from(int fd, char* data, size_t length, ipv4* from) {
  sockaddr_in a{};
  int size = sizeof a;
  int n = recvfrom(handle(fd), data, length_of(length), 0, reinterpret_cast<sockaddr*>(&a), &size);
  // A datagram longer than the buffer: cut, as on POSIX, rather than failed.
  if (n == SOCKET_ERROR && WSAGetLastError() == WSAEMSGSIZE) n = length_of(length);
  if (n == SOCKET_ERROR) return failed();
  if (from != nullptr) *from = from_sockaddr(a);
  return n;
}

int64_t socket_receive_with_destination(int fd, char* data, size_t length, ipv4* from,
                                        uint32_t* to_address) {
  const LPFN_WSARECVMSG receive = receive_message_call(handle(fd));
  *to_address = 0;
  if (receive == nullptr) return socket_receive_from(fd, data, length, from);
  sockaddr_in a{};
  WSABUF part{static_cast<ULONG>(length_of(length)), data};
  alignas(WSACMSGHDR) char control[WSA_CMSG_SPACE(sizeof(IN_PKTINFO))];
  WSAMSG m = datagram_message(&a, &part, control, sizeof control);
  DWORD n = 0;
  if (receive(handle(fd), &m, &n, nullptr, nullptr) != 0) {
    // A datagram longer than the buffer: cut, as on POSIX, rather than failed.
    if (WSAGetLastError() != WSAEMSGSIZE) return failed();
    n = static_cast<DWORD>(length_of(length));
  }
  *from = from_sockaddr(a);
  for (WSACMSGHDR* c = WSA_CMSG_FIRSTHDR(&m); c != nullptr; c = WSA_CMSG_NXTHDR(&m, c)) {
    if (c->cmsg_level == IPPROTO_IP && c->cmsg_type == IP_PKTINFO) {
      IN_PKTINFO info;
      std::memcpy(&info, WSA_CMSG_DATA(c), sizeof info);
      // The address the datagram was sent to: for a broadcast, not one of ours.
      *to_address = info.ipi_addr.s_addr;
    }
  }
  if (*to_address == INADDR_BROADCAST) *to_address = 0;
  return static_cast<int64_t>(n);
}

int64_t socket_send_from(int fd, const char* data, size_t length, ipv4 to, uint32_t from_address) {
  if (from_address == 0) return socket_send_to(fd, data, length, to);
  sockaddr_in a = to_sockaddr(to);
  WSABUF part{static_cast<ULONG>(length_of(length)), const_cast<char*>(data)};
  alignas(WSACMSGHDR) char control[WSA_CMSG_SPACE(sizeof(IN_PKTINFO))] = {};
  WSAMSG m = datagram_message(&a, &part, control, sizeof control);
  WSACMSGHDR* c = WSA_CMSG_FIRSTHDR(&m);
  c->cmsg_level = IPPROTO_IP;
  c->cmsg_type = IP_PKTINFO;
  c->cmsg_len = WSA_CMSG_LEN(sizeof(IN_PKTINFO));
  IN_PKTINFO info{};
  info.ipi_addr.s_addr = from_address;
  std::memcpy(WSA_CMSG_DATA(c), &info, sizeof info);
  DWORD n = 0;
  if (WSASendMsg(handle(fd), &m, 0, &n, nullptr, nullptr) != 0) return failed();
  return static_cast<int64_t>(n);
}

int wait_sockets(wait_entry* entries, size_t count, int32_t timeout_ms) {
  constexpr size_t ON_STACK = 16;
  WSAPOLLFD stack[ON_STACK];
  WSAPOLLFD* p = stack;
  if (count > ON_STACK) {
    // An event loop's wait holds every session of the loop, each round: the
    // space of the last long wait is kept for the thread's next.
    thread_local std::vector<WSAPOLLFD> space;
    try {
      if (space.size() < count) space.resize(count);
    } catch (const std::bad_alloc&) {
      errno = ENOMEM;
      return -1;
    }
    p = space.data();
  }
  for (size_t i = 0; i < count; ++i) {
    const short w = entries[i].wanted;
    // There is no hang-up event to ask for: it is reported, asked or not.
    // A negative descriptor is left out, as poll does.
    p[i] = WSAPOLLFD{
        entries[i].fd < 0 ? INVALID_SOCKET : handle(entries[i].fd),
        static_cast<short>(((w & WAIT_IN) ? POLLRDNORM : 0) | ((w & WAIT_OUT) ? POLLWRNORM : 0)),
        0};
  }
  const int n = WSAPoll(p, static_cast<ULONG>(count), timeout_ms);
  for (size_t i = 0; i < count; ++i) {
    const short r = n > 0 && entries[i].fd >= 0 ? p[i].revents : 0;
    const short w = entries[i].wanted;
    short seen = 0;
    if ((w & WAIT_IN) && (r & (POLLRDNORM | POLLHUP | POLLERR))) seen |= WAIT_IN;
    if ((w & WAIT_OUT) && (r & (POLLWRNORM | POLLHUP | POLLERR))) seen |= WAIT_OUT;
    if (r & (POLLHUP | POLLERR | POLLNVAL)) seen |= WAIT_HANG_UP;
    entries[i].seen = seen;
  }
  return n < 0 ? failed() : n;
}

// A datagram socket connected to itself on the loopback: one byte sent
// makes it readable.
int wake_open() {
  const int fd = socket_open(socket_type::datagram);
  if (fd < 0) return -1;
  ipv4 local{loopback_address(), 0};
  bool ready = socket_bind(fd, local) == 0 && socket_local(fd, &local) == 0;
  const sockaddr_in self = to_sockaddr(local);
  ready = ready && connect(handle(fd), as_address(&self), sizeof self) == 0;
  if (!ready || set_blocking(fd, false) != 0) {
    const int err = ready ? errno : posix_of(WSAGetLastError());
    closesocket(handle(fd));
    errno = err;
    return -1;
  }
  return fd;
}

void wake_signal(int fd) {
  const char one = 1;
  send(handle(fd), &one, 1, 0);
}

void wake_clear(int fd) {
  char drained[64];
  for (int i = 0; i < 1024 && recv(handle(fd), drained, sizeof drained, 0) > 0; ++i) {
  }
}

void wake_close(int fd) {
  closesocket(handle(fd));
}

size_t broadcast_addresses(uint32_t* found, size_t capacity) {
  ULONG size = 16 * 1024;
  std::vector<unsigned char> space;
  ULONG result = ERROR_BUFFER_OVERFLOW;
  for (int attempt = 0; attempt < 3 && result == ERROR_BUFFER_OVERFLOW; ++attempt) {
    space.resize(size);
    result = GetAdaptersAddresses(
        AF_INET, GAA_FLAG_SKIP_ANYCAST | GAA_FLAG_SKIP_MULTICAST | GAA_FLAG_SKIP_DNS_SERVER,
        nullptr, reinterpret_cast<IP_ADAPTER_ADDRESSES*>(space.data()), &size);
  }
  if (result != NO_ERROR) return 0;
  size_t count = 0;
  for (auto* a = reinterpret_cast<IP_ADAPTER_ADDRESSES*>(space.data()); a != nullptr; a = a->Next) {
    // As on POSIX, the loopback has no broadcast address.
    if (a->OperStatus != IfOperStatusUp || a->IfType == IF_TYPE_SOFTWARE_LOOPBACK) continue;
    for (auto* u = a->FirstUnicastAddress; u != nullptr && count < capacity; u = u->Next) {
      if (u->Address.lpSockaddr->sa_family != AF_INET || u->OnLinkPrefixLength >= 32) continue;
      const uint32_t host =
          ntohl(reinterpret_cast<const sockaddr_in*>(u->Address.lpSockaddr)->sin_addr.s_addr);
      const uint32_t mask =
          u->OnLinkPrefixLength == 0 ? 0 : ~uint32_t{0} << (32 - u->OnLinkPrefixLength);
      const uint32_t b = htonl(host | ~mask);
      if (std::find(found, found + count, b) == found + count) found[count++] = b;
    }
  }
  return count;
}

int resolve_ipv4(const char* host, uint32_t* address) {
  if (!started()) return 0;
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
  const unsigned char* b = reinterpret_cast<const unsigned char*>(&address);
  std::snprintf(text, 16, "%u.%u.%u.%u", b[0], b[1], b[2], b[3]);
}

const char* error_text(int err, char* buffer, size_t size) {
  int wsa = 0;
  for (const error_pair& e : ERRORS)
    if (e.posix == err) wsa = e.wsa;
  if (wsa == 0) {
    // Not a socket error: the C runtime's text.
    return std::strerror(err);
  }
  const DWORD n =
      FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr,
                     static_cast<DWORD>(wsa), 0, buffer, static_cast<DWORD>(size), nullptr);
  if (n == 0) {
    std::snprintf(buffer, size, "Winsock error %d", wsa);
    return buffer;
  }
  // The system's text ends its own line; the caller's line goes on.
  size_t end = n;
  while (end > 0 && (buffer[end - 1] == '\r' || buffer[end - 1] == '\n' || buffer[end - 1] == ' '))
    --end;
  buffer[end] = '\0';
  return buffer;
}

}  // namespace qm::os
