// Many clients connecting, sending, being notified from another thread and
// removed, all at once, for a bounded time. Meant for ThreadSanitizer too.
// Ports from 0.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "json/json_encoder.hpp"
#include "json/json_parser.hpp"
#include "server/client.hpp"
#include "server/quillmarigold_server.hpp"
#include "tests/run_mode.hpp"
#include "tests/server_support.hpp"

namespace qm {
namespace {

// From 0, once the acceptor runs.
std::atomic<uint16_t> request_port{0};
constexpr int WORKERS = 24;
// Sessions per worker, unless the time runs out first.
constexpr int SESSIONS = 8;
constexpr auto RUN_TIME = std::chrono::milliseconds(2000);
constexpr int ECHOES = 30;

// What one client saw that it should not have.
struct findings {
  std::mutex lock;
  std::vector<std::string> faults;
  std::atomic<int> sessions{0};
  std::atomic<int> notifications{0};
  void add(const std::string& fault) {
    std::lock_guard hold(lock);
    faults.push_back(fault);
  }
};

// Checks the whole notifications received so far; a torn or foreign one is
// a fault. A trailing part not yet complete is kept for later.
void check_notifications(std::string& stream, int32_t own_id, findings& found) {
  const std::string mine = "POST n\n{\"id\": \"" + std::to_string(own_id) + "\"}\n";
  const std::string everyone = "POST all\n{\"all\": \"1\"}\n";
  for (;;) {
    size_t first = stream.find('\n');
    size_t second = first == std::string::npos ? first : stream.find('\n', first + 1);
    if (second == std::string::npos) return;
    const std::string message = stream.substr(0, second + 1);
    if (message != mine && message != everyone) {
      found.add("client " + std::to_string(own_id) + " got " + message);
    }
    ++found.notifications;
    stream.erase(0, second + 1);
  }
}

void drain(int fd, std::string& stream) {
  char buffer[4096];
  while (test::readable(fd, 0)) {
    ssize_t n = recv(fd, buffer, sizeof buffer, MSG_DONTWAIT);
    if (n <= 0) return;
    stream.append(buffer, static_cast<size_t>(n));
  }
}

// One session: connect both ends, learn the id, echo tokens, then leave.
// A session the remover ends early stops at the first missing reply.
void session(int worker, int round, std::mutex& connecting, findings& found) {
  int request, notification;
  {
    // Pairing is by order of acceptance alone: keep each pair together.
    std::lock_guard hold(connecting);
    request = test::tcp_connect(request_port);
    notification = test::tcp_connect(static_cast<uint16_t>(request_port + 1));
  }
  ++found.sessions;
  if (request < 0 || notification < 0) {
    found.add("connect failed");
    return;
  }
  std::string notices;
  int32_t own_id = -1;
  if (test::send_text(request, "GET whoami")) {
    const std::string line = test::read_line(request);
    if (line.starts_with("{\"id\": \"")) {
      own_id = std::stoi(line.substr(8));
    } else if (!line.empty()) {
      found.add("whoami reply " + line);
    }
  }
  for (int k = 0; own_id >= 0 && k < ECHOES; ++k) {
    const std::string token =
        "t" + std::to_string(worker) + "-" + std::to_string(round) + "-" + std::to_string(k);
    if (!test::send_text(request, "POST echo\n{\"key\": \"" + token + "\"}")) break;
    const std::string line = test::read_line(request);
    if (line.empty()) break;  // removed meanwhile
    if (line != "{\"key\": \"" + token + "\"}\n") found.add("expected " + token + ", got " + line);
    drain(notification, notices);
    check_notifications(notices, own_id, found);
    // Time for the notifier and the remover to reach this client.
    std::this_thread::sleep_for(std::chrono::microseconds(500));
  }
  if (own_id >= 0) {
    drain(notification, notices);
    check_notifications(notices, own_id, found);
  }
  close(request);
  close(notification);
}

TEST(Stress, ClientsComeAndGoWhileNotifiedAndRemoved) {
  ini_server();
  add_handler("GET", "whoami", test::reply_id);
  add_handler("POST", "echo", test::reply_key);
  ASSERT_EQ(launch_tcp_server(0), 1);
  request_port = static_cast<uint16_t>(bound_request_port());

  std::atomic<bool> done{false};
  std::atomic<int> sent{0};
  // Holds the records it looked up for a while before it writes, as a slow
  // notifier would: their clients may be removed, and their descriptor
  // numbers given to new clients, meanwhile.
  std::thread notifier([&] {
    json_encoder everyone;
    ini_encoder(&everyone);
    add_string(&everyone, "all", "1");
    while (!done) {
      std::vector<std::pair<int32_t, std::shared_ptr<client>>> held;
      const int32_t count = get_number_client();
      for (int32_t i = std::max(0, count - 2 * WORKERS); i < count; ++i) {
        if (auto c = get_client(i)) held.emplace_back(i, std::move(c));
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
      for (const auto& [i, c] : held) {
        json_encoder e;
        ini_encoder(&e);
        add_string(&e, "id", std::to_string(i).c_str());
        if (notify_client(c.get(), "POST", "n", &e) == 1) ++sent;
        clean_json_encoder(&e);
      }
      notify_all("POST", "all", &everyone);
    }
    clean_json_encoder(&everyone);
  });
  // Removal from another thread than the client's own, among the recent ids.
  std::thread remover([&] {
    std::minstd_rand random(7);
    while (!done) {
      const int32_t count = get_number_client();
      const int32_t from = std::max(0, count - 2 * WORKERS);
      if (count > from) remove_client(from + static_cast<int32_t>(random() % (count - from)));
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  });

  findings found;
  std::mutex connecting;
  std::vector<std::thread> workers;
  const auto until = std::chrono::steady_clock::now() + RUN_TIME;
  for (int w = 0; w < WORKERS; ++w) {
    workers.emplace_back([&, w] {
      for (int round = 0; round < SESSIONS && std::chrono::steady_clock::now() < until; ++round) {
        session(w, round, connecting, found);
      }
    });
  }
  for (auto& t : workers)
    t.join();
  // Every client has left: each is removed by its own thread or the remover.
  EXPECT_TRUE(test::eventually(
      [] {
        for (int32_t i = 0; i < get_number_client(); ++i)
          if (get_client(i) != nullptr) return false;
        return true;
      },
      5000));
  done = true;
  notifier.join();
  remover.join();

  EXPECT_EQ(get_number_client(), found.sessions.load());
  EXPECT_EQ(stop_server(), 1);
  EXPECT_GT(found.notifications.load(), 0) << sent.load();
  for (const auto& fault : found.faults)
    ADD_FAILURE() << fault;
}

}  // namespace
}  // namespace qm
