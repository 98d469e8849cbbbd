// Starting, stopping and starting the services again in one process, and the
// join and leave events. Ports from 0.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "json/json_encoder.hpp"
#include "json/json_parser.hpp"
#include "net/server_tcp.hpp"
#include "server/client.hpp"
#include "server/quillmarigold_server.hpp"
#include "tests/capture.hpp"
#include "tests/run_mode.hpp"
#include "tests/server_support.hpp"

namespace qm {
namespace {

using test::big_reply_size;
using test::remote;
using test::reply_string;

// A thread just joined may still be listed for a moment after its join:
// the count once it has stopped falling (-1 where none can be taken).
int settled_thread_count() {
  int n = test::thread_count();
  for (int i = 0; i < 100 && n > 0; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    const int again = test::thread_count();
    if (again >= n) return n;
    n = again;
  }
  return n;
}

// What stop_server gives on a library thread.
int32_t stop_from_handler(int32_t client_id, json_parser*) {
  reply_string(client_id, "stop", std::to_string(stop_server()));
  return 1;
}

// What the events saw, per client id.
struct event_log {
  std::mutex lock;
  std::map<int32_t, int> joins, leaves;
  std::map<int32_t, bool> removed_at_leave;
  std::vector<int32_t> stop_results;
  void clear() {
    std::lock_guard hold(lock);
    joins.clear();
    leaves.clear();
    removed_at_leave.clear();
    stop_results.clear();
  }
  int count(std::map<int32_t, int>& of, int32_t id) {
    std::lock_guard hold(lock);
    return of.count(id) ? of[id] : 0;
  }
};
event_log events;

void on_join(int32_t id) {
  const int32_t stopped = stop_server();
  std::lock_guard hold(events.lock);
  ++events.joins[id];
  events.stop_results.push_back(stopped);
}

void on_leave(int32_t id) {
  const bool removed = get_client(id) == nullptr;
  std::lock_guard hold(events.lock);
  ++events.leaves[id];
  events.removed_at_leave[id] = removed;
}

class Lifecycle : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    ini_server();
    add_handler("GET", "whoami", test::reply_id);
    add_handler("GET", "stop", stop_from_handler);
    add_handler("GET", "big", test::reply_big);
    set_client_events(on_join, on_leave);
  }
  void SetUp() override {
    discovery_port = port = 0;
    events.clear();
  }
  void TearDown() override {
    stop_server();
    set_send_time_limit(5000);
  }

  // On ports from 0 the first time, on the same ports afterwards.
  bool start() {
    if (launch_udp_server(discovery_port) != 1 || launch_tcp_server(port) != 1) return false;
    discovery_port = static_cast<uint16_t>(bound_discovery_port());
    port = static_cast<uint16_t>(bound_request_port());
    return true;
  }

  std::unique_ptr<remote> connect_remote(int buffer = 0) const {
    return test::connect_remote(port, buffer);
  }

  // True when the ports can be bound by someone else at once.
  bool ports_free() const {
    socket_server* udp = server_create_udp();
    socket_server* tcp = server_create_tcp();
    socket_server* tcp_next = server_create_tcp();
    const bool free = udp->bind_op(udp, discovery_port) == 1 && tcp->bind_op(tcp, port) == 1 &&
                      tcp_next->bind_op(tcp_next, port + 1) == 1;
    // A failed bind has released its record.
    if (free) {
      server_close(udp);
      server_close(tcp);
      server_close(tcp_next);
    }
    return free;
  }

  uint16_t discovery_port = 0;
  uint16_t port = 0;
};

TEST_F(Lifecycle, StopEndsEverythingAndTheSamePortsServeAgain) {
  EXPECT_EQ(stop_server(), 0);  // nothing runs yet
  ASSERT_TRUE(start());
  auto a = connect_remote();
  auto b = connect_remote();
  EXPECT_EQ(a->id, 0);
  EXPECT_EQ(b->id, 1);
  {
    test::Capture err;
    EXPECT_EQ(stop_server(), 1);
    EXPECT_EQ(err.text(), "");  // a stop writes no line
  }
  for (const auto* r : {a.get(), b.get()}) {
    EXPECT_TRUE(test::sees_end(r->request));
    EXPECT_TRUE(test::sees_end(r->notification));
  }
  EXPECT_EQ(get_client(0), nullptr);
  EXPECT_EQ(get_number_client(), 0);
  EXPECT_TRUE(ports_free());
  EXPECT_EQ(stop_server(), 0);

  ASSERT_TRUE(start());
  auto again = connect_remote();
  EXPECT_EQ(again->id, 0);  // ids start again for the new run
  EXPECT_EQ(again->ask_id(), 0);
  EXPECT_EQ(stop_server(), 1);
  EXPECT_TRUE(test::sees_end(again->request));
}

