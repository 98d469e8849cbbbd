// Requests over real connections however they are cut or joined, and the
// pairing of connections by peer address. Ports from 0.

#include <netinet/tcp.h>

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "json/json_encoder.hpp"
#include "json/json_parser.hpp"
#include "server/client.hpp"
#include "server/quillmarigold_server.hpp"
#include "tests/capture.hpp"
#include "tests/run_mode.hpp"
#include "tests/server_support.hpp"

namespace qm {
namespace {

using namespace std::chrono_literals;
using test::core_line;

constexpr int32_t QUIET_MS = 200;

std::string echoed(const std::string& key) {
  return "{\"key\": \"" + key + "\"}\n";
}

// A TCP peer bound to the loopback address `source` (127.0.0.x) before it
// connects, so that it looks like another machine; -1 on failure.
int connect_from(const char* source, uint16_t port) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return -1;
  test::bound_in_time(fd);
  sockaddr_in from{};
  from.sin_family = AF_INET;
  inet_pton(AF_INET, source, &from.sin_addr);
  sockaddr_in to = test::loopback(port);
  if (bind(fd, reinterpret_cast<sockaddr*>(&from), sizeof from) != 0 ||
      connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

struct remote : test::client_ends {
  int32_t ask_id() {
    if (!test::send_text(request, "GET whoami\n")) return -1;
    const std::string line = test::read_line(request);
    if (!line.starts_with("{\"id\": \"")) return -1;
    return id = std::stoi(line.substr(8));
  }
  // Whether a notification sent to this client's id arrives on its own
  // notification connection.
  bool notified() const {
    json_encoder e;
    ini_encoder(&e);
    const std::string resource = "to" + std::to_string(id);
    const bool sent = notify_client(get_client(id).get(), "POST", resource.c_str(), &e) == 1;
    clean_json_encoder(&e);
    return sent && test::read_line(notification) == "POST " + resource + "\n";
  }
};

class Framing : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    ini_server();
    add_handler("GET", "whoami", test::reply_id);
    add_handler("POST", "echo", test::reply_key);
    set_request_quiet_time(QUIET_MS);
  }
  void SetUp() override {
    ASSERT_EQ(launch_tcp_server(0), 1);
    port = static_cast<uint16_t>(bound_request_port());
  }
  void TearDown() override {
    EXPECT_TRUE(test::eventually([] {
      for (int32_t i = 0; i < get_number_client(); ++i)
        if (get_client(i) != nullptr) return false;
      return true;
    }));
  }

  std::unique_ptr<remote> connect_remote(const char* source = "127.0.0.1") const {
    auto r = std::make_unique<remote>();
    r->request = connect_from(source, port);
    r->notification = connect_from(source, port + 1);
    r->ask_id();
    return r;
  }

