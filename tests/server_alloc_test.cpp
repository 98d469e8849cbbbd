// Heap allocations on a client's thread while it serves requests: once its
// records and buffers have grown, a request, its reply and a notification
// from its handler allocate nothing. Ports from 0.

#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <cstdlib>
#include <memory>
#include <new>
#include <string>

#include "json/json_encoder.hpp"
#include "json/json_parser.hpp"
#include "server/client.hpp"
#include "server/core.hpp"
#include "server/quillmarigold_server.hpp"
#include "tests/capture.hpp"
#include "tests/run_mode.hpp"
#include "tests/server_support.hpp"

// The sanitizers bring their own operator new, which this one would displace.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define QM_COUNTS_ALLOCATIONS 0
#else
#define QM_COUNTS_ALLOCATIONS 1
#endif

namespace {

// Calls of operator new on the running thread, and of operator delete on a
// block there.
thread_local long allocations = 0;
thread_local long releases = 0;

}  // namespace

#if QM_COUNTS_ALLOCATIONS
void* operator new(std::size_t size) {
  ++allocations;
  if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
  throw std::bad_alloc();
}

void operator delete(void* p) noexcept {
  if (p != nullptr) ++releases;
  std::free(p);
}

void operator delete(void* p, std::size_t) noexcept {
  if (p != nullptr) ++releases;
  std::free(p);
}
#endif

namespace qm {
namespace {

constexpr int ROUNDS = 8;
// Requests that may still grow the thread's records and buffers.
constexpr int WARM_UP = 2;

std::array<std::atomic<long>, ROUNDS> at_entry{};
std::atomic<int> served{0};

// Replies the body's "key" and notifies its client of the same message.
int32_t counted(int32_t client_id, json_parser* body) {
  const int round = served.load();
  if (round < ROUNDS) at_entry[static_cast<size_t>(round)] = allocations;
  json_encoder message;
  add_integer(&message, "code", 200);
  add_string(&message, "key", get_value(body, "key").value_or("").c_str());
  const bool sent = send_client(client_id, &message) == 1 &&
                    notify_client(get_client(client_id).get(), "POST", "seen", &message) == 1;
  served = round + 1;
  return sent ? 1 : -1;
}

int32_t filed(int32_t, json_parser*) {
  return 1;
}

// A second ini_server (a game that restarts its server, a test fixture)
// releases what the first run filed. Under the sanitizers the leak checker
// at exit sees what this count sees here.
TEST(Allocations, IniServerAgainReleasesEveryEntryFiled) {
  ini_server();
  const long held = allocations - releases;
  // Names past the short-string buffer: each entry's name is a block too.
  for (const char* resource :
       {"a/resource/with/a/long/name/one", "a/resource/with/a/long/name/two"}) {
    add_handler("GET", resource, filed);
    add_handler("POST", resource, filed);
  }
  add_handler("POST", "a/resource/with/a/long/name/one", filed);  // replaced
  ASSERT_EQ(get.count, 2);
  ASSERT_EQ(post.count, 2);
  if (QM_COUNTS_ALLOCATIONS) {
    EXPECT_GT(allocations - releases, held);
  }
  ini_server();
  EXPECT_EQ(get.count, 0);
  EXPECT_EQ(post.count, 0);
  EXPECT_EQ(get.first, nullptr);
  EXPECT_EQ(post.last, nullptr);
  EXPECT_EQ(arraylist_search(&post, "a/resource/with/a/long/name/one"), nullptr);
  if (QM_COUNTS_ALLOCATIONS) {
    EXPECT_EQ(allocations - releases, held);
  }
}

TEST(Allocations, AWarmRequestReplyAndNotificationAllocateNothing) {
  if (!QM_COUNTS_ALLOCATIONS) GTEST_SKIP() << "operator new is the sanitizer's";
  ini_server();
  add_handler("POST", "count", counted);
  ASSERT_EQ(launch_tcp_server(0), 1);
  const auto port = static_cast<uint16_t>(bound_request_port());
  test::Capture err;
  test::client_ends c;
  c.request = test::tcp_connect(port);
  c.notification = test::tcp_connect(port + 1);
  const std::string request =
      std::string("POST count\n") +
      R"({"key": "abc", "n": 12, "ok": true, "list": [1, 2], "o": {"a": 1}})";
  const std::string reply = "{\"code\": 200, \"key\": \"abc\"}\n";
  for (int round = 0; round < ROUNDS; ++round) {
    SCOPED_TRACE(round);
    ASSERT_TRUE(test::send_text(c.request, request));
    ASSERT_EQ(test::read_line(c.request), reply);
    ASSERT_EQ(test::read_line(c.notification), "POST seen\n");
    ASSERT_EQ(test::read_line(c.notification), reply);
  }
  // Each difference spans a whole request: its read, framing, parse, lookup,
  // handler, reply and notification, up to the next handler's start.
  for (int round = WARM_UP; round + 1 < ROUNDS; ++round) {
    SCOPED_TRACE(round);
    EXPECT_EQ(at_entry[static_cast<size_t>(round + 1)] - at_entry[static_cast<size_t>(round)], 0);
  }
  EXPECT_EQ(err.text(), "");
  // Gone before the test ends, so that its removal's lines stay in the capture.
  shutdown(c.request, SHUT_RDWR);
  EXPECT_TRUE(test::eventually([] { return get_client(0) == nullptr; }));
}

}  // namespace
}  // namespace qm
