// The launches of the default instance's services, and the thread entries
// for callers that start threads of their own: each is a thin call into the
// loop that actually runs.

#include <pthread.h>

#include <cstdint>

#include "net/server_tcp.hpp"
#include "server/acceptor.hpp"
#include "server/client_loop.hpp"
#include "server/core.hpp"
#include "server/discovery.hpp"
#include "server/event_loop.hpp"
#include "server/lifecycle.hpp"
#include "server/messages.hpp"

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

}  // namespace

int32_t launch_udp_server(int32_t port) {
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
  if (!start_service(default_core(), discovery_main, endpoint, nullptr)) {
    report(MSG_UDP_THREAD);
    server_close(endpoint);
    return 0;
  }
  return 1;
}

int32_t launch_tcp_server(int32_t port) {
  socket_server* request = server_create_tcp();
  socket_server* notification = server_create_tcp();
  if (request == nullptr || notification == nullptr) {
    report_socket(MSG_TCP_CREATE);
    if (request != nullptr) server_close(request);
    if (notification != nullptr) server_close(notification);
    return 0;
  }
  // A failed bind has released its own endpoint; the other one goes here.
  if (request->bind_op(request, port) == 0) {
    report_socket(MSG_TCP_BIND);
    server_close(notification);
    return 0;
  }
  // Unsigned so that the largest port value wraps instead of overflowing;
  // only the low 16 bits are bound.
  const auto next_port = static_cast<int32_t>(static_cast<uint32_t>(port) + 1U);
  if (notification->bind_op(notification, next_port) == 0) {
    report_socket(MSG_TCP_BIND);
    server_close(request);
    return 0;
  }
  if (!prepare_loops(default_core()) ||
      !start_service(default_core(), acceptor_main, request, notification)) {
    report(MSG_TCP_THREAD);
    server_close(request);
    server_close(notification);
    return 0;
  }
  return 1;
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
