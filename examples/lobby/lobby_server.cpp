// A lobby with a chat room: players join under a name, see who is there, and
// say things that every connected client hears.
//
//   POST lobby/join   {"name": "<name>"} -> {"code": 200, "id": <client id>}
//   GET lobby/players                    -> {"code": 200, "players": ["<name>", ...]}
//   POST chat         {"text": "<text>"} -> {"code": 200}, once every client has been sent
//                     the notification POST chat {"from": "<name>", "text": "<text>"}
//
// Refusals: 400 for a missing or unusable name or text, 403 for chat before
// joining, 409 for a name another player has.
//
// Usage: lobby_server [PORT]: discovery on UDP PORT (18624 by default),
// requests on TCP PORT + 18 and notifications on TCP PORT + 19, as the
// library's 18624, 18642 and 18643 are. lobby_client takes the same PORT.
// Runs until its stop request (Ctrl-C, or SIGTERM on POSIX), then ends with
// status 0.

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <mutex>
#include <optional>
#include <string>

#include <quillmarigold/quillmarigold.hpp>

namespace {

constexpr size_t max_name = 32;
constexpr size_t max_text = 500;

struct lobby {
  std::mutex lock;
  std::map<int32_t, std::string> names;  // by client id
};

// Handlers of different clients run at once, each on its client's thread.
// Never destroyed: they may still be running while the process ends.
lobby& the_lobby() {
  static lobby* l = new lobby;
  return *l;
}

// Chat text goes out as a string member, which the encoder escapes, so any
// byte is fine there.
bool usable(const std::optional<std::string>& text, size_t longest) {
  return text && !text->empty() && text->size() <= longest;
}

// Names also go into the player list, an array written as it is, so they
// keep to bytes that need no escape.
bool usable_name(const std::optional<std::string>& name) {
  if (!usable(name, max_name)) return false;
  for (const unsigned char c : *name) {
    if (c < 0x20 || c == '"' || c == '\\') return false;
  }
  return true;
}

// The leave event, on the departed client's own thread once it is removed.
void forget(int32_t client_id) {
  lobby& l = the_lobby();
  std::lock_guard hold(l.lock);
  l.names.erase(client_id);
}

int32_t reply_with(int32_t client_id, qm::json_encoder& reply) {
  return qm::send_client(client_id, &reply) == 1 ? 1 : -1;
}

int32_t answer(int32_t client_id, int32_t code) {
  qm::json_encoder reply;
  qm::add_integer(&reply, "code", code);
  return reply_with(client_id, reply);
}

int32_t join(int32_t client_id, qm::json_parser* body) {
  const std::optional<std::string> name = qm::get_value(body, "name");
  if (!usable_name(name)) return answer(client_id, 400);
  {
    lobby& l = the_lobby();
    std::lock_guard hold(l.lock);
    for (const auto& [id, taken] : l.names) {
      if (taken == *name && id != client_id) return answer(client_id, 409);
    }
    l.names[client_id] = *name;
  }
  qm::json_encoder reply;
  qm::add_integer(&reply, "code", 200);
  qm::add_integer(&reply, "id", client_id);
  return reply_with(client_id, reply);
}

int32_t players(int32_t client_id, qm::json_parser*) {
  std::string list = "[";
  {
    lobby& l = the_lobby();
    std::lock_guard hold(l.lock);
    for (const auto& [id, name] : l.names) {
      if (list.size() > 1) list += ", ";
      list += '"' + name + '"';
    }
  }
  list += ']';
  qm::json_encoder reply;
  qm::add_integer(&reply, "code", 200);
  qm::add_array(&reply, "players", list.c_str());
  return reply_with(client_id, reply);
}

int32_t chat(int32_t client_id, qm::json_parser* body) {
  const std::optional<std::string> text = qm::get_value(body, "text");
  if (!usable(text, max_text)) return answer(client_id, 400);
  std::string from;
  {
    lobby& l = the_lobby();
    std::lock_guard hold(l.lock);
    const auto found = l.names.find(client_id);
    if (found == l.names.end()) return answer(client_id, 403);
    from = found->second;
  }
  // Sent without the lobby's lock: a client slow to read holds up this
  // thread, not the other players' handlers.
  qm::json_encoder message;
  qm::add_string(&message, "from", from.c_str());
  qm::add_string(&message, "text", text->c_str());
  qm::notify_all("POST", "chat", &message);
  return answer(client_id, 200);
}

}  // namespace

int main(int argc, char** argv) {
  // One number names all three ports, so that the client needs only it.
  const int32_t discovery_port = argc > 1 ? std::atoi(argv[1]) : qm::remote::DISCOVERY_PORT;
  const int32_t request_port =
      discovery_port + (qm::remote::REQUEST_PORT - qm::remote::DISCOVERY_PORT);

  // Before the service threads start, so that the request waits for the
  // wait below.
  qm::catch_stop_requests();

  qm::ini_server();
  qm::add_handler("POST", "lobby/join", join);
  qm::add_handler("GET", "lobby/players", players);
  qm::add_handler("POST", "chat", chat);
  qm::set_client_events(nullptr, forget);
  if (qm::launch_udp_server(discovery_port) == 0 || qm::launch_tcp_server(request_port) == 0) {
    std::fprintf(stderr, "lobby_server: cannot start on ports %d and %d\n", discovery_port,
                 request_port);
    qm::stop_server();  // whichever service did start
    return 1;
  }
  std::printf("lobby: discovery on UDP %d, requests on TCP %d, notifications on TCP %d\n",
              discovery_port, request_port, request_port + 1);
  std::fflush(stdout);

  qm::wait_stop_request();
  qm::stop_server();
  return 0;
}
