// One player of the exchange (see exchange_server.cpp), on the C++ client:
// joins, waits for the start, sends a move every 10 ms for SECONDS, then its
// count, and checks that it heard every move of every player, in order, until
// every player's count has come.
//
// Usage: exchange_client PORT SECONDS. Prints "sent S heard H" and exits 0
// when every move was heard; otherwise says what was missing and exits 1.

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <thread>

#include "quillmarigold.hpp"

namespace {

using clock_type = std::chrono::steady_clock;
constexpr int32_t reply_wait_ms = 3000;
constexpr int32_t max_moves = 5000;

struct heard_from {
  int32_t next = 1;
  int32_t moves = -1;  // the player's count, once its done has come
};

bool ok(qm::remote::connection& c, const char* resource, const qm::json_encoder& body) {
  const qm::remote::reply r = c.request("POST", resource, body, reply_wait_ms);
  return r.status == 1 && r.body && qm::get_integer(r.body.get(), "code") == 200;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: exchange_client PORT SECONDS\n");
    return 2;
  }
  const int32_t port = std::atoi(argv[1]) + 18;
  const auto playing = std::chrono::seconds(std::atoi(argv[2]));
  auto c = qm::remote::connection::open("127.0.0.1", port);
  qm::json_encoder empty;
  if (!c || !ok(*c, "exchange/join", empty)) {
    std::fprintf(stderr, "exchange_client: cannot join\n");
    return 1;
  }
  int32_t players = 0;
  std::map<int32_t, heard_from> heard;
  int32_t total = 0;
  int32_t finished = 0;
  bool in_order = true;
  // The notification's status: 1 one was taken, 0 none came, -1 the end.
  auto take = [&](int32_t wait_ms) {
    qm::remote::notification n = c->next_notification(wait_ms);
    if (n.status != 1) return n.status;
    if (!n.body) {
      in_order = false;
      return 1;
    }
    const int32_t from = qm::get_integer(n.body.get(), "from");
    if (n.resource == "start") {
      players = qm::get_integer(n.body.get(), "players");
    } else if (n.resource == "move") {
      const int32_t seq = qm::get_integer(n.body.get(), "seq");
      const double x = qm::get_number(n.body.get(), "x");
      if (seq != heard[from].next || x != seq + 0.25) in_order = false;
      heard[from].next = seq + 1;
      ++total;
    } else if (n.resource == "done") {
      heard[from].moves = qm::get_integer(n.body.get(), "moves");
      ++finished;
    }
    return 1;
  };

  const auto give_up = clock_type::now() + std::chrono::seconds(20);
  while (players == 0 && clock_type::now() < give_up && take(100) >= 0) {
  }
  int32_t sent = 0;
  const auto end = clock_type::now() + playing;
  while (clock_type::now() < end && sent < max_moves) {
    qm::json_encoder move;
    qm::add_integer(&move, "seq", sent + 1);
    qm::add_value(&move, ("\"x\": " + std::to_string(sent + 1) + ".25").c_str());
    if (!ok(*c, "exchange/move", move)) break;
    ++sent;
    while (take(0) == 1) {
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  qm::json_encoder count;
  qm::add_integer(&count, "moves", sent);
  ok(*c, "exchange/done", count);
  const auto last = clock_type::now() + std::chrono::seconds(20);
  while ((players == 0 || finished < players) && clock_type::now() < last && take(100) >= 0) {
  }

  bool whole = in_order && players > 0 && finished == players &&
               static_cast<int32_t>(heard.size()) == players;
  for (const auto& [from, h] : heard) {
    if (h.moves != h.next - 1) whole = false;
  }
  std::printf("sent %d heard %d\n", sent, total);
  if (!whole)
    std::printf("missing: players %d finished %d in order %d\n", players, finished, in_order);
  return whole ? 0 : 1;
}
