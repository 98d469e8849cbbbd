// The client library against the server core run in process, and against
// plain listeners where the server's side must be held still. Ports from 0.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "json/json_encoder.hpp"
#include "json/json_parser.hpp"
#include "remote/connection.hpp"
#include "remote/discovery.hpp"
#include "server/client.hpp"
#include "server/quillmarigold_server.hpp"
#include "tests/run_mode.hpp"
#include "tests/server_support.hpp"

namespace qm {
namespace {

using namespace std::chrono_literals;

// Long enough never to end a test that passes; a wait that should end early
// and did not shows as status 0 instead of -1.
constexpr int32_t LONG_MS = 20000;

// Answers the client with an object of one string member. The text comes out as {"key": "abc"},
// with a space after the colon, and the tests compare replies with that exact form.
void reply_with(int32_t client_id, const char* key, const std::string& text) {
  json_encoder e;
  add_string(&e, key, text.c_str());
  send_client(client_id, &e);
}

int32_t echo(int32_t client_id, json_parser* body) {
  reply_with(client_id, "key", get_value(body, "key").value_or("<none>"));
  return 1;
}

void reply_id(int32_t client_id) {
  json_encoder e;
  add_integer(&e, "id", client_id);
  send_client(client_id, &e);
}

int32_t whoami(int32_t client_id, json_parser*) {
  reply_id(client_id);
  return 1;
}

// A reply as other serializers write one: compact, with null and nested arrays.
int32_t compact(int32_t client_id, json_parser*) {
  json_encoder e;
  add_value(&e, R"("a":1,"none":null,"grid":[[1],[2]],"s":"Zo\u00eb")");
  send_client(client_id, &e);
  return 1;
}

// Two replies to one request: the client's request takes the first, and the second arrives with no
// request waiting for it.
int32_t twice(int32_t client_id, json_parser*) {
  reply_with(client_id, "n", "1");
  reply_with(client_id, "n", "2");
  return 1;
}

int32_t late(int32_t client_id, json_parser*) {
  // Must stay well above the 50 ms that the test gives this request, so that the reply comes some
  // 250 ms after the client has stopped waiting.
  std::this_thread::sleep_for(300ms);
  reply_with(client_id, "n", "late");
  return 1;
}

// Notifies its own client, then replies.
int32_t notify_me(int32_t client_id, json_parser*) {
  json_encoder e;
  add_string(&e, "etat", "ok");
  add_integer(&e, "value", 42);
  notify_client(get_client(client_id).get(), "POST", "test", &e);
  reply_id(client_id);
  return 1;
}

// The handlers are added once for the suite, while the discovery and request servers are launched
// before each test. A failed launch in SetUp ends the test before its body runs.
class Remote : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    ini_server();
    add_handler("POST", "echo", echo);
    add_handler("GET", "whoami", whoami);
    add_handler("GET", "twice", twice);
    add_handler("GET", "late", late);
    add_handler("GET", "notify", notify_me);
    add_handler("GET", "compact", compact);
  }
  // Discovery on discovery_port_, requests on port_ and notifications on
  // port_ + 1, all from 0.
  void SetUp() override {
    ASSERT_EQ(launch_udp_server(0), 1);
    ASSERT_EQ(launch_tcp_server(0), 1);
    // The servers were launched on port 0, so the ports the system chose have to be read back
    // before a client can be pointed at them.
    discovery_port_ = static_cast<uint16_t>(bound_discovery_port());
    port_ = static_cast<uint16_t>(bound_request_port());
  }
  // Passes the request port alone; the client finds the notification port itself, one above.
  // Without a callback, notifications wait in the connection's queue for next_notification.
  std::unique_ptr<remote::connection> open(remote::notification_callback callback = nullptr) {
    return remote::connection::open("127.0.0.1", port_, 2000, std::move(callback));
  }
  // The server's id for c, which its request also shows to be paired.
  static int32_t id_of(remote::connection& c) {
    // With no reply, or one whose body was not parsed, the result is -1, which the callers refuse
    // with ASSERT_GE(id, 0) before they rely on the id.
    const remote::reply r = c.request("GET", "whoami", "", LONG_MS);
    return r.body ? get_integer(r.body.get(), "id") : -1;
  }
  uint16_t discovery_port_ = 0;
  uint16_t port_ = 0;
};

