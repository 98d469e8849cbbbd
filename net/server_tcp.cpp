#include "net/server_tcp.hpp"

#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>

#include "net/endpoint.hpp"

namespace qm {

namespace {

constexpr const char* MODULE = "server_tcp";

enum message_id {
  MSG_BIND,
  MSG_LISTEN,
  MSG_ACCEPT,
  MSG_RECEIVE,
  MSG_SEND,
  MSG_CREATE,
  MSG_OPTION,
  MSG_WRONG_KIND,
  MSG_CLOSE,
};

constexpr net_message MESSAGES[] = {
    {31, "Impossible de bind la socket "},
    {40, "Impossible d'ecouter "},
    {52, "Impossible d'accepter "},
    {66, "Impossible de récupèrer les données "},
    {78, "Impossible d'envoyer les données "},
    {97, "Impossible de créer la socket "},
    {109, "Impossible de modifier les options de la socket "},
    {130, "Type de la socket incorrect"},
    {137, "Impossible de fermer la socket "},
};

constexpr int BACKLOG = 128;

void fail(message_id id, int32_t code, int err) {
  report_failure(MODULE, MESSAGES[id], code, err);
}

// A peer that vanished without closing (power cut, radio gone) is noticed in
// about 30 s: probes after 15 s of silence, 5 s apart, 3 unanswered end it,
// and so do 30 s of unacknowledged data. An idle peer that is there answers
// the probes and is never dropped.
constexpr int KEEPALIVE_IDLE_S = 15;
constexpr int KEEPALIVE_INTERVAL_S = 5;
constexpr int KEEPALIVE_PROBES = 3;
constexpr unsigned USER_TIMEOUT_MS = 30000;

// Best effort: without these the connection still works, only slower to
// send or to notice a vanished peer.
void tune_connection(int fd) {
  const int on = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on);
  setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &KEEPALIVE_IDLE_S, sizeof KEEPALIVE_IDLE_S);
  setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &KEEPALIVE_INTERVAL_S, sizeof KEEPALIVE_INTERVAL_S);
  setsockopt(fd, IPPROTO_TCP, TCP_KEEPCNT, &KEEPALIVE_PROBES, sizeof KEEPALIVE_PROBES);
  setsockopt(fd, IPPROTO_TCP, TCP_USER_TIMEOUT, &USER_TIMEOUT_MS, sizeof USER_TIMEOUT_MS);
}

}  // namespace

socket_server* server_create_tcp() {
  socket_server* s = new_endpoint(SOCK_STREAM, IPPROTO_TCP);
  if (s == nullptr) {
    fail(MSG_CREATE, 1, errno);
    return nullptr;
  }
  int on = 1;
  if (setsockopt(s->fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0) {
    int err = errno;
    release_endpoint(s);
    fail(MSG_OPTION, 1, err);
    return nullptr;
  }
  s->kind = SERVER_TCP;
  s->bind_op = server_bind_tcp;
  s->receive_op = server_receive_tcp;
  s->send_op = server_send_tcp;
  s->accept_op = server_accept_tcp;
  return s;
}

int32_t server_bind_tcp(socket_server* s, int32_t port) {
  message_id failed;
  if (bind_any(s, port) != 0) {
    failed = MSG_BIND;
  } else if (listen(s->fd, BACKLOG) != 0) {
    failed = MSG_LISTEN;
  } else {
    return 1;
  }
  int err = errno;
  release_endpoint(s);
  fail(failed, 2, err);
  return 0;
}

int32_t server_accept_tcp(socket_server* s) {
  // The peer's address lets the acceptor pair connections by machine.
  s->peer_addr_len = sizeof s->peer_addr;
  s->client_fd =
      accept4(s->fd, reinterpret_cast<sockaddr*>(&s->peer_addr), &s->peer_addr_len, SOCK_CLOEXEC);
  if (s->client_fd < 0) {
    fail(MSG_ACCEPT, 3, errno);
    return 0;
  }
  tune_connection(s->client_fd);
  return 1;
}

ssize_t server_receive_tcp(socket_server* s, char* buffer, size_t length) {
  if (length > 0) std::memset(buffer, 0, length);
  return server_read_tcp(s, buffer, length);
}

ssize_t server_read_tcp(socket_server* s, char* buffer, size_t length) {
  const ssize_t n = server_read_tcp_unreported(s, buffer, length);
  if (n < 0) server_report_receive_failure(errno);
  return n;
}

ssize_t server_read_tcp_unreported(socket_server* s, char* buffer, size_t length) {
  return read(s->client_fd, buffer, length);
}

void server_report_receive_failure(int err) {
  fail(MSG_RECEIVE, 4, err);
}

int32_t server_send_tcp(socket_server* s, const char* text) {
  // A partial write is not success: the rest would be lost and the next
  // message would start inside this one.
  size_t length = std::strlen(text);
  size_t done = 0;
  while (done < length) {
    ssize_t n = send(s->client_fd, text + done, length - done, MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      fail(MSG_SEND, 5, errno);
      return 0;
    }
    done += static_cast<size_t>(n);
  }
  return 1;
}

int32_t server_send_tcp_until(socket_server* s, const char* text,
                              std::chrono::steady_clock::time_point deadline) {
  using clock = std::chrono::steady_clock;
  const size_t length = std::strlen(text);
  size_t done = 0;
  while (done < length) {
    // Non-blocking for this call only: the wait below is what bounds it.
    const ssize_t n = send(s->client_fd, text + done, length - done, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n >= 0) {
      done += static_cast<size_t>(n);
      continue;
    }
    if (errno == EINTR) continue;
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wlogical-op"
#endif
    // g++ calls this test redundant where EWOULDBLOCK equals EAGAIN; elsewhere they differ.
    if (errno != EAGAIN && errno != EWOULDBLOCK) return 0;
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif
    int wait_ms = -1;
    if (deadline != clock::time_point::max()) {
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - clock::now());
      if (left.count() <= 0) return -1;
      wait_ms = static_cast<int>(std::min<int64_t>(left.count(), INT32_MAX));
    }
    pollfd p{s->client_fd, POLLOUT, 0};
    if (poll(&p, 1, wait_ms) < 0 && errno != EINTR) return 0;
    // A send that waited out its time has failed, even if its last piece
    // would fit now: a peer that reads this slowly stalls every sender.
    if (deadline != clock::time_point::max() && clock::now() >= deadline) return -1;
  }
  return 1;
}

void server_report_send_failure(int err) {
  fail(MSG_SEND, 5, err);
}

int32_t server_close_client(socket_server* s) {
  if (s->kind != SERVER_TCP) {
    report_plain_failure(MODULE, MESSAGES[MSG_WRONG_KIND], 7);
    return 0;
  }
  if (close(s->client_fd) != 0) {
    fail(MSG_CLOSE, 6, errno);
    return 0;
  }
  return 1;
}

}  // namespace qm
