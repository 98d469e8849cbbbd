#include "server/session.hpp"

#include "net/server_tcp.hpp"
#include "os/socket.hpp"
#include "server/event_loop.hpp"

namespace qm {

void outgoing::drop_all() {
  written_total = queued_total;
  std::string().swap(bytes);
  head = 0;
  std::deque<std::pair<uint64_t, clock::time_point>>().swap(marks);
}

session::session(socket_server* request, socket_server* notification, bool owns)
    : view{-1, request, notification, this, nullptr}, owns_channels(owns) {
  if (notification != nullptr) notification_out.fd = notification->client_fd;
  if (request == nullptr) return;
  request_out.fd = request->client_fd;
  peer = request->peer_addr.sin_addr;
  reads_tcp = owns && request->kind == SERVER_TCP;
}

// The last holder is gone, so nobody can write to or read from these
// descriptors any more: closing them now cannot hit a reused number.
session::~session() {
  if (!owns_channels) return;
  server_close_client(view.request_channel);
  server_close_client(view.notification_channel);
  delete view.request_channel;
  delete view.notification_channel;
}

void session::end_connections() {
  for (channel c : {channel::request, channel::notification}) {
    out(c).closed = true;
    os::socket_shutdown(endpoint(c)->client_fd);
  }
  // A client thread held by a deferred reply goes on to its end. A loop is
  // told: a wait need not report a shutdown of its own side (WSAPoll's does
  // not), and a held session is not waited on.
  {
    std::lock_guard hold(hold_lock);
    if (home != nullptr) resume_session(*home, shared_from_this());
  }
  hold_changed.notify_all();
}

session& own_session_of(client* c) {
  if (c->owner != nullptr) return *c->owner;
  if (c->own_session == nullptr) {
    c->own_session = std::make_shared<session>(c->request_channel, c->notification_channel, false);
    c->own_session->view.client_id = c->client_id;
  }
  return *c->own_session;
}

}  // namespace qm