TEST_F(Remote, DiscoveryListsEachAnsweringAddressOnce) {
  // The first case names one address three times, twice as a number and once as localhost, and
  // must be listed once. The vectors are compared whole, so the order of the hosts counts too.
  struct {
    std::vector<std::string> hosts;
    std::vector<std::string> found;
    bool from_asked_address;
  } cases[] = {
      {{"127.0.0.1", "127.0.0.1", "localhost"}, {"127.0.0.1"}, false},
      // The answer leaves from the address that was asked, not the one the
      // routing would pick for the way back.
      {{"127.0.0.2"}, {"127.0.0.2"}, true},
      {{"127.0.0.2", "127.0.0.1"}, {"127.0.0.2", "127.0.0.1"}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.hosts.front());
    // Wine sends a datagram from the routing's choice whatever source it names.
    if (c.from_asked_address && test::under_wine()) continue;
    EXPECT_EQ(remote::discover(c.hosts, 300, discovery_port_), c.found);
  }
  // A port with no discovery service: a socket that never answers holds it.
  const int silent = test::udp_peer();
  // Bound but never read: the question reaches a port that exists, no answer comes, and discover
  // must return an empty list once its 100 ms are over.
  ASSERT_EQ(os::socket_bind(silent, os::ipv4{os::loopback_address(), 0}), 0);
  EXPECT_EQ(remote::discover({"127.0.0.1"}, 100, test::local_port(silent)),
            std::vector<std::string>{});
  os::socket_close(silent);
}

TEST_F(Remote, RequestsGetTheirRepliesParsedAndAsText) {
  auto c = open();
  ASSERT_NE(c, nullptr);
  EXPECT_TRUE(c->is_open());
  EXPECT_EQ(c->local_address(), "127.0.0.1");

  remote::reply r = c->request("POST", "echo", "{\"key\": \"abc\"}", LONG_MS);
  EXPECT_EQ(r.status, 1);
  // The request was written just as the encoder writes it, so the echoed text equals what was
  // sent, byte for byte.
  EXPECT_EQ(r.text, "{\"key\": \"abc\"}");
  ASSERT_NE(r.body, nullptr);
  EXPECT_EQ(get_value(r.body.get(), "key"), "abc");

  json_encoder body;
  add_string(&body, "key", "from an encoder");
  r = c->request("POST", "echo", body, LONG_MS);
  EXPECT_EQ(r.text, "{\"key\": \"from an encoder\"}");

  // One write the server reads whole, or nothing sent at all.
  EXPECT_EQ(c->request("POST", "echo", std::string(remote::MAX_REQUEST, ' '), LONG_MS).status, -1);
  // The oversized request before this one was refused without a byte sent, so the same connection
  // must still serve an ordinary request and give it the right reply.
  EXPECT_EQ(c->request("POST", "echo", "{\"key\": \"still\"}", LONG_MS).text,
            "{\"key\": \"still\"}");
}

TEST_F(Remote, RepliesInCompactTextAndWithNullAreParsed) {
  auto c = open();
  ASSERT_NE(c, nullptr);
  const remote::reply r = c->request("GET", "compact", "", LONG_MS);
  // The text stays as it came over the wire, escape included; only the parsed body below has the
  // escape decoded.
  EXPECT_EQ(r.text, R"({"a":1,"none":null,"grid":[[1],[2]],"s":"Zo\u00eb"})");
  ASSERT_NE(r.body, nullptr);
  EXPECT_EQ(get_integer(r.body.get(), "a"), 1);
  EXPECT_EQ(get_type(r.body.get(), "none"), JSON_NULL);
  EXPECT_EQ(get_array(r.body.get(), "grid"), "[[1],[2]]");
  EXPECT_EQ(get_value(r.body.get(), "s"), "Zo\xC3\xAB");
}

TEST_F(Remote, FailedRequestTimesOutAndTheConnectionStaysInStep) {
  auto c = open();
  ASSERT_NE(c, nullptr);
  // Neither name has a handler, the second because the carriage return is part of it. The server
  // answers nothing, so each request uses up its 200 ms and gives status 0, with no text and no
  // body.
  for (const char* resource : {"nothing/here", "echo\r"}) {
    SCOPED_TRACE(resource);
    const remote::reply r = c->request("GET", resource, "", 200);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.text, "");
    EXPECT_EQ(r.body, nullptr);
  }
  EXPECT_EQ(c->request("POST", "echo", "{\"key\": \"next\"}", LONG_MS).text, "{\"key\": \"next\"}");
  // An answer to one of the timed-out requests would have had no request waiting and would be
  // counted here.
  EXPECT_EQ(c->dropped_replies(), 0);
}

