// A reply deferred by its handler and sent later from another thread: the
// client's next request waits for it, so replies keep their order, and the
// other clients are served meanwhile; a removal or a stop ends the wait.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "server/client.hpp"
#include "server/client_loop.hpp"
#include "server/core.hpp"
#include "server/quillmarigold_server.hpp"
#include "tests/run_mode.hpp"
#include "tests/server_support.hpp"

namespace qm {
namespace {

using test::remote;

// What the deferring handler's worker waits for before it replies, and the
// workers themselves, joined at the end of each test.
std::mutex workers_lock;
std::vector<std::thread> workers;
std::shared_future<void> go;
std::atomic<int> whoami_served{0};
std::atomic<int> later_replied{0};
std::atomic<int> leaves{0};

int32_t later(int32_t id, json_parser*) {
  std::shared_ptr<session> s = default_core().clients.get(id);
  if (s == nullptr) return -1;
  hold_requests(*s);
  std::lock_guard hold(workers_lock);
  workers.emplace_back([id, s, wait = go] {
    wait.wait();
    test::reply_string(id, "key", "later");
    ++later_replied;
    release_requests(s);
  });
  return 1;
}

int32_t whoami(int32_t id, json_parser* body) {
  ++whoami_served;
  return test::reply_id(id, body);
}

void on_leave(int32_t) {
  ++leaves;
}

class Defer : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    ini_server();
    add_handler("GET", "later", later);
    add_handler("GET", "whoami", whoami);
    set_client_events(nullptr, on_leave);
  }
  static void TearDownTestSuite() { set_client_events(nullptr, nullptr); }
  void SetUp() override {
    go = release.get_future().share();
    whoami_served = 0;
    later_replied = 0;
    leaves = 0;
    ASSERT_EQ(launch_tcp_server(0), 1);
    port = static_cast<uint16_t>(bound_request_port());
  }
  void TearDown() override {
    let_go();
    stop_server();
    std::lock_guard hold(workers_lock);
    for (std::thread& t : workers)
      t.join();
    workers.clear();
  }
  void let_go() {
    if (!released) release.set_value();
    released = true;
  }
  std::unique_ptr<remote> connect_remote() const { return test::connect_remote(port); }

  uint16_t port = 0;
  std::promise<void> release;
  bool released = false;
};

TEST_F(Defer, TheNextRequestWaitsForTheDeferredReplyWhileOthersAreServed) {
  // With two loops the third client shares the first one's loop.
  auto held = connect_remote();
  auto other = connect_remote();
  auto third = connect_remote();
  ASSERT_EQ(third->id, 2);
  const int served_before = whoami_served;
  ASSERT_TRUE(test::send_text(held->request, "GET later\nGET whoami\n"));
  // Nothing comes for the held client; the others are served meanwhile.
  EXPECT_FALSE(test::has_data(held->request, 100));
  EXPECT_EQ(other->ask_id(), 1);
  EXPECT_EQ(third->ask_id(), 2);
  EXPECT_EQ(whoami_served, served_before + 2);
  let_go();
  EXPECT_EQ(test::read_line(held->request), "{\"key\": \"later\"}\n");
  EXPECT_EQ(test::read_line(held->request), "{\"id\": \"0\"}\n");
  EXPECT_EQ(later_replied, 1);
}

TEST_F(Defer, ARemovalOrAStopEndsTheWait) {
  auto removed = connect_remote();
  auto stopped = connect_remote();
  ASSERT_TRUE(test::send_text(removed->request, "GET later\nGET whoami\n"));
  ASSERT_TRUE(test::send_text(stopped->request, "GET later\nGET whoami\n"));
  ASSERT_TRUE(test::eventually([] {
    std::lock_guard hold(workers_lock);
    return workers.size() == 2;
  }));
  remove_client(removed->id);
  EXPECT_TRUE(test::eventually([] { return leaves == 1; }));
  EXPECT_TRUE(test::sees_end(removed->request));
  EXPECT_EQ(stop_server(), 1);
  EXPECT_EQ(leaves, 2);
  // Released late, to clients gone: nothing is served.
  let_go();
  {
    std::lock_guard hold(workers_lock);
    for (std::thread& t : workers)
      t.join();
    workers.clear();
  }
  EXPECT_EQ(later_replied, 2);
  EXPECT_EQ(whoami_served, 2);  // connect_remote's asks alone
}

}  // namespace
}  // namespace qm