  uint16_t port = 0;
  test::Capture err_;
};

TEST_F(Framing, RequestsInOneWriteAreEachServedInOrder) {
  auto r = connect_remote();
  ASSERT_GE(r->id, 0);
  ASSERT_TRUE(
      test::send_text(r->request, "POST echo\n{\"key\": \"one\"}POST echo\n{\"key\": \"two\"}"));
  EXPECT_EQ(test::read_count(r->request, 2 * echoed("one").size()), echoed("one") + echoed("two"));

  std::string ten, expected;
  for (int i = 0; i < 10; ++i) {
    ten += "POST echo\n{\"key\": \"k" + std::to_string(i) + "\"}\n";
    expected += echoed("k" + std::to_string(i));
  }
  ASSERT_TRUE(test::send_text(r->request, ten + "GET whoami\nGET whoami\n"));
  const std::string id = "{\"id\": \"" + std::to_string(r->id) + "\"}\n";
  expected += id + id;
  EXPECT_EQ(test::read_count(r->request, expected.size()), expected);
  EXPECT_FALSE(test::readable(r->request, 20));
  EXPECT_EQ(err_.text(), "");
}

// Each request arrives in pieces some time apart, as over a real network; it
// is served once, with nothing in the log.
TEST_F(Framing, RequestsInPiecesAreServedOnce) {
  auto r = connect_remote();
  ASSERT_GE(r->id, 0);
  int on = 1;
  setsockopt(r->request, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  const std::string big_key(3000, 'b');
  const std::string big = "POST echo\n{\"key\": \"" + big_key + "\"}";
  std::vector<std::string> segments;
  for (size_t at = 0; at < big.size(); at += 1448)
    segments.push_back(big.substr(at, 1448));
  const struct {
    const char* name;
    std::vector<std::string> pieces;
    std::string key;
  } cases[] = {
      {"method line, then the body", {"POST echo\n", "{\"key\": \"abc\"}"}, "abc"},
      {"method line cut", {"POST ec", "ho\n{\"key\": \"abc\"}"}, "abc"},
      {"body cut in the middle", {"POST echo\n{\"key\": \"a", "bc\"}"}, "abc"},
      {"3 KB in 1448-byte segments", segments, big_key},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    for (const std::string& piece : c.pieces) {
      ASSERT_TRUE(test::send_text(r->request, piece));
      std::this_thread::sleep_for(50ms);
    }
    EXPECT_EQ(test::read_line(r->request), echoed(c.key));
    EXPECT_FALSE(test::readable(r->request, 20));
  }
  EXPECT_EQ(err_.text(), "");
}

// Reads land over the bytes of earlier requests and bodies are parsed into a
// record the thread keeps: a later, shorter request sees nothing of them.
TEST_F(Framing, ShortRequestAfterALongOneSeesNothingOfIt) {
  auto r = connect_remote();
  ASSERT_GE(r->id, 0);
  const std::string long_key(3000, 'l');
  const std::string id = "{\"id\": \"" + std::to_string(r->id) + "\"}\n";
  const struct {
    const char* name;
    std::string request;
    std::string reply;
  } steps[] = {
      {"long body", "POST echo\n{\"a\": 1, \"key\": \"" + long_key + "\", \"b\": true}",
       echoed(long_key)},
      {"no key now", "POST echo\n{\"other\": \"x\"}", echoed("")},
      {"unclosed short body", "POST echo\n{\"key\": \"ab\"", echoed("ab")},
      {"GET without its newline", "GET whoami", id},
  };
  for (const auto& step : steps) {
    SCOPED_TRACE(step.name);
    ASSERT_TRUE(test::send_text(r->request, step.request));
    EXPECT_EQ(test::read_line(r->request), step.reply);
  }
  EXPECT_EQ(err_.text(), "");
}

// An unclosed body is served as it stands once the client is quiet, or at
// once when the connection ends.
TEST_F(Framing, UnclosedBodyIsServedOnceNothingMoreComes) {
  auto r = connect_remote();
  ASSERT_GE(r->id, 0);
  ASSERT_TRUE(test::send_text(r->request, "POST echo\n{\"key\": \"abc\""));
  EXPECT_EQ(test::read_line(r->request), echoed("abc"));
  EXPECT_EQ(err_.text(), "");

  set_request_quiet_time(60000);
  ASSERT_TRUE(test::send_text(r->request, "POST echo\n{\"key\": \"end\""));
  shutdown(r->request, SHUT_WR);
  EXPECT_EQ(test::read_line(r->request), echoed("end"));
  set_request_quiet_time(QUIET_MS);
  EXPECT_TRUE(test::sees_end(r->request));  // the next reads find the end: removed
}

TEST_F(Framing, OverlongRequestFailsAndTheClientIsServedOn) {
  auto r = connect_remote();
  ASSERT_GE(r->id, 0);
  const std::string huge = "POST echo\n{\"key\": \"" + std::string(70000, 'h') + "\"}\n";
  ASSERT_TRUE(test::send_text(r->request, huge));
  const std::string expected = core_line(219, "Impossible de parser le JSON") +
                               core_line(42, "Erreur lors de la reception d'une requete du client");
  EXPECT_TRUE(test::eventually([&] { return err_.text().find(expected) != std::string::npos; }))
      << err_.text();
  EXPECT_EQ(r->ask_id(), r->id);
  EXPECT_EQ(err_.text(), expected);
}

TEST_F(Framing, LoneConnectionDoesNotHoldUpAnotherMachine) {
  const int lone = connect_from("127.0.0.2", port);
  ASSERT_GE(lone, 0);
  auto other = connect_remote("127.0.0.3");
  ASSERT_GE(other->id, 0);
  EXPECT_TRUE(other->notified());
  close(lone);
}

TEST_F(Framing, CrosswiseConnectionsFromTwoMachinesPairByAddress) {
  remote a, b;
  a.request = connect_from("127.0.0.2", port);
  b.request = connect_from("127.0.0.3", port);
  b.notification = connect_from("127.0.0.3", port + 1);
  a.notification = connect_from("127.0.0.2", port + 1);
  ASSERT_GE(a.ask_id(), 0);
  ASSERT_GE(b.ask_id(), 0);
  EXPECT_EQ(a.id, b.id + 1);  // ids in order of pairing
  EXPECT_TRUE(a.notified());
  EXPECT_TRUE(b.notified());
}

// A waiting half whose peer has gone is closed at once, and past 16 waiting
// from one address the oldest is closed: neither takes a later half.
TEST_F(Framing, GoneAndSurplusWaitingHalvesTakeNoLaterHalf) {
  close(connect_from("127.0.0.2", port));
  std::vector<int> waiting;
  for (int i = 0; i < 17; ++i)
    waiting.push_back(connect_from("127.0.0.4", port + 1));
  EXPECT_TRUE(test::sees_end(waiting.front()));
  EXPECT_FALSE(test::readable(waiting.back(), 20));
  for (int fd : waiting)
    close(fd);

  auto r = connect_remote("127.0.0.2");
  ASSERT_GE(r->id, 0);
  EXPECT_TRUE(r->notified());
}

TEST_F(Framing, LoneConnectionIsClosedAfterThePairWait) {
  constexpr int32_t WAIT_MS = 300;
  // The sanitizers slow the acceptor's wake-up; the close must still come.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  constexpr int32_t LATE_MS = 5000;
#else
  constexpr int32_t LATE_MS = 700;
#endif
  set_pair_wait_time(WAIT_MS);
  struct restore {
    ~restore() { set_pair_wait_time(10000); }
  } restored;
  const int lone = connect_from("127.0.0.2", port);
  ASSERT_GE(lone, 0);
  const auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(test::readable(lone, WAIT_MS - 100));
  EXPECT_TRUE(test::readable(lone, 100 + LATE_MS));
  char c;
  EXPECT_EQ(recv(lone, &c, 1, 0), 0);
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(WAIT_MS));
  close(lone);
  EXPECT_EQ(err_.text(), "");  // closed for want of its other half: no line
}

}  // namespace
}  // namespace qm
