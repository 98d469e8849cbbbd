// A server for the clients of every language: it sends every move to every
// client, and has the odd handlers a client must survive.
//
//   POST exchange/join              -> {"code": 200, "id": <id>}; once PLAYERS
//       have joined, every client is notified POST start {"players": PLAYERS}
//   POST exchange/move {"seq": n, "x": x} -> every client is notified
//       POST move {"from": <id>, "seq": n, "x": x}, then {"code": 200}
//   POST exchange/done {"moves": n} -> every client is notified
//       POST done {"from": <id>, "moves": n}, then {"code": 200}
//   POST exchange/twice             -> two replies, {"code": 200, "reply": 1} and 2
//   POST exchange/late {"ms": n}    -> {"code": 200} after n milliseconds
//   POST exchange/echo              -> {"code": 200, "body": <the body as it came>}
//
// Usage: exchange_server PORT [PLAYERS [SECONDS]]: discovery on UDP PORT,
// requests on TCP PORT + 18, notifications on TCP PORT + 19. Prints "ready"
// once serving; ends on SIGINT or SIGTERM, or after SECONDS (60 by default)
// should its test have gone without stopping it.

#include <pthread.h>
#include <signal.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "quillmarigold.hpp"

namespace {

std::mutex joined_lock;
int32_t joined = 0;
int32_t players = 0;

int32_t reply_code(int32_t client_id, const char* key = nullptr, int32_t value = 0) {
  qm::json_encoder reply;
  qm::add_integer(&reply, "code", 200);
  if (key != nullptr) qm::add_integer(&reply, key, value);
  return qm::send_client(client_id, &reply) == 1 ? 1 : -1;
}

int32_t join(int32_t client_id, qm::json_parser*) {
  const int32_t done = reply_code(client_id, "id", client_id);
  std::lock_guard hold(joined_lock);
  if (++joined == players) {
    qm::json_encoder start;
    qm::add_integer(&start, "players", players);
    qm::notify_all("POST", "start", &start);
  }
  return done;
}

// The number's text as it came, so that every client sees the sender's bytes.
std::string number_text(qm::json_parser* body, const char* name) {
  if (body == nullptr || qm::get_type(body, name) != qm::JSON_NUMBER) return "0";
  return *qm::get_value(body, name);
}

int32_t move(int32_t client_id, qm::json_parser* body) {
  qm::json_encoder message;
  qm::add_integer(&message, "from", client_id);
  qm::add_value(&message, ("\"seq\": " + number_text(body, "seq")).c_str());
  qm::add_value(&message, ("\"x\": " + number_text(body, "x")).c_str());
  qm::notify_all("POST", "move", &message);
  return reply_code(client_id);
}

int32_t done(int32_t client_id, qm::json_parser* body) {
  qm::json_encoder message;
  qm::add_integer(&message, "from", client_id);
  qm::add_value(&message, ("\"moves\": " + number_text(body, "moves")).c_str());
  qm::notify_all("POST", "done", &message);
  return reply_code(client_id);
}

int32_t twice(int32_t client_id, qm::json_parser*) {
  reply_code(client_id, "reply", 1);
  return reply_code(client_id, "reply", 2);
}

int32_t late(int32_t client_id, qm::json_parser* body) {
  const int32_t ms = body ? qm::get_integer(body, "ms") : 0;
  std::this_thread::sleep_for(std::chrono::milliseconds(ms > 0 ? ms : 0));
  return reply_code(client_id);
}

int32_t echo(int32_t client_id, qm::json_parser* body) {
  qm::json_encoder reply;
  qm::add_integer(&reply, "code", 200);
  const std::string text = body != nullptr ? body->json_text.get() : "{}";
  qm::add_value(&reply, ("\"body\": " + text).c_str());
  return qm::send_client(client_id, &reply) == 1 ? 1 : -1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: exchange_server PORT [PLAYERS [SECONDS]]\n");
    return 2;
  }
  const int32_t discovery_port = std::atoi(argv[1]);
  players = argc > 2 ? std::atoi(argv[2]) : 0;
  const long seconds = argc > 3 ? std::atol(argv[3]) : 60;

  // Blocked before the service threads start, so that they inherit the mask.
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGINT);
  sigaddset(&stop, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);

  qm::ini_server();
  qm::add_handler("POST", "exchange/join", join);
  qm::add_handler("POST", "exchange/move", move);
  qm::add_handler("POST", "exchange/done", done);
  qm::add_handler("POST", "exchange/twice", twice);
  qm::add_handler("POST", "exchange/late", late);
  qm::add_handler("POST", "exchange/echo", echo);
  if (qm::launch_udp_server(discovery_port) == 0 ||
      qm::launch_tcp_server(discovery_port + 18) == 0) {
    std::fprintf(stderr, "exchange_server: cannot start on port %d\n", discovery_port);
    qm::stop_server();
    return 1;
  }
  std::printf("ready\n");
  std::fflush(stdout);

  const timespec limit{seconds, 0};
  sigtimedwait(&stop, nullptr, &limit);
  qm::stop_server();
  return 0;
}