// Peers that reset their connections as soon as the stop ends one of them,
// each with a reply left unread: the reads the resets fail are the stop's
// doing, not the peers', and write no line.
TEST_F(Lifecycle, ResetsOfConnectionsTheStopEndedWriteNoLine) {
  constexpr int CLIENTS = 48;
  ASSERT_TRUE(start());
  std::vector<std::unique_ptr<remote>> remotes;
  for (int i = 0; i < CLIENTS; ++i) {
    remotes.push_back(connect_remote());
    ASSERT_GE(remotes.back()->id, 0);
    ASSERT_TRUE(test::send_text(remotes.back()->request, "GET whoami\n"));
  }
  for (const auto& r : remotes) {
    ASSERT_TRUE(test::readable(r->request, 2000));  // the reply, left unread
    test::reset_on_close(r->request);
  }
  std::vector<os::wait_entry> ends;
  for (const auto& r : remotes)
    ends.push_back({r->request, os::WAIT_HANG_UP, 0});
  test::Capture err;
  std::thread resetter([&] {
    if (os::wait_sockets(ends.data(), ends.size(), 5000) <= 0) return;
    for (const auto& r : remotes) {
      os::socket_close(r->request);
      r->request = -1;
    }
  });
  EXPECT_EQ(stop_server(), 1);
  resetter.join();
  EXPECT_EQ(err.text(), "");
}

TEST_F(Lifecycle, HundredCyclesLeaveNoThreadOrDescriptorBehind) {
  // Counted after a first cycle: the first threads of a process may bring
  // threads of the runtime's own (the sanitizers' among them).
  // -1 and -1 where the platform cannot count them.
  int descriptors = 0, threads = 0;
  for (int cycle = 0; cycle <= 100; ++cycle) {
    SCOPED_TRACE(cycle);
    if (cycle == 1) {
      descriptors = test::open_descriptor_count();
      threads = settled_thread_count();
    }
    ASSERT_TRUE(start());
    auto r = connect_remote();
    ASSERT_EQ(r->id, 0);
    ASSERT_EQ(stop_server(), 1);
  }
  EXPECT_EQ(test::open_descriptor_count(), descriptors);
  EXPECT_EQ(settled_thread_count(), threads);
}

TEST_F(Lifecycle, StopWhileClientsSendAndABroadcastLoops) {
  constexpr int CLIENTS = 16;
  ASSERT_TRUE(start());
  std::vector<std::unique_ptr<remote>> remotes;
  for (int i = 0; i < CLIENTS; ++i) {
    remotes.push_back(connect_remote());
    ASSERT_GE(remotes.back()->id, 0);
  }
  std::atomic<bool> done{false};
  std::vector<std::thread> senders;
  for (const auto& r : remotes) {
    senders.emplace_back([&done, fd = r->request] {
      // Ends at the stop: the connection closes and no reply comes.
      for (int i = 0; i < 100000 && !done; ++i) {
        if (!test::send_text(fd, "GET whoami") || test::read_line(fd).empty()) return;
      }
    });
  }
  std::thread notifier([&done] {
    json_encoder e;
    add_string(&e, "all", "1");
    for (int i = 0; i < 1000000 && !done; ++i)
      notify_all("POST", "all", &e);
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  test::Capture err;
  EXPECT_EQ(stop_server(), 1);
  done = true;
  for (auto& t : senders)
    t.join();
  notifier.join();
  for (const auto& r : remotes)
    EXPECT_TRUE(test::sees_end(r->request));
  EXPECT_EQ(get_number_client(), 0);
}

// Every way of leaving calls on_leave once, after the removal; on_join ran
// first, and stop_server from a library thread gives -1 and stops nothing.
TEST_F(Lifecycle, LeaveEventOncePerClientForEveryWayOfLeaving) {
  set_send_time_limit(300);
  ASSERT_TRUE(start());
  auto closes = connect_remote();
  auto fails = connect_remote();
  auto removed = connect_remote();
  auto stalls = connect_remote(16 << 10);
  auto stopped = connect_remote();
  for (const auto* r : {closes.get(), fails.get(), removed.get(), stalls.get(), stopped.get()})
    ASSERT_GE(r->id, 0);
  std::shared_ptr<client> stalled = get_client(stalls->id);
  big_reply_size =
      4 * test::fix_buffers(stalled->request_channel->client_fd, stalls->request, 16 << 10);
  stalled.reset();

  ASSERT_TRUE(test::send_text(stopped->request, "GET stop"));
  EXPECT_EQ(test::read_line(stopped->request), "{\"stop\": \"-1\"}\n");

  test::Capture err;
  // One failed request at a time: requests sent together would be read as one.
  for (size_t i = 1; i <= 3; ++i) {
    ASSERT_TRUE(test::send_text(fails->request, "GET nothere")) << i;
    ASSERT_TRUE(test::eventually([&] { return test::occurrences(err.text(), "ligne 42,") == i; }));
  }
  os::socket_close(closes->request);
  os::socket_close(closes->notification);
  closes->request = closes->notification = -1;
  remove_client(removed->id);
  ASSERT_TRUE(test::send_text(stalls->request, "GET big"));
  for (const auto* r : {closes.get(), fails.get(), removed.get(), stalls.get()}) {
    SCOPED_TRACE(r->id);
    EXPECT_TRUE(test::eventually([&] { return events.count(events.leaves, r->id) == 1; }));
  }
  EXPECT_EQ(stop_server(), 1);
  for (const auto* r : {closes.get(), fails.get(), removed.get(), stalls.get(), stopped.get()}) {
    SCOPED_TRACE(r->id);
    EXPECT_EQ(events.count(events.joins, r->id), 1);
    EXPECT_EQ(events.count(events.leaves, r->id), 1);
    EXPECT_TRUE(events.removed_at_leave[r->id]);
  }
  EXPECT_EQ(events.stop_results, std::vector<int32_t>(5, -1));
}

}  // namespace
}  // namespace qm
