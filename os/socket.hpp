#pragma once
// The socket calls that differ between POSIX and Windows, behind one
// interface: socket_posix.cpp and socket_windows.cpp implement it. Nothing
// here needs a platform header.
//
// Descriptors are ints on both: a Windows socket is a kernel handle, whose
// significant bits fit 32 bits. A failed call gives -1 (or as said) with
// errno set; on Windows the socket error is given as the errno value of the
// same meaning (EWOULDBLOCK, ECONNRESET, EADDRINUSE...), so callers test one
// set of codes, and error_text gives the system's own text for it.

#include <cstddef>
#include <cstdint>

namespace qm::os {

// An IPv4 address and port: the address in network byte order (as the
// system's s_addr holds it), the port in host order.
struct ipv4 {
  uint32_t address = 0;
  uint16_t port = 0;
};
constexpr uint32_t ANY_ADDRESS = 0;
// 127.0.0.1 in network byte order.
uint32_t loopback_address();

enum class socket_type { stream, datagram };

// A new IPv4 socket that no program this process starts inherits.
int socket_open(socket_type type);
int socket_close(int fd);
// Nothing more is sent or received on fd; a reader blocked on it wakes.
int socket_shutdown(int fd);
// Wakes again the readers of sockets shut down and not closed yet: on
// Windows a blocking receive that begins just after the shutdown's wake may
// wait for ever otherwise. Nothing to do on POSIX, where a shut down socket
// never blocks a receive.
void socket_wake_shut_readers();
// As socket_shutdown, and the connection is let go at once: a socket shut
// down but still open goes on taking a flood into its buffer, and its peer's
// writes only stall. The number stays taken until socket_close (by
// /dev/null on POSIX), so no call still using it can reach another file.
void socket_release(int fd);
int socket_bind(int fd, ipv4 local);
int socket_listen(int fd, int backlog);
// The next connection, not inherited either, with its peer's address.
int socket_accept(int fd, ipv4* peer);
// Connects within timeout_ms (ETIMEDOUT past it), leaving fd blocking.
int socket_connect(int fd, ipv4 to, int32_t timeout_ms);
int socket_local(int fd, ipv4* local);

// A listener's port may be bound again while old connections linger, and by
// no other socket meanwhile.
int socket_reuse_address(int fd);
int socket_allow_broadcast(int fd);
// Small writes leave at once (no Nagle).
int socket_no_delay(int fd);
// A peer that vanished without closing ends the connection: keepalive probes
// after idle_s of silence, interval_s apart, probes unanswered; and
// user_timeout_ms of unacknowledged data. Best effort, as far as the
// platform has each.
struct keepalive {
  int idle_s;
  int interval_s;
  int probes;
  unsigned user_timeout_ms;
};
void socket_keepalive(int fd, keepalive k);
// Datagrams received from here on tell the local address they were sent to.
int socket_want_destination(int fd);

// Never raises a broken-pipe signal. dont_wait: EWOULDBLOCK rather than
// waiting for room, for this call only.
int64_t socket_send(int fd, const char* data, size_t length, bool dont_wait = false);
// dont_wait: EWOULDBLOCK rather than waiting for data, for this call only
// (the socket's one reader: on Windows it polls first, leaving the socket's
// mode to the senders).
int64_t socket_receive(int fd, char* data, size_t length, bool dont_wait = false);
int64_t socket_send_to(int fd, const char* data, size_t length, ipv4 to);
int64_t socket_receive_from(int fd, char* data, size_t length, ipv4* from);
// A datagram with the local address it was sent to (0 when unknown; for a
// broadcast, the interface's own address), and a datagram sent from a given
// local address (0: the routing picks).
int64_t socket_receive_with_destination(int fd, char* data, size_t length, ipv4* from,
                                        uint32_t* to_address);
int64_t socket_send_from(int fd, const char* data, size_t length, ipv4 to, uint32_t from_address);

// Waiting on several sockets. HANG_UP asks for the peer's end (an orderly
// close or a reset) without reading; in results it also marks errors.
constexpr short WAIT_IN = 1;
constexpr short WAIT_OUT = 2;
constexpr short WAIT_HANG_UP = 4;
struct wait_entry {
  int fd;
  short wanted;
  short seen;
};
// As poll: the count of entries with something seen, 0 past timeout_ms (-1
// waits for ever), -1 on failure (EINTR included).
int wait_sockets(wait_entry* entries, size_t count, int32_t timeout_ms);

// A descriptor to wake a waiting thread with: WAIT_IN once signalled, until
// cleared. Non-blocking, not inherited.
int wake_open();
void wake_signal(int fd);
void wake_clear(int fd);
void wake_close(int fd);

// The broadcast address of every IPv4 interface that is up and has one,
// each once, in the system's order; at most capacity of them, the count given.
size_t broadcast_addresses(uint32_t* found, size_t capacity);
// Dotted text or a name; 0 when it has no IPv4 address.
int resolve_ipv4(const char* host, uint32_t* address);
// Dotted text of an address, into at least 16 bytes.
void address_text(uint32_t address, char* text);

// The system's text for err, an errno value (one of the socket codes above,
// on Windows, as that system words it). Points into buffer or at static text.
const char* error_text(int err, char* buffer, size_t size);

}  // namespace qm::os
