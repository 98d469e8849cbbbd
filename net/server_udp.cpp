#include "net/server_udp.hpp"

#include <cerrno>
#include <cstring>
#include <new>

#include "net/endpoint.hpp"

namespace qm {

namespace {

constexpr const char* MODULE = "server_udp";

enum message_id { MSG_BIND, MSG_RECEIVE, MSG_SEND, MSG_CREATE, MSG_CLOSE };

constexpr net_message MESSAGES[] = {
    {31, "Impossible de bind la socket "},     {47, "Impossible de récupèrer les données "},
    {63, "Impossible d'envoyer les données "}, {81, "Impossible de créer la socket "},
    {104, "Impossible de fermer la socket "},
};

void fail(message_id id, int32_t code, int err) {
  report_failure(MODULE, MESSAGES[id], code, err);
}

}  // namespace

std::atomic<int32_t> serrno{0};

const char* const serrlib[8] = {
    "Reussite",
    "Erreur lors de la creation de la socket",
    "Erreur lors du bind de la socket",
    "Erreur lors l'acceptation d'une connexion TCP",
    "Erreur lors de la reception des données",
    "Erreur lors de l'envoi des données",
    "Erreur lors de la fermeture de la socket",
    "Erreur mauvais type de socket",
};

socket_server* server_create_udp() {
  socket_server* s = new_endpoint(os::socket_type::datagram);
  if (s == nullptr) {
    fail(MSG_CREATE, 1, errno);
    return nullptr;
  }
  // Without it every datagram reads as sent to no address in particular, and
  // answers leave from the address the routing picks.
  os::socket_want_destination(s->fd);
  s->kind = SERVER_UDP;
  s->bind_op = server_bind;
  s->receive_op = server_receive_udp;
  s->send_op = server_send_udp;
  s->accept_op = nullptr;
  return s;
}

int32_t server_bind(socket_server* s, int32_t port) {
  if (bind_any(s, port) == 0) return 1;
  int err = errno;
  release_endpoint(s);
  fail(MSG_BIND, 2, err);
  return 0;
}

ssize_t server_receive_udp(socket_server* s, char* buffer, size_t length) {
  if (length > 0) std::memset(buffer, 0, length);
  os::ipv4 from;
  uint32_t to = 0;
  const int64_t n = os::socket_receive_with_destination(s->fd, buffer, length, &from, &to);
  if (n < 0) {
    fail(MSG_RECEIVE, 4, errno);
    return -1;
  }
  s->peer_addr = os::to_sockaddr(from);
  s->peer_addr_len = sizeof s->peer_addr;
  s->reply_from.s_addr = to;
  return static_cast<ssize_t>(n);
}

int32_t server_send_udp(socket_server* s, const char* text) {
  // The broken-pipe signal is never raised, here as on every send.
  if (os::socket_send_from(s->fd, text, std::strlen(text), os::from_sockaddr(s->peer_addr),
                           s->reply_from.s_addr) < 0) {
    fail(MSG_SEND, 5, errno);
    return 0;
  }
  return 1;
}

void server_close(socket_server* s) {
  if (os::socket_close(s->fd) != 0) fail(MSG_CLOSE, 6, errno);
  delete s;
}

socket_server* server_clone(const socket_server* s) {
  auto* copy = new (std::nothrow) socket_server(*s);
  if (copy == nullptr) serrno = 1;
  return copy;
}

}  // namespace qm
