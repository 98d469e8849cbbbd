/*
 * Runs a UDP endpoint whose state is a single record. Creation opens the socket and fills the
 * slots with this kind's functions; after the bind, each receive leaves the sender and the local
 * address it reached in the record, and the send builds its answer from those two. A second
 * receive before the send therefore redirects the answer.
 */
#include "net/server_udp.hpp"

#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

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

// Takes err as a value, so a caller can save errno before cleaning up.
void fail(message_id id, int32_t code, int err) {
  report_failure(MODULE, MESSAGES[id], code, err);
}

}  // namespace

std::atomic<int32_t> serrno{0};

// Indexed by the code passed to fail: a failed sendmsg gives 5, the text about sending.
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
  socket_server* s = new_endpoint(SOCK_DGRAM, IPPROTO_UDP);
  if (s == nullptr) {
    fail(MSG_CREATE, 1, errno);
    return nullptr;
  }
  // Without it every datagram reads as sent to no address in particular, and
  // answers leave from the address the routing picks.
  const int on = 1;
  setsockopt(s->fd, IPPROTO_IP, IP_PKTINFO, &on, sizeof on);
  s->kind = SERVER_UDP;
  s->bind_op = server_bind;
  s->receive_op = server_receive_udp;
  s->send_op = server_send_udp;
  // Datagrams bring no connection to accept: nothing may call through this slot.
  s->accept_op = nullptr;
  return s;
}

int32_t server_bind(socket_server* s, int32_t port) {
  if (bind_any(s, port) == 0) return 1;
  // Saved first, since releasing the endpoint may change errno.
  int err = errno;
  release_endpoint(s);
  fail(MSG_BIND, 2, err);
  return 0;
}

// A datagram longer than length is cut and its rest lost: 600 bytes into a buffer of 512 return
// 512, with no zero byte added. A return of 0 is an empty datagram, not an end.
ssize_t server_receive_udp(socket_server* s, char* buffer, size_t length) {
  if (length > 0) std::memset(buffer, 0, length);
  iovec data{buffer, length};
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(in_pktinfo))];
  msghdr m{};
  m.msg_name = &s->peer_addr;
  // Room for the address going in, its actual size coming out.
  m.msg_namelen = s->peer_addr_len;
  m.msg_iov = &data;
  m.msg_iovlen = 1;
  m.msg_control = control;
  m.msg_controllen = sizeof control;
  ssize_t n = recvmsg(s->fd, &m, 0);
  if (n < 0) {
    fail(MSG_RECEIVE, 4, errno);
    return -1;
  }
  s->peer_addr_len = m.msg_namelen;
  // Reset first, or a datagram without packet information would be answered from the previous
  // one's address.
  s->reply_from.s_addr = 0;
  for (cmsghdr* c = CMSG_FIRSTHDR(&m); c != nullptr; c = CMSG_NXTHDR(&m, c)) {
    if (c->cmsg_level == IPPROTO_IP && c->cmsg_type == IP_PKTINFO) {
      in_pktinfo info{};
      std::memcpy(&info, CMSG_DATA(c), sizeof info);
      // The local address of the interface, also for a broadcast datagram.
      s->reply_from = info.ipi_spec_dst;
    }
  }
  return n;
}

// Sends up to the terminating zero, which stays out: "abc" makes a datagram of 3 bytes.
int32_t server_send_udp(socket_server* s, const char* text) {
  // iovec has no const form; sendmsg only reads the text.
  // NOLINTNEXTLINE(cppcoreguidelines-pro-type-const-cast)
  iovec data{const_cast<char*>(text), std::strlen(text)};
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(in_pktinfo))] = {};
  msghdr m{};
  m.msg_name = &s->peer_addr;
  m.msg_namelen = sizeof(sockaddr_in);
  m.msg_iov = &data;
  m.msg_iovlen = 1;
  if (s->reply_from.s_addr != 0) {
    m.msg_control = control;
    m.msg_controllen = sizeof control;
    cmsghdr* c = CMSG_FIRSTHDR(&m);
    c->cmsg_level = IPPROTO_IP;
    c->cmsg_type = IP_PKTINFO;
    // The length leaves out the trailing padding that CMSG_SPACE counts: on 64-bit Linux 16 + 12 =
    // 28, in a buffer of 32.
    c->cmsg_len = CMSG_LEN(sizeof(in_pktinfo));
    in_pktinfo info{};
    info.ipi_spec_dst = s->reply_from;
    std::memcpy(CMSG_DATA(c), &info, sizeof info);
  }
  // MSG_NOSIGNAL only matters for stream sockets, but costs nothing here and
  // keeps every send of the process free of the broken-pipe signal.
  if (sendmsg(s->fd, &m, MSG_NOSIGNAL) < 0) {
    fail(MSG_SEND, 5, errno);
    return 0;
  }
  return 1;
}

void server_close(socket_server* s) {
  if (close(s->fd) != 0) fail(MSG_CLOSE, 6, errno);
  delete s;
}

// The copy has its own peer_addr and reply_from, so it can still answer its sender while the
// source receives from others.
socket_server* server_clone(const socket_server* s) {
  auto* copy = new (std::nothrow) socket_server(*s);
  if (copy == nullptr) serrno = 1;
  return copy;
}

}  // namespace qm