TEST_F(Remote, RepliesWithNoRequestWaitingAreDroppedAndCounted) {
  auto c = open();
  ASSERT_NE(c, nullptr);
  EXPECT_EQ(c->request("GET", "twice", "", LONG_MS).text, "{\"n\": \"1\"}");
  // The second reply may be read after request has returned with the first, so the count is waited
  // for and not checked at once.
  ASSERT_TRUE(test::eventually([&] { return c->dropped_replies() == 1; }));

  // The request gives up after 50 ms and the handler replies after 300 ms. That reply must raise
  // the count to 2 and must not be handed to the echo request that follows.
  EXPECT_EQ(c->request("GET", "late", "", 50).status, 0);
  ASSERT_TRUE(test::eventually([&] { return c->dropped_replies() == 2; }));
  EXPECT_EQ(c->request("POST", "echo", "{\"key\": \"mine\"}", LONG_MS).text, "{\"key\": \"mine\"}");
}

// Four threads send 50 requests each over one connection. Each key is unique, such as "2-17" for
// thread 2 and its request 17, so a reply given to the wrong thread shows as a different text.
TEST_F(Remote, ThreadsSharingAConnectionEachGetTheirOwnReplies) {
  auto c = open();
  ASSERT_NE(c, nullptr);
  std::atomic<int> wrong{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 50; ++i) {
        const std::string key = std::to_string(t) + "-" + std::to_string(i);
        const remote::reply r = c->request("POST", "echo", "{\"key\": \"" + key + "\"}", LONG_MS);
        if (r.text != "{\"key\": \"" + key + "\"}") ++wrong;
      }
    });
  }
  for (std::thread& t : threads)
    t.join();
  EXPECT_EQ(wrong.load(), 0);
  EXPECT_EQ(c->dropped_replies(), 0);
}

TEST_F(Remote, NotificationsReachTheCallbackAndTheEndIsReportedOnce) {
  // The callback runs on the connection's reader thread, so the list needs a lock. Both are
  // declared before the connection: if an assertion leaves the test early, the connection is
  // destroyed first, while they still exist.
  std::mutex m;
  std::vector<std::string> seen;
  auto c = open([&](const remote::notification& n) {
    std::lock_guard<std::mutex> lock(m);
    if (n.status == -1) {
      seen.push_back("end");
      return;
    }
    seen.push_back(n.method + "|" + n.resource + "|" + n.text + "|" +
                   std::to_string(n.body ? get_integer(n.body.get(), "value") : -1));
  });
  ASSERT_NE(c, nullptr);
  // Gets the id that remove_client needs below, and shows the connection paired before the first
  // notification is asked for.
  const int32_t id = id_of(*c);
  ASSERT_GE(id, 0);
  EXPECT_EQ(c->request("GET", "notify", "", LONG_MS).status, 1);
  EXPECT_EQ(c->request("GET", "notify", "", LONG_MS).status, 1);
  // With a callback, nothing waits in the queue.
  EXPECT_EQ(c->next_notification(50).status, 0);

  remove_client(id);
  // The callback learns of the end some time after remove_client, so the test waits for the entry,
  // taking the lock for each look.
  ASSERT_TRUE(test::eventually([&] {
    std::lock_guard<std::mutex> lock(m);
    return !seen.empty() && seen.back() == "end";
  }));
  EXPECT_FALSE(c->is_open());
  EXPECT_EQ(c->request("POST", "echo", "{\"key\": \"gone\"}", LONG_MS).status, -1);
  c.reset();  // joins the reader: no later report can come
  const std::string one = "POST|test|{\"etat\": \"ok\", \"value\": 42}|42";
  // Compared whole, without the lock, since the reader has been joined: two notifications in
  // order, then one "end". A second report of the end would make the list longer.
  EXPECT_EQ(seen, (std::vector<std::string>{one, one, "end"}));
}

