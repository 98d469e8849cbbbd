// What the event-loop mode does that a thread per client does not show: the
// clients share the loops' threads, a client's run of requests gives the
// others of its loop their turn, and a stop ends the loops. The rest of the
// served behaviour is checked in both modes by the other server tests.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "json/json_encoder.hpp"
#include "json/json_parser.hpp"
#include "os/socket.hpp"
#include "server/client_loop.hpp"
#include "server/core.hpp"
#include "server/quillmarigold_server.hpp"
#include "tests/platform.hpp"
#include "tests/server_support.hpp"

namespace qm {
namespace {

using test::remote;

constexpr int32_t LOOPS = 2;
// ThreadSanitizer starts a thread of its own along the way.
#if defined(__SANITIZE_THREAD__)
constexpr size_t TOOL_THREADS = 1;
#else
constexpr size_t TOOL_THREADS = 0;
#endif

// None where the platform cannot count them (Windows): the threads the
// handlers ran on show the loops there.
bool threads_counted() {
  return test::thread_count() >= 0;
}
size_t threads_now() {
  return static_cast<size_t>(std::max(test::thread_count(), 0));
}

// The threads the handlers and events ran on, and the order requests came.
struct seen {
  std::mutex lock;
  std::set<std::thread::id> handlers, joins, leaves;
  int leave_count = 0;
  std::vector<std::string> served;
  void clear() {
    std::lock_guard hold(lock);
    handlers.clear();
    joins.clear();
    leaves.clear();
    leave_count = 0;
    served.clear();
  }
};
seen log_of_run;

std::atomic<int> whoamis{0};

int32_t whoami(int32_t id, json_parser* body) {
  {
    std::lock_guard hold(log_of_run.lock);
    log_of_run.handlers.insert(std::this_thread::get_id());
  }
  ++whoamis;
  return test::reply_id(id, body);
}

// Replies, and holds the client's next request as a deferred reply would,
// until the test releases it.
std::shared_ptr<session> held_session;
int32_t hold(int32_t id, json_parser* body) {
  std::shared_ptr<session> s = default_core().clients.get(id);
  if (s == nullptr) return -1;
  hold_requests(*s);
  {
    std::lock_guard hold(log_of_run.lock);
    held_session = s;
  }
  return test::reply_id(id, body);
}

// Replies {"key": "<key>"} after a millisecond of work, and notes the key.
int32_t slow(int32_t id, json_parser* body) {
  std::this_thread::sleep_for(std::chrono::milliseconds(1));
  const std::string key = get_value(body, "key").value_or("");
  {
    std::lock_guard hold(log_of_run.lock);
    log_of_run.served.push_back(key);
  }
  test::reply_string(id, "key", key);
  return 1;
}

void on_join(int32_t) {
  std::lock_guard hold(log_of_run.lock);
  log_of_run.joins.insert(std::this_thread::get_id());
}

void on_leave(int32_t) {
  std::lock_guard hold(log_of_run.lock);
  log_of_run.leaves.insert(std::this_thread::get_id());
  ++log_of_run.leave_count;
}

class Loops : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    ini_server();
    add_handler("GET", "whoami", whoami);
    add_handler("POST", "slow", slow);
    add_handler("GET", "hold", hold);
    set_client_events(on_join, on_leave);
  }
  static void TearDownTestSuite() {
    set_client_events(nullptr, nullptr);
    set_io_threads(0);
  }
  void SetUp() override { log_of_run.clear(); }
  void TearDown() override {
    stop_server();
    set_request_quiet_time(500);
    std::lock_guard hold(log_of_run.lock);
    held_session.reset();
  }

  std::unique_ptr<remote> connect_remote() const { return test::connect_remote(port); }

  uint16_t port = 0;
};

TEST_F(Loops, ClientsShareTheLoopsThreadsAndAStopEndsThem) {
  const size_t before = threads_now();
  set_io_threads(LOOPS);
  ASSERT_EQ(launch_tcp_server(0), 1);
  port = static_cast<uint16_t>(bound_request_port());
  constexpr int CLIENTS = 40;
  std::vector<std::unique_ptr<remote>> clients;
  for (int i = 0; i < CLIENTS; ++i) {
    clients.push_back(connect_remote());
    ASSERT_EQ(clients.back()->id, i);
  }
  // The acceptor, the loops and at most the writer: no thread per client.
  if (threads_counted()) {
    EXPECT_LE(threads_now(), before + 1 + LOOPS + 1 + TOOL_THREADS);
  }
  ASSERT_EQ(stop_server(), 1);
  if (threads_counted()) {
    EXPECT_LE(threads_now(), before + TOOL_THREADS);
  }
  std::lock_guard hold(log_of_run.lock);
  EXPECT_EQ(log_of_run.leave_count, CLIENTS);
  EXPECT_EQ(log_of_run.handlers.size(), static_cast<size_t>(LOOPS));
  // Every event ran on the thread that served the client's requests.
  for (const auto* events : {&log_of_run.joins, &log_of_run.leaves}) {
    for (const std::thread::id& t : *events)
      EXPECT_EQ(log_of_run.handlers.count(t), 1U);
  }
}

