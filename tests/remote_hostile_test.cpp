// The client library against a hostile server: notification floods, a server
// that stops reading, bare newlines, endless lines, spoofed discovery
// answers, and text that would drive a terminal. Ports: the kernel's.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <thread>
#include <type_traits>
#include <vector>

#include "os/socket.hpp"
#include "remote/connection.hpp"
#include "remote/discovery.hpp"
#include "remote/terminal_text.hpp"
#include "tests/hostile_server.hpp"
#include "tests/platform.hpp"
#include "tests/server_support.hpp"

namespace qm {
namespace {

using clock_type = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr size_t MIB = 1 << 20;
// ASan's quarantine alone keeps up to 256 MiB of what is freed.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool SANITIZED = true;
constexpr size_t MEMORY_BOUND = 512 * MIB;
#else
constexpr bool SANITIZED = false;
// Compared with the peak of the whole process, not of one case, so anything a test adds to memory
// counts against it.
constexpr size_t MEMORY_BOUND = 64 * MIB;
#endif

// Opens without a callback, so that notifications are queued and the limits apply to them. Left
// out, the limits are the library's defaults.
std::unique_ptr<remote::connection> open_to(const test::hostile_server& s,
                                            remote::connection_limits limits = {}) {
  return remote::connection::open("127.0.0.1", s.port(), 2000, nullptr, limits);
}

// Must match the client's wording exactly. The count comes first here, while connection_limits
// takes the bytes first: limits of {1000, 3} go with queue_full(3, 1000).
std::string queue_full(size_t count, size_t bytes) {
  return "the notification queue is full (limit " + std::to_string(count) + " notifications, " +
         std::to_string(bytes) + " bytes)";
}

TEST(Hostile, NotificationFloodEndsAnIdleClientWithItsReason) {
  const std::string small = "POST n\n{\"v\": 1}\n";
  // 7 bytes of "POST n\n", 7 before the x's, 983 x's and 3 to close the line make 1000, a round
  // size for working out how many fit under a byte limit.
  const std::string large = "POST n\n{\"v\": \"" + std::string(983, 'x') + "\"}\n";
  ASSERT_EQ(large.size(), 1000u);
  // Holds no newline, so the client never sees the line end. It is larger than the 16 KiB aimed at
  // for one write: 16384 / 65536 is 0, which std::max raises to one copy.
  const std::string endless(64 * 1024, 'x');
  // The limit reached first decides how much is kept. 4096 small notifications of 16 bytes come to
  // 65536 bytes, far below 1 MiB, so the count ends them. Large ones are ended by the bytes:
  // 1048576 / 1000 leaves 1048 whole ones. The limit itself may be reached: one of 1000 bytes fits
  // under 1000.
  struct {
    const char* name;
    remote::connection_limits limits;
    std::string flood;
    size_t kept;  // notifications queued before the end
    std::string reason;
  } cases[] = {
      {"count", {}, small, 4096, queue_full(4096, MIB)},
      {"bytes", {}, large, MIB / 1000, queue_full(4096, MIB)},
      {"bare newlines", {}, "\n", 4096, queue_full(4096, MIB)},
      {"set count", {1000, 3}, small, 3, queue_full(3, 1000)},
      {"set bytes", {1000, 4096}, large, 1, queue_full(4096, 1000)},
      {"nothing may wait", {0, 0}, small, 0, queue_full(0, 0)},
      {"endless line", {}, endless, 0, "a line from the server is longer than 1048576 bytes"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::hostile_server server;
    ASSERT_NE(server.port(), 0);
    auto client = open_to(server, c.limits);
    ASSERT_NE(client, nullptr);
    ASSERT_TRUE(server.accept_pair());
    const bool resets = test::release_resets();  // else the flood only stalls: less time
    // Written some 16 KiB at a time: the same bytes in fewer calls.
    const auto flooded = test::hostile_server::flood(
        server.notification(), test::repeated(c.flood, std::max<size_t>(1, 16384 / c.flood.size())),
        resets ? 10000 : 3000);
    // The client ended it, not the time limit.
    if (resets) {
      EXPECT_TRUE(flooded.peer_gone) << flooded.bytes << " bytes";
    }
    // The flood went over the notification socket alone, yet the client must end the request
    // socket with it.
    EXPECT_TRUE(test::hostile_server::sees_client_end(server.request()));
    EXPECT_FALSE(client->is_open());
    EXPECT_EQ(client->end_reason(), c.reason);
    EXPECT_EQ(client->request("GET", "x", "", 1000).status, -1);

    // What was queued is still given, in order, then the end.
    size_t kept = 0;
    // A timeout of 0 takes only what is already queued. Each pass reads into n and goes on while
    // the status is 1, so kept ends as the number of notifications given before the end.
    for (remote::notification n; (n = client->next_notification(0)).status == 1; ++kept) {
      if (c.flood != "\n") {
        EXPECT_EQ(n.method + " " + n.resource, "POST n");
      }
    }
    EXPECT_EQ(kept, c.kept);
    EXPECT_EQ(client->next_notification(0).status, -1);
    client->close();
    EXPECT_EQ(client->end_reason(), c.reason);  // the first cause stays
  }
  // The whole run, the floods included.
  EXPECT_LT(test::peak_resident_bytes(), MEMORY_BOUND);
}

// With a callback the limits of {10, 10} must not end the connection, though each notification
// here is longer than 10 bytes. The flood is slowed by the callback instead, and what was sent
// must still arrive whole.
TEST(Hostile, ACallbackHoldsTheFloodBackInsteadOfQueueing) {
  test::hostile_server server;
  ASSERT_NE(server.port(), 0);
  std::atomic<int> seen{0};
  std::atomic<bool> ended{false};
  auto client = remote::connection::open("127.0.0.1", server.port(), 2000,
                                         [&](const remote::notification& n) {
                                           if (n.status == -1) {
                                             ended = true;
                                             return;
                                           }
                                           // Slower than the flood.
                                           if (++seen % 1000 == 0) std::this_thread::sleep_for(1ms);
                                         },
                                         {10, 10});
  ASSERT_NE(client, nullptr);
  ASSERT_TRUE(server.accept_pair());
  const std::string one = "POST n\n{\"v\": 1}\n";
  const auto flooded = test::hostile_server::flood(server.notification(), one, 300);
  EXPECT_FALSE(flooded.peer_gone);
  EXPECT_TRUE(client->is_open());
  server.hang_up();
  // What was sent before the hang-up is still on its way through the slow callback, and the end is
  // reported after it. Once ended is set, seen no longer changes.
  ASSERT_TRUE(test::eventually([&] { return ended.load(); }, 10000));
  // Each notification is 16 bytes, so the bytes written divided by 16 give the number that must
  // have arrived; the division drops a last one that was cut short.
  EXPECT_EQ(static_cast<uint64_t>(seen.load()), flooded.bytes / one.size());
  EXPECT_EQ(client->end_reason(), remote::ENDED_BY_SERVER);
}

TEST(Hostile, RequestToAServerThatStopsReadingEndsWithinItsTimeout) {
  // The requests have a timeout of 100 ms; the rest is room for scheduling, and far more of it
  // under a sanitizer, which slows everything.
  const auto bound = SANITIZED ? 2000ms : 200ms;
  test::hostile_server server(4096);
  ASSERT_NE(server.port(), 0);
  auto client = open_to(server);
  ASSERT_NE(client, nullptr);
  ASSERT_TRUE(server.accept_pair());
  // Must stay within remote::MAX_REQUEST: a longer body is refused with -1 before anything is
  // sent, which would end the loop without filling a buffer.
  const std::string body(60 * 1024, 'x');
  remote::reply r;
  r.status = 0;
  // Nothing reads the requests, so the first ones fit into the socket buffers and time out with 0.
  // When the buffers are full, a request can no longer be sent whole and gives -1. 200 requests
  // are nearly 12 MiB.
  for (int i = 0; i < 200 && r.status != -1; ++i) {
    SCOPED_TRACE(i);
    const auto start = clock_type::now();
    r = client->request("POST", "x", body, 100);
    EXPECT_LT(clock_type::now() - start, bound);
    // Sent whole, then no reply: the connection stays in step; or cut.
    EXPECT_NE(r.status, 1);
  }
  ASSERT_EQ(r.status, -1) << "200 requests of 60 KiB all went";
  EXPECT_EQ(client->end_reason(), "a request could not be sent within its timeout");
  EXPECT_FALSE(client->is_open());
  EXPECT_TRUE(test::hostile_server::sees_client_end(server.request()));
}

TEST(Hostile, BareNewlinesAreCountedAsDroppedRepliesInAWideCounter) {
  static_assert(
      std::is_same_v<decltype(std::declval<remote::connection>().dropped_replies()), int64_t>);
  test::hostile_server server;
  ASSERT_NE(server.port(), 0);
  auto client = open_to(server);
  ASSERT_NE(client, nullptr);
  ASSERT_TRUE(server.accept_pair());
  // Passed to flood as the number of bytes to write. It is no multiple of the 64 KiB block: 61
  // blocks make 3997696, and the last write has 2304 left.
  constexpr uint64_t newlines = 4'000'000;
  const auto flooded =
      test::hostile_server::flood(server.request(), std::string(64 * 1024, '\n'), 20000, newlines);
  ASSERT_EQ(flooded.bytes, newlines);
  // Each newline ends an empty line, which counts as one reply with no request waiting. The
  // counter must reach the exact number of bytes sent, and the reader may need a while to get
  // there.
  ASSERT_TRUE(test::eventually(
      [&] { return client->dropped_replies() == static_cast<int64_t>(newlines); }, 20000))
      << client->dropped_replies();
  EXPECT_TRUE(client->is_open());
  EXPECT_LT(test::peak_resident_bytes(), MEMORY_BOUND);
}

// A server on 127.0.0.1 whose every answer a spoofer on 127.0.0.3 repeats.
TEST(Hostile, DiscoveryOfNamedHostsListsOnlyThem) {
  const int real = test::udp_peer();
  const int spoofer = test::udp_peer();
  ASSERT_GE(real, 0);
  ASSERT_GE(spoofer, 0);
  ASSERT_EQ(os::socket_bind(real, os::ipv4{os::loopback_address(), 0}), 0);
  ASSERT_EQ(os::socket_bind(spoofer, os::ipv4{test::address_of("127.0.0.3"), 0}), 0);
  const int32_t port = test::local_port(real);
  ASSERT_NE(port, 0);

  std::atomic<bool> done{false};
  std::thread answering([&] {
    char buffer[64];
    while (!done) {
      os::ipv4 from;
      // Waits 20 ms at most, so that the thread looks at done again soon even when no question
      // comes.
      if (!test::readable(real, 20)) continue;
      if (os::socket_receive_from(real, buffer, sizeof buffer, &from) <= 0) continue;
      // The spoofer answers both before and after the real server, so neither taking the first
      // answer nor taking the last would give the right list.
      for (int fd : {spoofer, real, spoofer}) {
        os::socket_send_to(fd, remote::DISCOVERY_ANSWER, std::strlen(remote::DISCOVERY_ANSWER),
                           from);
      }
    }
  });
  // An EXPECT, not an ASSERT: leaving the test here would destroy a thread that has not been
  // joined, which ends the whole process.
  EXPECT_EQ(remote::discover({"127.0.0.1"}, 300, port), std::vector<std::string>{"127.0.0.1"});
  done = true;
  // The thread uses both sockets, so it is joined before they are closed.
  answering.join();
  os::socket_close(real);
  os::socket_close(spoofer);
}

TEST(Hostile, TerminalTextEscapesControlBytesAndBrokenUtf8) {
  // Bytes that may not be shown become \x and two hex digits, while a backslash already in the
  // text stays as it is. Valid UTF-8 passes, except the C1 controls: c2 9b is escaped, c2 a0 is
  // kept. The last case has a stray byte, two cut sequences, an overlong form, a surrogate, and f4
  // 90 80 80, which would be U+110000, one past the highest code point.
  struct {
    std::string text, shown;
  } cases[] = {
      {"plain {\"k\": \"v\"} \\ ~", "plain {\"k\": \"v\"} \\ ~"},
      {"\x1b]0;title\x07 \x1b[2J", "\\x1b]0;title\\x07 \\x1b[2J"},
      {std::string("a\0b\r\n\t\x7f", 7), "a\\x00b\\x0d\\x0a\\x09\\x7f"},
      {"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x8e\xb2 \xc2\xa0",
       "caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x8e\xb2 \xc2\xa0"},
      {"\xc2\x9b"
       "31m \xc2\x85",
       "\\xc2\\x9b31m \\xc2\\x85"},  // C1 controls
      {"\xff \xc3 \xe2\x82 \xc0\xaf \xed\xa0\x80 \xf4\x90\x80\x80",
       "\\xff \\xc3 \\xe2\\x82 \\xc0\\xaf \\xed\\xa0\\x80 \\xf4\\x90\\x80\\x80"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.shown);
    EXPECT_EQ(remote::terminal_text(c.text), c.shown);
  }
}

}  // namespace
}  // namespace qm
