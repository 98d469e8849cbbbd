// A chat client for the lobby: finds the server, joins under a name, prints
// what the other players say as it comes, and sends each line of standard
// input as a chat line. It leaves at the end of its input, or when the
// server goes.
//
// Usage: lobby_client NAME [PORT [HOST...]]
//   PORT  the port the lobby server was given (18624 by default): discovery
//         on UDP PORT, requests on TCP PORT + 18, as the library's 18642.
//   HOST  where to look for the server; with none, every broadcast address.

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

#include <quillmarigold/quillmarigold.hpp>

#include "standard_input.hpp"

namespace {

constexpr int32_t discovery_wait_ms = 1000;
constexpr int32_t reply_wait_ms = 3000;

// The reply's "code", or 0 when no reply came.
int32_t ask(qm::remote::connection& lobby, const char* method, const char* resource,
            const qm::json_encoder& body, qm::remote::reply* out = nullptr) {
  qm::remote::reply r = lobby.request(method, resource, body, reply_wait_ms);
  const int32_t code = r.status == 1 && r.body ? qm::get_integer(r.body.get(), "code") : 0;
  if (out != nullptr) *out = std::move(r);
  return code;
}

void say(qm::remote::connection& lobby, const std::string& line) {
  qm::json_encoder body;
  qm::add_string(&body, "text", line.c_str());
  const int32_t code = ask(lobby, "POST", "chat", body);
  if (code == 0)
    std::fprintf(stderr, "not sent, no answer: %s\n", line.c_str());
  else if (code != 200)
    std::fprintf(stderr, "refused (%d): %s\n", code, line.c_str());
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: lobby_client NAME [PORT [HOST...]]\n");
    return 2;
  }
  const std::string name = argv[1];
  const int32_t discovery_port = argc > 2 ? std::atoi(argv[2]) : qm::remote::DISCOVERY_PORT;
  const int32_t request_port =
      discovery_port + (qm::remote::REQUEST_PORT - qm::remote::DISCOVERY_PORT);
  const std::vector<std::string> hosts(argv + std::min(argc, 3), argv + argc);

  const auto found = qm::remote::discover(hosts, discovery_wait_ms, discovery_port);
  if (!found || found->empty()) {
    std::fprintf(stderr, "no lobby answered on port %d\n", discovery_port);
    return 1;
  }
  const std::string host = found->front();

  // Runs on the connection's own thread, so chat lines are printed while the
  // main thread waits for input. One printf per line: lines never mix.
  auto heard = [name](const qm::remote::notification& n) {
    if (n.status != 1 || n.resource != "chat" || !n.body) return;
    const std::string from = qm::get_value(n.body.get(), "from").value_or("?");
    if (from == name) return;  // the server sends our own lines back too
    std::printf("%s: %s\n", from.c_str(), qm::get_value(n.body.get(), "text").value_or("").c_str());
    std::fflush(stdout);
  };
  auto lobby =
      qm::remote::connection::open(host, request_port, qm::remote::CONNECT_TIMEOUT_MS, heard);
  if (!lobby) {
    std::fprintf(stderr, "cannot connect to %s port %d\n", host.c_str(), request_port);
    return 1;
  }

  qm::json_encoder join;
  qm::add_string(&join, "name", name.c_str());
  const int32_t joined = ask(*lobby, "POST", "lobby/join", join);
  if (joined != 200) {
    std::fprintf(stderr, joined == 409 ? "the name %s is taken\n" : "cannot join as %s\n",
                 name.c_str());
    return 1;
  }
  qm::remote::reply players;
  const bool listed = ask(*lobby, "GET", "lobby/players", qm::json_encoder{}, &players) == 200;
  std::printf("joined %s as %s; players: %s\n", host.c_str(), name.c_str(),
              listed ? qm::get_array(players.body.get(), "players").value_or("?").c_str() : "?");
  std::fflush(stdout);

  // Input is read in pieces rather than by line so that the wait can time
  // out, and a lobby that has gone is noticed while nobody types.
  std::string pending;
  while (lobby->is_open()) {
    const int ready = standard_input::wait(250);
    if (ready < 0) break;
    if (ready == 0) continue;
    char piece[512];
    const int64_t n = standard_input::read(piece, sizeof piece);
    if (n < 0) break;
    const bool ended = n == 0;
    if (ended && !pending.empty()) pending += '\n';  // a last line without its newline
    pending.append(piece, static_cast<size_t>(n));
    for (size_t end; (end = pending.find('\n')) != std::string::npos; pending.erase(0, end + 1)) {
      std::string line = pending.substr(0, end);
      if (!line.empty() && line.back() == '\r') line.pop_back();
      if (!line.empty()) say(*lobby, line);
    }
    if (ended) {
      lobby->close();
      return 0;
    }
  }
  std::fprintf(stderr, lobby->is_open() ? "cannot read the input\n" : "the lobby has closed\n");
  return 1;
}
