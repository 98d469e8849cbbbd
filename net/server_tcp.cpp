#include "net/server_tcp.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>

#include "net/endpoint.hpp"
#include "os/error.hpp"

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
  os::socket_no_delay(fd);
  os::socket_keepalive(
      fd, os::keepalive{KEEPALIVE_IDLE_S, KEEPALIVE_INTERVAL_S, KEEPALIVE_PROBES, USER_TIMEOUT_MS});
}

}  // namespace

socket_server* server_create_tcp() {
  socket_server* s = new_endpoint(os::socket_type::stream);
  if (s == nullptr) {
    fail(MSG_CREATE, 1, errno);
    return nullptr;
  }
  if (os::socket_reuse_address(s->fd) != 0) {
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
  } else if (os::socket_listen(s->fd, BACKLOG) != 0) {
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
  os::ipv4 peer;
  s->client_fd = os::socket_accept(s->fd, &peer);
  if (s->client_fd < 0) {
    fail(MSG_ACCEPT, 3, errno);
    return 0;
  }
  s->peer_addr = os::to_sockaddr(peer);
  s->peer_addr_len = sizeof s->peer_addr;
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
  return static_cast<ssize_t>(os::socket_receive(s->client_fd, buffer, length));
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
    const int64_t n = os::socket_send(s->client_fd, text + done, length - done);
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
    const int64_t n = os::socket_send(s->client_fd, text + done, length - done, true);
    if (n >= 0) {
      done += static_cast<size_t>(n);
      continue;
    }
    if (errno == EINTR) continue;
    if (!os::would_block(errno)) return 0;
    int wait_ms = -1;
    if (deadline != clock::time_point::max()) {
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - clock::now());
      if (left.count() <= 0) return -1;
      wait_ms = static_cast<int>(std::min<int64_t>(left.count(), INT32_MAX));
    }
    os::wait_entry p{s->client_fd, os::WAIT_OUT, 0};
    if (os::wait_sockets(&p, 1, wait_ms) < 0 && errno != EINTR) return 0;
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
  if (os::socket_close(s->client_fd) != 0) {
    fail(MSG_CLOSE, 6, errno);
    return 0;
  }
  return 1;
}

}  // namespace qm
