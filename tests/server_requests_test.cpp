// The acceptor and the client threads over real connections: pairing,
// request dispatch and its failures, removal. Ports from 0.

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "json/json_encoder.hpp"
#include "json/json_parser.hpp"
#include "net/server_tcp.hpp"
#include "os/file.hpp"
#include "server/client.hpp"
#include "server/core.hpp"
#include "server/quillmarigold_server.hpp"
#include "tests/capture.hpp"
#include "tests/run_mode.hpp"
#include "tests/server_support.hpp"

namespace qm {
namespace {

using namespace std::string_literals;
using test::core_line;

void reply(int32_t client_id, const char* key, const char* text) {
  json_encoder e;
  ini_encoder(&e);
  add_string(&e, key, text);
  send_client(client_id, &e);
  clean_json_encoder(&e);
}

int32_t whoami(int32_t client_id, json_parser* body) {
  if (body != nullptr) return -1;
  reply(client_id, "id", std::to_string(client_id).c_str());
  return 1;
}

int32_t echo(int32_t client_id, json_parser* body) {
  if (body == nullptr) return -1;
  reply(client_id, "key", get_value(body, "key").value_or("<none>").c_str());
  return 1;
}

int32_t failing(int32_t, json_parser*) {
  return -1;
}

using test::remote;

class Requests : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    ini_server();
    add_handler("GET", "whoami", whoami);
    add_handler("POST", "echo", echo);
    add_handler("GET", "fail", failing);
    add_handler("PUT", "other", whoami);
    add_handler("get", "other", whoami);
  }
  // Each test has an acceptor of its own.
  void SetUp() override {
    ASSERT_EQ(launch_tcp_server(0), 1);
    request_port = static_cast<uint16_t>(bound_request_port());
  }

  std::unique_ptr<remote> connect_remote() const { return test::connect_remote(request_port); }

  // Sends one failing request and waits for its two lines.
  void fail_once(const remote& r, const std::string& request, int line, const std::string& text) {
    const size_t before = err_.text().size();
    ASSERT_TRUE(test::send_text(r.request, request));
    const std::string expected =
        core_line(line, text) +
        core_line(42, "Erreur lors de la reception d'une requete du client");
    EXPECT_TRUE(test::eventually([&] {
      return err_.text().find(expected, before) != std::string::npos;
    })) << err_.text().substr(before);
    EXPECT_FALSE(test::has_data(r.request, 10)) << "a failed request got a reply";
  }

  // Every test ends its clients; wait for their removal so that their lines
  // stay out of the next test.
  void TearDown() override {
    EXPECT_TRUE(test::eventually([] {
      for (int32_t i = 0; i < get_number_client(); ++i)
        if (get_client(i) != nullptr) return false;
      return true;
    }));
    stop_server();  // joins the threads of this test's acceptor and clients
  }

  uint16_t request_port = 0;
  test::Capture err_;
};

TEST_F(Requests, OnlyGetAndPostFileHandlers) {
  EXPECT_NE(arraylist_search(&get, "whoami"), nullptr);
  EXPECT_EQ(arraylist_search(&get, "other"), nullptr);
  EXPECT_EQ(arraylist_search(&post, "other"), nullptr);
}

TEST_F(Requests, HandlersGetTheClientIdAndTheParsedBody) {
  auto r = connect_remote();
  ASSERT_GE(r->id, 0);
  // Player text, escaped as the encoder writes it, is echoed back exactly.
  const char kInjected[] = R"({"key": "hi\", \"admin\": true, \"x\": \""})";
  const char kControls[] = R"({"key": "two\nlines\r\n\\ \u0007"})";
  const struct {
    std::string request;
    std::string reply;
  } cases[] = {
      {"GET whoami\n", "{\"id\": \"" + std::to_string(r->id) + "\"}\n"},
      {"GET whoami\nanything after the line", "{\"id\": \"" + std::to_string(r->id) + "\"}\n"},
      {"POST echo\n{\"key\": \"abc\"}", "{\"key\": \"abc\"}\n"},
      // Player text comes back exactly as sent, one member, one line.
      {"POST echo\n"s + kInjected, kInjected + "\n"s},
      {"POST echo\n"s + kControls, kControls + "\n"s},
      // Two requests in one write are both served, in order.
      {"POST echo\n{\"key\": \"x\"}POST echo\n{\"key\": \"y\"}",
       "{\"key\": \"x\"}\n{\"key\": \"y\"}\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.request);
    ASSERT_TRUE(test::send_text(r->request, c.request));
    EXPECT_EQ(test::read_count(r->request, c.reply.size()), c.reply);
  }
  EXPECT_FALSE(test::readable(r->request, 20));
  EXPECT_FALSE(test::readable(r->notification, 0));
}

