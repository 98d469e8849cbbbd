#include "net/server_tcp.hpp"

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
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
  s->client_fd = accept(s->fd, reinterpret_cast<sockaddr*>(&s->peer_addr), &s->peer_addr_len);
  if (s->client_fd < 0) {
    fail(MSG_ACCEPT, 3, errno);
    return 0;
  }
  return 1;
}

ssize_t server_receive_tcp(socket_server* s, char* buffer, size_t length) {
  if (length > 0) std::memset(buffer, 0, length);
  return server_read_tcp(s, buffer, length);
}

ssize_t server_read_tcp(socket_server* s, char* buffer, size_t length) {
  ssize_t n = read(s->client_fd, buffer, length);
  if (n < 0) {
    fail(MSG_RECEIVE, 4, errno);
    return -1;
  }
  return n;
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
