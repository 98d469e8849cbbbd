// The launches of the default instance's services, and the thread entries
// for callers that start threads of their own: each is a thin call into the
// loop that actually runs.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <pthread.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>

#include "net/server_tcp.hpp"
#include "server/acceptor.hpp"
#include "server/client_loop.hpp"
#include "server/core.hpp"
#include "server/discovery.hpp"
#include "server/event_loop.hpp"
#include "server/lifecycle.hpp"
#include "server/messages.hpp"
#include "server/services.hpp"

namespace qm {

namespace {

void* discovery_main(void* arg) {
  mark_library_thread();
  auto* s = static_cast<service*>(arg);
  serve_discovery(s->endpoints.request_server, s->endpoints.wake_fd);
  return nullptr;
}

void* acceptor_main(void* arg) {
  mark_library_thread();
  auto* s = static_cast<service*>(arg);
  run_acceptor(*s->owner, &s->endpoints);
  return nullptr;
}

// The port an endpoint is bound to, 0 when it cannot be read.
int32_t bound_port(const socket_server* endpoint) {
  sockaddr_in local{};
  socklen_t length = sizeof local;
  if (getsockname(endpoint->fd, reinterpret_cast<sockaddr*>(&local), &length) != 0) return 0;
  return ntohs(local.sin_port);
}

// Whether a listener could be bound to port now, as the endpoint binds it
// (on every address, reusing the address). Writes no line.
bool port_free(int32_t port) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  const int on = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_ANY);
  const bool free = bind(fd, reinterpret_cast<const sockaddr*>(&a), sizeof a) == 0;
  close(fd);
  return free;
}

// Tries of a free pair before the last one, whose failure is reported.
constexpr int PAIR_TRIES = 32;

// Makes both TCP endpoints and binds the request one to port and the
// notification one to the port above: for port 0, to a free pair (the
// system picks the request port; a pick whose port above is taken is tried
// again). False with the lines written and both released on failure.
bool bind_pair(socket_server** request, socket_server** notification, int32_t port) {
  for (int tried = 1;; ++tried) {
    *request = server_create_tcp();
    *notification = server_create_tcp();
    if (*request == nullptr || *notification == nullptr) {
      report_socket(MSG_TCP_CREATE);
      if (*request != nullptr) server_close(*request);
      if (*notification != nullptr) server_close(*notification);
      return false;
    }
    // A failed bind has released its own endpoint; the other one goes here.
    if ((*request)->bind_op(*request, port) == 0) {
      report_socket(MSG_TCP_BIND);
      server_close(*notification);
      return false;
    }
    int32_t next_port;
    if (port == 0) {
      const int32_t picked = bound_port(*request);
      next_port = picked + 1;
      if (tried < PAIR_TRIES && (picked == 0 || picked >= 65535 || !port_free(next_port))) {
        server_close(*request);
        server_close(*notification);
        continue;
      }
    } else {
      // Unsigned so that the largest port value wraps instead of overflowing;
      // only the low 16 bits are bound.
      next_port = static_cast<int32_t>(static_cast<uint32_t>(port) + 1U);
    }
    if ((*notification)->bind_op(*notification, next_port) == 0) {
      report_socket(MSG_TCP_BIND);
      server_close(*request);
      return false;
    }
    return true;
  }
}

}  // namespace

int32_t launch_discovery(core& k, int32_t port) {
  socket_server* endpoint = server_create_udp();
  if (endpoint == nullptr) {
    report_socket(MSG_UDP_CREATE);
    return 0;
  }
  // A failed bind has released the endpoint.
  if (endpoint->bind_op(endpoint, port) == 0) {
    report_socket(MSG_UDP_BIND);
    return 0;
  }
  const int32_t bound = bound_port(endpoint);
  if (!start_service(k, discovery_main, endpoint, nullptr)) {
    report(MSG_UDP_THREAD);
    server_close(endpoint);
    return 0;
  }
  k.settings.discovery_port = bound;
  return 1;
}

int32_t launch_acceptor(core& k, int32_t port) {
  socket_server* request = nullptr;
  socket_server* notification = nullptr;
  if (!bind_pair(&request, &notification, port)) return 0;
  const int32_t bound = bound_port(request);
  if (!prepare_loops(k) || !start_service(k, acceptor_main, request, notification)) {
    report(MSG_TCP_THREAD);
    server_close(request);
    server_close(notification);
    return 0;
  }
  k.settings.request_port = bound;
  return 1;
}

int32_t launch_udp_server(int32_t port) {
  return launch_discovery(default_core(), port);
}

int32_t launch_tcp_server(int32_t port) {
  return launch_acceptor(default_core(), port);
}

int32_t bound_discovery_port() {
  return default_core().settings.discovery_port;
}

int32_t bound_request_port() {
  return default_core().settings.request_port;
}

void* udp_thread(void* arg) {
  if (pthread_detach(pthread_self()) != 0) return nullptr;
  serve_discovery(static_cast<socket_server*>(arg), -1);
  return nullptr;
}

void* tcp_thread(void* arg) {
  if (pthread_detach(pthread_self()) != 0) return nullptr;
  run_acceptor(default_core(), static_cast<server_pair*>(arg));
  return nullptr;
}

void* client_thread(void* arg) {
  mark_library_thread();
  const auto id = static_cast<int32_t>(reinterpret_cast<intptr_t>(arg));
  core& k = default_core();
  // Held for the thread's life: the session and its connections stay valid
  // whoever removes the client.
  const std::shared_ptr<session> s = k.clients.get(id);
  if (s == nullptr) {
    report(MSG_NO_CLIENT_THREAD);
    return nullptr;
  }
  serve_session(k, s);
  return nullptr;
}

}  // namespace qm