// A success after each failure keeps the client: the count starts again.
TEST_F(Requests, EveryFailureWritesItsLineThenLine42AndGetsNoReply) {
  auto r = connect_remote();
  ASSERT_GE(r->id, 0);
  const struct {
    std::string request;
    int line;
    const char* text;
  } cases[] = {
      {"DELETE whoami", 195, "Methode incorrect"},
      {"get whoami", 195, "Methode incorrect"},
      {"GET", 204, "Aucune ressource demandée"},
      {"GET \n", 204, "Aucune ressource demandée"},
      {"POST", 204, "Aucune ressource demandée"},
      {"GET\0 whoami"s, 204, "Aucune ressource demandée"},  // the text ends at the zero
      {"POST echo", 213, "Absence de parametre en POST"},
      {"POST echo\n{\"key", 219, "Impossible de parser le JSON"},
      {"GET nothere", 227, "Impossible d'executer le callback"},
      {"GET fail", 227, "Impossible d'executer le callback"},
      {"GET whoami\r\n", 227, "Impossible d'executer le callback"},
      {"POST whoami\n{}", 227, "Impossible d'executer le callback"},
      {"GET who\0ami"s, 227, "Impossible d'executer le callback"},
      {"GET " + std::string(2044, 'x'), 227, "Impossible d'executer le callback"},  // a full read
      // Any word beginning with P is POST: the resource starts one byte into "echo".
      {"PUT echo\n{}", 227, "Impossible d'executer le callback"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.request);
    fail_once(*r, c.request, c.line, c.text);
    EXPECT_EQ(r->ask_id(), r->id);
  }
}

TEST_F(Requests, ThreeFailuresInARowRemoveTheClient) {
  auto r = connect_remote();
  ASSERT_GE(r->id, 0);
  for (int round = 0; round < 2; ++round) {
    fail_once(*r, "GET nothere", 227, "Impossible d'executer le callback");
    fail_once(*r, "GET nothere", 227, "Impossible d'executer le callback");
    EXPECT_EQ(r->ask_id(), r->id);
  }
  ASSERT_NE(get_client(r->id), nullptr);
  for (int i = 0; i < 3; ++i)
    fail_once(*r, "GET nothere", 227, "Impossible d'executer le callback");
  EXPECT_TRUE(test::sees_end(r->request));
  EXPECT_TRUE(test::sees_end(r->notification));
  EXPECT_EQ(get_client(r->id), nullptr);

  auto next = connect_remote();
  EXPECT_GT(next->id, r->id);
}

// The failure limit and the pair wait are settings of the free functions too.
TEST_F(Requests, FailureLimitAndPairWaitAreSettings) {
  set_failure_limit(1);
  auto r = connect_remote();
  ASSERT_GE(r->id, 0);
  fail_once(*r, "GET nothere", 227, "Impossible d'executer le callback");
  EXPECT_TRUE(test::sees_end(r->request));
  set_failure_limit(0);
  auto never = connect_remote();
  for (int i = 0; i < 5; ++i)
    fail_once(*never, "GET nothere", 227, "Impossible d'executer le callback");
  EXPECT_EQ(never->ask_id(), never->id);
  set_failure_limit(3);

  // A lone half is closed once the wait is over, far sooner than by default.
  set_pair_wait_time(100);
  const int lone = test::tcp_connect(request_port);
  EXPECT_TRUE(test::sees_end(lone));
  os::socket_close(lone);
  set_pair_wait_time(10000);
}