TEST_F(Loops, ARunOfRequestsGivesTheOtherClientsOfItsLoopTheirTurn) {
  set_io_threads(1);
  ASSERT_EQ(launch_tcp_server(0), 1);
  port = static_cast<uint16_t>(bound_request_port());
  auto busy = connect_remote();
  auto other = connect_remote();
  ASSERT_EQ(other->id, 1);
  constexpr int RUN = 200;
  std::string run;
  for (int i = 0; i < RUN; ++i)
    run += "POST slow\n{\"key\": \"" + std::to_string(i) + "\"}\n";
  ASSERT_TRUE(test::send_text(busy->request, run));
  ASSERT_TRUE(test::send_text(other->request, "POST slow\n{\"key\": \"other\"}\n"));
  EXPECT_EQ(test::read_line(other->request), "{\"key\": \"other\"}\n");
  // The busy client's replies, all of them and in order.
  std::string expected;
  for (int i = 0; i < RUN; ++i)
    expected += "{\"key\": \"" + std::to_string(i) + "\"}\n";
  std::string got;
  while (got.size() < expected.size()) {
    const std::string piece = test::read_line(busy->request);
    if (piece.empty()) break;
    got += piece;
  }
  EXPECT_EQ(got, expected);
  std::lock_guard hold(log_of_run.lock);
  ASSERT_EQ(log_of_run.served.size(), static_cast<size_t>(RUN + 1));
  EXPECT_NE(log_of_run.served.back(), "other");
}

TEST_F(Loops, TheModeIsTheRunsAndTheNextRunTakesTheNewSetting) {
  set_io_threads(LOOPS);
  ASSERT_EQ(launch_tcp_server(0), 1);
  port = static_cast<uint16_t>(bound_request_port());
  auto first = connect_remote();
  // Set meanwhile: the running clients stay on the loops.
  set_io_threads(0);
  auto second = connect_remote();
  ASSERT_EQ(second->id, 1);
  ASSERT_EQ(stop_server(), 1);
  {
    std::lock_guard hold(log_of_run.lock);
    EXPECT_LE(log_of_run.handlers.size(), static_cast<size_t>(LOOPS));
  }
  log_of_run.clear();
  // A thread per client again.
  const size_t before = threads_now();
  ASSERT_EQ(launch_tcp_server(0), 1);
  port = static_cast<uint16_t>(bound_request_port());
  std::vector<std::unique_ptr<remote>> clients;
  for (int i = 0; i < 4; ++i)
    clients.push_back(connect_remote());
  if (threads_counted()) {
    EXPECT_GE(threads_now(), before + 1 + 4);
  }
  std::lock_guard hold(log_of_run.lock);
  EXPECT_EQ(log_of_run.handlers.size(), 4U);
}

// With nothing it can serve, a loop sleeps: a client held by a deferred
// reply, with its next request and its end already come, and clients idle or
// partway through a request in its quiet time give it no work. (A wait that
// reported what cannot be served yet would end at once, again and again.)
TEST_F(Loops, NothingToServeLeavesTheLoopAsleep) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  constexpr int64_t CPU_LIMIT_MS = 300;
#else
  constexpr int64_t CPU_LIMIT_MS = 100;
#endif
  constexpr int WINDOW_MS = 1000;
  set_io_threads(1);
  set_request_quiet_time(5000);
  ASSERT_EQ(launch_tcp_server(0), 1);
  port = static_cast<uint16_t>(bound_request_port());
  auto held = connect_remote();
  auto idle = connect_remote();
  auto partway = connect_remote();
  ASSERT_EQ(partway->id, 2);
  ASSERT_TRUE(test::send_text(held->request, "GET hold\nGET whoami\n"));
  EXPECT_EQ(test::read_line(held->request), "{\"id\": \"0\"}\n");
  os::socket_close(held->request);
  held->request = -1;
  ASSERT_TRUE(test::send_text(partway->request, "POST slow\n{\"key\": "));
  const int whoamis_before = whoamis;
  // Until the loop has met the held client's news and the partway bytes.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));

  const int64_t cpu_before = test::process_cpu_ms();
  std::this_thread::sleep_for(std::chrono::milliseconds(WINDOW_MS));
  EXPECT_LT(test::process_cpu_ms() - cpu_before, CPU_LIMIT_MS);
  EXPECT_EQ(whoamis, whoamis_before);
  {
    std::lock_guard hold(log_of_run.lock);
    EXPECT_EQ(log_of_run.leave_count, 0);
  }

  // Released, the held client's next request is served, then its end.
  std::shared_ptr<session> s;
  {
    std::lock_guard hold(log_of_run.lock);
    s = held_session;
  }
  ASSERT_NE(s, nullptr);
  release_requests(s);
  EXPECT_TRUE(test::eventually([&] { return whoamis > whoamis_before; }));
  EXPECT_TRUE(test::eventually([] {
    std::lock_guard hold(log_of_run.lock);
    return log_of_run.leave_count == 1;
  }));
  EXPECT_EQ(whoamis, whoamis_before + 1);
  // The others are served as ever.
  EXPECT_EQ(idle->ask_id(), 1);
  ASSERT_TRUE(test::send_text(partway->request, "\"p\"}\n"));
  EXPECT_EQ(test::read_line(partway->request), "{\"key\": \"p\"}\n");
}

}  // namespace
}  // namespace qm
