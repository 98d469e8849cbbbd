// The registry's free functions, on the default instance.

#include "server/client.hpp"

#include "server/core.hpp"

namespace qm {

namespace {

// The view the callers hold keeps its whole session alive.
std::shared_ptr<client> view_of(std::shared_ptr<session> s) {
  if (s == nullptr) return nullptr;
  client* view = &s->view;
  // The aliasing constructor: the pointer gives the view while the count stays the session's; view
  // was read first because the move empties s.
  return std::shared_ptr<client>(std::move(s), view);
}

}  // namespace

int32_t add_client(socket_server* request_listener, socket_server* notification_listener) {
  return default_core().clients.add(request_listener, notification_listener);
}

std::shared_ptr<client> get_client(int32_t id) {
  return view_of(default_core().clients.get(id));
}

void remove_client(int32_t id) {
  default_core().clients.remove(id);
}

int32_t remove_client_record(client* c) {
  if (c == nullptr || c->owner == nullptr) return 0;
  // By the session, not its id: once clean_clientlist restarts the ids at 0, a stale record of
  // client 0 would otherwise remove the new client 0.
  return default_core().clients.remove(*c->owner) ? 1 : 0;
}

int32_t client_removed(const client* c) {
  return c != nullptr && c->owner != nullptr && c->owner->removed ? 1 : 0;
}

void clean_clientlist() {
  default_core().clients.clean();
}

int32_t get_number_client() {
  return default_core().clients.count();
}

std::vector<std::shared_ptr<client>> live_clients() {
  std::vector<std::shared_ptr<session>> live = default_core().clients.live();
  std::vector<std::shared_ptr<client>> views;
  views.reserve(live.size());
  // Each reference moves into its view, so a client removed after the snapshot still has a valid
  // record here.
  for (std::shared_ptr<session>& s : live)
    views.push_back(view_of(std::move(s)));
  return views;
}

}  // namespace qm