// After a request, served or failed, the next byte that is no blank is read
// as a connection's first byte: junk fails there, three times removes.
TEST_F(Requests, JunkAfterARequestFailsAndThreeTimesRemove) {
  const struct {
    std::string first;
    std::string reply;
    std::string junk;
  } cases[] = {
      {"GET whoami\n", "{\"id\": \"", "XYZ foo"},
      {"POST echo\n{\"key\": \"a\"}", "{\"key\": \"a\"}\n", "XYZ foo\n"},
      {"POST echo\n{\"key\": \"a\"}\n", "{\"key\": \"a\"}\n", "get whoami\n"},
      {"GET whoami", "{\"id\": \"", " \r\n\tDELETE whoami\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.first + " then " + c.junk);
    remote r;
    r.request = test::tcp_connect(request_port);
    r.notification = test::tcp_connect(request_port + 1);
    ASSERT_TRUE(test::send_text(r.request, c.first));
    EXPECT_TRUE(test::read_line(r.request).starts_with(c.reply));
    for (int i = 0; i < 3; ++i)
      fail_once(r, c.junk, 195, "Methode incorrect");
    EXPECT_TRUE(test::sees_end(r.request));
    EXPECT_TRUE(test::sees_end(r.notification));
  }
}

// A request and junk in one write: one reply, one failure, and the client is
// served on; a trailing newline is nothing.
TEST_F(Requests, JunkInTheWriteOfARequestIsOneFailure) {
  auto r = connect_remote();
  ASSERT_GE(r->id, 0);
  ASSERT_TRUE(test::send_text(r->request, "POST echo\n{\"key\": \"a\"}\n"));
  EXPECT_EQ(test::read_line(r->request), "{\"key\": \"a\"}\n");
  EXPECT_EQ(r->ask_id(), r->id);
  EXPECT_EQ(err_.text(), "");
  ASSERT_TRUE(test::send_text(r->request, "POST echo\n{\"key\": \"b\"}XYZ"));
  EXPECT_EQ(test::read_line(r->request), "{\"key\": \"b\"}\n");
  const std::string failure = core_line(195, "Methode incorrect") +
                              core_line(42, "Erreur lors de la reception d'une requete du client");
  EXPECT_TRUE(test::eventually([&] { return err_.text() == failure; })) << err_.text();
  EXPECT_EQ(r->ask_id(), r->id);
  EXPECT_FALSE(test::has_data(r->request, 20));
  EXPECT_EQ(err_.text(), failure);
}

TEST_F(Requests, ClosedPeerIsRemovedAfterThreeFailedReads) {
  auto r = connect_remote();
  ASSERT_GE(r->id, 0);
  const size_t before = err_.text().size();
  os::socket_close(r->request);
  os::socket_close(r->notification);
  r->request = r->notification = -1;
  EXPECT_TRUE(test::eventually([&] { return get_client(r->id) == nullptr; }));
  const std::string pair = core_line(195, "Methode incorrect") +
                           core_line(42, "Erreur lors de la reception d'une requete du client");
  EXPECT_EQ(err_.text().substr(before), pair + pair + pair);
  EXPECT_GE(connect_remote()->id, 0);  // others are served on
}

TEST_F(Requests, ConnectionsArePairedByOrderOfAcceptance) {
  json_encoder e;
  ini_encoder(&e);
  auto notified = [&](const remote& pair_owner, int32_t id) {
    return notify_client(get_client(id).get(), "POST", std::to_string(id).c_str(), &e) == 1 &&
           test::read_line(pair_owner.notification) == "POST " + std::to_string(id) + "\n";
  };

  // Notification connection first: still one client.
  remote late;
  late.notification = test::tcp_connect(request_port + 1);
  late.request = test::tcp_connect(request_port);
  late.id = late.ask_id();
  ASSERT_GE(late.id, 0);
  EXPECT_TRUE(notified(late, late.id));

  // Requests connected a then b, notifications b then a: crosswise.
  remote a, b;
  a.request = test::tcp_connect(request_port);
  b.request = test::tcp_connect(request_port);
  b.notification = test::tcp_connect(request_port + 1);
  a.notification = test::tcp_connect(request_port + 1);
  a.id = a.ask_id();
  b.id = b.ask_id();
  ASSERT_GE(a.id, 0);
  ASSERT_EQ(b.id, a.id + 1);
  EXPECT_TRUE(notified(b, a.id));
  EXPECT_TRUE(notified(a, b.id));
  clean_json_encoder(&e);
}

// Takes every free descriptor of the process but `spare` while it lives.
struct descriptor_famine {
  int64_t saved = test::descriptor_limit();
  std::vector<int> held;
  explicit descriptor_famine(size_t spare) {
    test::set_descriptor_limit(std::min<int64_t>(saved, 256));
    for (int fd; held.size() < 256 && (fd = os::file_duplicate(os::STANDARD_INPUT)) >= 0;)
      held.push_back(fd);
    for (; spare > 0 && !held.empty(); --spare) {
      os::file_close(held.back());
      held.pop_back();
    }
  }
  ~descriptor_famine() {
    for (int fd : held)
      os::file_close(fd);
    test::set_descriptor_limit(saved);
  }
};

// Starts its acceptor itself, so that no other thread takes a descriptor.
class Famine : public Requests {
 protected:
  void SetUp() override {}
};

// With no descriptor free every accept of a waiting connection fails at
// once: the acceptor pauses between the failures rather than spinning and
// flooding the log, and serves again once descriptors are free.
TEST_F(Famine, AcceptPausesAndRecovers) {
  if (test::descriptor_limit() < 0) GTEST_SKIP() << "no descriptor limit to lower here";
  remote r;
  r.request = os::socket_open(os::socket_type::stream);
  r.notification = os::socket_open(os::socket_type::stream);
  test::bound_in_time(r.request);
  test::bound_in_time(r.notification);
  const size_t before = err_.text().size();
  // A local: the sanitizer's check of a member access may need a descriptor.
  uint16_t port = 0;
  {
    // For the listeners, the acceptor's waking and the event loops', then none.
    descriptor_famine famine(3 + 2 * test::io_threads_of_run());
    ASSERT_EQ(launch_tcp_server(0), 1);
    port = static_cast<uint16_t>(bound_request_port());
    ASSERT_LT(os::file_duplicate(os::STANDARD_INPUT), 0);
    ASSERT_TRUE(test::connect_loopback(r.request, port));
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
  }
  const size_t failures = test::occurrences(err_.text().substr(before), "ligne 99, ");
  EXPECT_GE(failures, 1u);
  EXPECT_LE(failures, 10u);
  ASSERT_TRUE(test::connect_loopback(r.notification, port + 1));
  EXPECT_GE(r.ask_id(), 0);
}

// A descriptor for the request connection but none for the notification
// connection: the acceptor's spare descriptor refuses the notification
// connection at once, and the request connection waiting for it goes too, so
// the client sees both end. Once descriptors are back, its next attempt pairs
// with its own notification connection.
TEST_F(Famine, FailedNotificationAcceptRefusesTheWholeClient) {
  if (test::descriptor_limit() < 0) GTEST_SKIP() << "no descriptor limit to lower here";
  remote lone;
  lone.request = os::socket_open(os::socket_type::stream);
  lone.notification = os::socket_open(os::socket_type::stream);
  test::bound_in_time(lone.request);
  test::bound_in_time(lone.notification);
  const size_t before = err_.text().size();
  // A local: the sanitizer's check of a member access may need a descriptor.
  uint16_t port = 0;
  {
    // The listeners, the wake and spare descriptors, one connection, and each
    // event loop's epoll and wake descriptors.
    descriptor_famine famine(5 + 2 * test::io_threads_of_run());
    ASSERT_EQ(launch_tcp_server(0), 1);
    port = static_cast<uint16_t>(bound_request_port());
    ASSERT_TRUE(test::connect_loopback(lone.request, port));
    ASSERT_TRUE(test::connect_loopback(lone.notification, port + 1));
    EXPECT_TRUE(test::sees_end(lone.notification));
    EXPECT_TRUE(test::sees_end(lone.request));
    // The refusal's line may follow the ends the peer sees.
    EXPECT_TRUE(test::eventually(
        [&] { return err_.text().find("ligne 103, ", before) != std::string::npos; }));
  }
  const std::string text = err_.text().substr(before);
  EXPECT_EQ(text.find("Erreur dans le fichier server_tcp ligne 52, "), 0u) << text;
  EXPECT_NE(
      text.find(core_line(99,
                          "Impossible d'etablir la connexion TCP : Erreur lors l'acceptation d'une "
                          "connexion TCP") +
                core_line(103, "Plus de descripteurs disponibles, connexion refusée")),
      std::string::npos)
      << text;
  remote again;
  again.request = test::tcp_connect(port);
  again.notification = test::tcp_connect(static_cast<uint16_t>(port + 1));
  again.id = again.ask_id();
  ASSERT_GE(again.id, 0);
  json_encoder e;
  ini_encoder(&e);
  EXPECT_EQ(notify_client(get_client(again.id).get(), "POST", "own", &e), 1);
  EXPECT_EQ(test::read_line(again.notification), "POST own\n");
  clean_json_encoder(&e);
}

TEST_F(Requests, TakenNotificationPortIsReportedAfterTheEndpointsOwnLine) {
  // A pair that was free a moment ago: this test's acceptor's, stopped.
  stop_server();
  ASSERT_EQ(launch_tcp_server(0), 1);
  const int32_t below = bound_request_port();
  stop_server();
  socket_server* holder = server_create_tcp();
  ASSERT_EQ(holder->bind_op(holder, below + 1), 1);
  const size_t before = err_.text().size();
  EXPECT_EQ(launch_tcp_server(below), 0);
  const std::string text = err_.text().substr(before);
  EXPECT_EQ(text.find("Erreur dans le fichier server_tcp ligne 31, "), 0u) << text;
  EXPECT_TRUE(text.ends_with(
      core_line(160, "Impossible de bind les serveurs TCP : Erreur lors du bind de la socket")))
      << text;
  // What the failed launch had bound is released: the port can be bound again.
  socket_server* again = server_create_tcp();
  // A failed bind releases the record itself.
  if (again->bind_op(again, below) == 1) {
    server_close(again);
  } else {
    ADD_FAILURE() << "port " << below << " still bound";
  }
  server_close(holder);
}

}  // namespace
}  // namespace qm