TEST_F(Remote, NextNotificationWaitsAndSeesTheEnd) {
  auto c = open();
  ASSERT_NE(c, nullptr);
  EXPECT_EQ(c->next_notification(50).status, 0);
  EXPECT_EQ(c->request("GET", "notify", "", LONG_MS).status, 1);
  const remote::notification n = c->next_notification(LONG_MS);
  EXPECT_EQ(n.status, 1);
  EXPECT_EQ(n.method, "POST");
  EXPECT_EQ(n.resource, "test");
  EXPECT_EQ(n.text, "{\"etat\": \"ok\", \"value\": 42}");

  remove_client(id_of(*c));
  EXPECT_EQ(c->next_notification(LONG_MS).status, -1);
  // The end is lasting: once it has been seen, even a call that may not wait gives -1 and not the
  // 0 of an empty queue.
  EXPECT_EQ(c->next_notification(0).status, -1);
}

TEST_F(Remote, CloseFromAnotherThreadWakesEveryWaitingCall) {
  auto c = open();
  ASSERT_NE(c, nullptr);
  ASSERT_GE(id_of(*c), 0);
  // Both start at 2, which is none of the statuses -1, 0 and 1 that the tests look for, so the
  // values compared below can only come from the calls.
  std::atomic<int32_t> request_status{2}, notification_status{2};
  std::thread requester([&] {
    // No handler: the server never answers.
    request_status = c->request("GET", "nothing/here", "", LONG_MS).status;
  });
  std::thread listener([&] { notification_status = c->next_notification(LONG_MS).status; });
  // Gives both threads time to be blocked in their calls, so that close has something to wake. A
  // call left asleep would run its 20 seconds and store 0.
  std::this_thread::sleep_for(100ms);
  c->close();
  requester.join();
  listener.join();
  EXPECT_EQ(request_status.load(), -1);
  EXPECT_EQ(notification_status.load(), -1);
  EXPECT_FALSE(c->is_open());
  c->close();
  EXPECT_EQ(c->request("GET", "whoami", "", LONG_MS).status, -1);
}

// Plain listeners stand for a server that has not paired the connections yet.
TEST_F(Remote, UsableBeforeThePairingAndFromOneLocalAddress) {
  // Two listeners on a free pair of ports: the system picks the first.
  uint16_t port = 0;
  int listeners[2] = {-1, -1};
  // The port above the one the system picks may be taken, so up to 20 pairs are tried. The second
  // entry stays -1 until both listeners are bound and listening.
  for (int tries = 0; tries < 20 && listeners[1] < 0; ++tries) {
    for (int i = 0; i < 2; ++i) {
      listeners[i] = os::socket_open(os::socket_type::stream);
      const os::ipv4 a{os::loopback_address(), static_cast<uint16_t>(i == 0 ? 0 : port + 1)};
      if (os::socket_bind(listeners[i], a) != 0 || os::socket_listen(listeners[i], 4) != 0) {
        os::socket_close(listeners[i]);
        listeners[i] = -1;
        // When the second port fails, the first listener is given up too, since the next try
        // starts again with a new first port.
        if (i == 1) os::socket_close(listeners[0]);
        break;
      }
      if (i == 0) port = test::local_port(listeners[0]);
    }
  }
  ASSERT_GE(listeners[1], 0);
  // Succeeds though nothing has accepted yet: the system completes connections to a listening
  // socket and holds them in its backlog.
  auto c = remote::connection::open("127.0.0.1", port);
  ASSERT_NE(c, nullptr);
  std::thread server([&] {
    os::ipv4 from[2];
    const int request = os::socket_accept(listeners[0], &from[0]);
    test::bound_in_time(request);
    // "GET whoami\n" is 4 + 6 + 1 = 11 bytes. The request is read before the notification
    // connection is accepted, which shows that the client sends without waiting for that.
    const std::string text = test::read_count(request, 11);
    const int notification = os::socket_accept(listeners[1], &from[1]);
    const bool same = from[0].address == from[1].address;
    // A wrong request line or two different source addresses are answered with {}, so that either
    // fault makes the comparison of the reply's text fail in the main thread.
    test::send_text(request, text == "GET whoami\n" && same ? "{\"id\": 7}\n" : "{}\n");
    os::socket_close(notification);
    os::socket_close(request);
  });
  EXPECT_EQ(c->request("GET", "whoami", "", LONG_MS).text, "{\"id\": 7}");
  server.join();
  for (int fd : listeners)
    os::socket_close(fd);

  // Nobody listens there any more.
  EXPECT_EQ(remote::connection::open("127.0.0.1", port), nullptr);
}

}  // namespace
}  // namespace qm
