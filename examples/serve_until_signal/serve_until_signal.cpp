// A complete game server: serves until its stop request (Ctrl-C, or SIGTERM
// on POSIX), then stops cleanly.
// The join and leave events keep the list of connected players.
//
//   serve_until_signal [discovery_port [request_port]]   (default 18624 18642;
//                                                          notifications on request_port + 1)

#include <csignal>
#include <cstdint>
#include <cstdio>
#include <mutex>
#include <set>

#include <quillmarigold/quillmarigold.hpp>

namespace {

std::mutex players_lock;
std::set<int32_t> players;  // the ids of the clients connected now

// The events and the handlers run on the client's own thread, with no lock
// of the library held: they may reply, notify and broadcast.
void joined(int32_t id) {
  {
    std::lock_guard hold(players_lock);
    players.insert(id);
  }
  qm::json_encoder message;
  qm::add_integer(&message, "player", id);
  qm::notify_all("POST", "joined", &message);
}

void left(int32_t id) {
  std::lock_guard hold(players_lock);
  players.erase(id);
}

// GET players: {"players": <how many are connected>}
int32_t count_players(int32_t id, qm::json_parser*) {
  int32_t count;
  {
    std::lock_guard hold(players_lock);
    count = static_cast<int32_t>(players.size());
  }
  qm::json_encoder reply;
  qm::add_integer(&reply, "players", count);
  return qm::send_client(id, &reply) ? 1 : -1;  // -1 counts as a failed request
}

// A port given in decimal, 1 to highest; 0 for anything else.
int32_t port_of(const char* text, int32_t highest) {
  int32_t port = 0;
  for (const char* p = text; *p != '\0'; ++p) {
    if (*p < '0' || *p > '9') return 0;
    port = port * 10 + (*p - '0');
    if (port > highest) return 0;
  }
  return port;
}

}  // namespace

int main(int argc, char** argv) {
  int32_t discovery_port = 18624;
  int32_t request_port = 18642;
  if (argc > 1) discovery_port = port_of(argv[1], 65535);
  if (argc > 2) request_port = port_of(argv[2], 65534);  // notifications on the next one
  if (argc > 3 || discovery_port == 0 || request_port == 0) {
    std::fputs("usage: serve_until_signal [discovery_port [request_port]]\n", stderr);
    return 2;
  }

  // Before any thread starts, so that the request reaches only the wait below.
  qm::catch_stop_requests();
#ifdef SIGPIPE
  std::signal(SIGPIPE, SIG_IGN);  // a closed standard output must not end the server
#endif

  qm::ini_server();
  qm::add_handler("GET", "players", count_players);
  qm::set_client_events(joined, left);
  if (!qm::launch_udp_server(discovery_port) || !qm::launch_tcp_server(request_port)) {
    qm::stop_server();  // whichever service did start
    return 1;
  }

  qm::wait_stop_request();
  // Every client is removed and its on_leave has run when this returns.
  qm::stop_server();
  return 0;
}
