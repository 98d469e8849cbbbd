// The server as an object: several in one process, closures, error replies,
// the failure limit, the game's record per client, addresses, ports. Every
// server binds ports from 0.

#include "server/server.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "tests/capture.hpp"
#include "tests/run_mode.hpp"
#include "tests/server_support.hpp"

namespace qm {
namespace {

using test::eventually;
using test::has_data;
using test::read_line;
using test::sees_end;
using test::send_text;

// Free ports, and the clients served in the mode of the run.
server_options free_ports() {
  server_options o;
  o.discovery_port = 0;
  o.request_port = 0;
  o.io_threads = test::io_threads_of_run();
  return o;
}

// A TCP connection to port from the loopback address from (127.0.0.1 by
// default), its reads and writes bounded in time, or -1.
int connect_from(uint16_t port, const char* from = "127.0.0.1") {
  return test::tcp_connect_from(test::address_of(from), port);
}

// One client of srv: both connections, paired, and the id that "GET whoami"
// reports (the tests' servers all file it).
struct player : test::remote {
  explicit player(const server& srv, const char* from = "127.0.0.1") {
    const auto port = static_cast<uint16_t>(srv.request_port());
    request = connect_from(port, from);
    notification = connect_from(static_cast<uint16_t>(port + 1), from);
    id = ask_id();
  }
};

// Files "GET whoami", which replies {"id": "<id>"}.
void file_whoami(server& srv) {
  srv.on("GET", "whoami", [](request& r) {
    json_encoder e;
    add_string(&e, "id", std::to_string(r.client()).c_str());
    return r.reply(e);
  });
}

json_encoder object_of(const char* key, const char* text) {
  json_encoder e;
  add_string(&e, key, text);
  return e;
}

TEST(Server, TwoServersInOneProcessEachWithItsOwnClosuresAndIds) {
  struct world {
    std::string name;
    std::atomic<int> served{0};
  };
  world worlds[2] = {{"north"}, {"south"}};
  std::unique_ptr<server> servers[2];
  for (int i = 0; i < 2; ++i) {
    servers[i] = std::make_unique<server>(free_ports());
    world& w = worlds[i];
    file_whoami(*servers[i]);
    servers[i]->on("POST", "hello", [&w](request& r) {
      ++w.served;
      const std::string who = get_value(r.body(), "who").value_or("?");
      return r.reply(object_of("text", (who + " in " + w.name).c_str()));
    });
    ASSERT_TRUE(servers[i]->start());
  }
  EXPECT_NE(servers[0]->request_port(), servers[1]->request_port());
  EXPECT_NE(servers[0]->discovery_port(), servers[1]->discovery_port());

  player north(*servers[0]);
  player south(*servers[1]);
  EXPECT_EQ(north.id, 0);
  EXPECT_EQ(south.id, 0);  // each server has ids of its own
  ASSERT_TRUE(send_text(north.request, "POST hello\n{\"who\": \"ann\"}\n"));
  ASSERT_TRUE(send_text(south.request, "POST hello\n{\"who\": \"bob\"}\n"));
  EXPECT_EQ(read_line(north.request), "{\"text\": \"ann in north\"}\n");
  EXPECT_EQ(read_line(south.request), "{\"text\": \"bob in south\"}\n");
  EXPECT_EQ(worlds[0].served, 1);
  EXPECT_EQ(worlds[1].served, 1);

  // Notifications reach the clients of their own server only.
  EXPECT_EQ(servers[1]->notify_all("POST", "tick", object_of("n", "1")), 1);
  EXPECT_EQ(read_line(south.notification), "POST tick\n");
  EXPECT_EQ(read_line(south.notification), "{\"n\": \"1\"}\n");
  EXPECT_FALSE(has_data(north.notification, 100));
  EXPECT_EQ(servers[0]->notify(north.id, "GET", "ping", object_of("a", "b")), 1);
  EXPECT_EQ(read_line(north.notification), "GET ping\n");
  EXPECT_EQ(read_line(north.notification), "{\"a\": \"b\"}\n");
  EXPECT_EQ(servers[0]->send(north.id, object_of("pushed", "yes")), 1);
  EXPECT_EQ(read_line(north.request), "{\"pushed\": \"yes\"}\n");
  EXPECT_EQ(servers[0]->send(7, object_of("to", "nobody")), 0);
  EXPECT_EQ(servers[0]->notify(7, "GET", "ping", object_of("to", "nobody")), 0);
}

// A handler that defers its reply to a thread of the game's: the client's
// next request waits for it, others are served meanwhile, and a deferred
// reply let go unsent lets the next request go with no reply.
TEST(Server, DeferredRepliesKeepTheirOrderAndHoldOnlyTheirClient) {
  server srv(free_ports());
  file_whoami(srv);
  std::mutex lock;
  std::vector<deferred_reply> deferred;
  srv.on("GET", "later", [&](request& r) {
    std::lock_guard hold(lock);
    deferred.push_back(r.defer());
    return 1;
  });
  ASSERT_TRUE(srv.start());
  player held(srv);
  player other(srv);
  player third(srv);  // with two loops, on the held client's
  ASSERT_EQ(third.id, 2);
  const auto count = [&] {
    std::lock_guard hold(lock);
    return deferred.size();
  };
  ASSERT_TRUE(send_text(held.request, "GET later\nGET whoami\n"));
  ASSERT_TRUE(test::eventually([&] { return count() == 1; }));
  EXPECT_FALSE(has_data(held.request, 100));
  EXPECT_EQ(other.ask_id(), 1);
  EXPECT_EQ(third.ask_id(), 2);
  std::thread game([&] {
    std::lock_guard hold(lock);
    EXPECT_EQ(deferred[0].client(), 0);
    EXPECT_EQ(deferred[0].reply(object_of("key", "later")), 1);
    EXPECT_EQ(deferred[0].reply(object_of("key", "twice")), 0);
  });
  game.join();
  EXPECT_EQ(read_line(held.request), "{\"key\": \"later\"}\n");
  EXPECT_EQ(read_line(held.request), "{\"id\": \"0\"}\n");

  // Let go unsent: no reply, and the next request is served.
  ASSERT_TRUE(send_text(held.request, "GET later\nGET whoami\n"));
  ASSERT_TRUE(test::eventually([&] { return count() == 2; }));
  EXPECT_FALSE(has_data(held.request, 100));
  {
    std::lock_guard hold(lock);
    deferred_reply gone = std::move(deferred[1]);
  }
  EXPECT_EQ(read_line(held.request), "{\"id\": \"0\"}\n");
}

// A server whose every failed request gets its reply, and that never
// removes a client for failures.
class ErrorReplies : public ::testing::Test {
 protected:
  void SetUp() override {
    server_options o = free_ports();
    o.error_replies = true;
    o.failure_limit = 0;
    o.quiet_time_ms = 50;
    srv = std::make_unique<server>(o);
    file_whoami(*srv);
    srv->on("POST", "echo", [](request& r) {
      return r.reply(object_of("key", get_value(r.body(), "key").value_or("").c_str()));
    });
    srv->on("GET", "broken", [](request&) { return -1; });
    srv->on("GET", "refused", [](request& r) { return r.fail(403, "interdit"); });
    srv->on("GET", "apart", [](request& r) {
      // Refused without counting: a reply of its own, and success.
      json_encoder e;
      add_integer(&e, "code", 409);
      r.reply(e);
      return 1;
    });
    ASSERT_TRUE(srv->start());
  }

  std::unique_ptr<server> srv;
};

TEST_F(ErrorReplies, EachFailureGetsOneReplyAndTheClientStaysInStep) {
  const struct {
    std::string request;
    std::string reply;
  } cases[] = {
      {"XYZ a\n", R"({"code": 404, "etat": "Methode incorrect"})"},
      {"GET \n", R"({"code": 404, "etat": "Aucune ressource demandée"})"},
      {"GET nothing\n", R"({"code": 404, "etat": "Impossible d'executer le callback"})"},
      {"POST nothing\n{}\n", R"({"code": 404, "etat": "Impossible d'executer le callback"})"},
      // Held for the quiet time, then taken with no body line.
      {"POST echo", R"({"code": 400, "etat": "Absence de parametre en POST"})"},
      {"POST echo\n{\"key", R"({"code": 400, "etat": "Impossible de parser le JSON"})"},
      {"POST echo\n{\"key\": \"" + std::string(70000, 'k') + "\"}\n",
       R"({"code": 400, "etat": "Impossible de parser le JSON"})"},
      {"GET broken\n", R"({"code": 500, "etat": "Impossible d'executer le callback"})"},
      {"GET refused\n", R"({"code": 403, "etat": "interdit"})"},
      {"GET apart\n", R"({"code": 409})"},
      // Filed after the start: changes nothing.
      {"GET late\n", R"({"code": 404, "etat": "Impossible d'executer le callback"})"},
  };
  srv->on("GET", "late", [](request& r) { return r.fail(200, "trop tard"); });
  player p(*srv);
  ASSERT_EQ(p.id, 0);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.request.substr(0, 40));
    ASSERT_TRUE(send_text(p.request, c.request));
    EXPECT_EQ(read_line(p.request), c.reply + "\n");
    // Nothing more for it: the next request's reply is the next line.
    ASSERT_TRUE(send_text(p.request, "POST echo\n{\"key\": \"next\"}\n"));
    EXPECT_EQ(read_line(p.request), "{\"key\": \"next\"}\n");
  }
}

TEST_F(ErrorReplies, TheEndOfTheConnectionGetsNoneAndRemovesTheClient) {
  std::atomic<int> left{0};
  // Events are filed before the start: a second server, the same options.
  server_options o = free_ports();
  o.error_replies = true;
  o.failure_limit = 0;
  server other(o);
  file_whoami(other);
  other.on_leave([&left](int32_t) { ++left; });
  ASSERT_TRUE(other.start());
  {
    player p(other);
    ASSERT_EQ(p.id, 0);
    test::shutdown_writing(p.request);
    EXPECT_TRUE(sees_end(p.request));  // no reply line before the end
  }
  EXPECT_TRUE(eventually([&left] { return left == 1; }));
}

TEST(Server, ErrorRepliesAreOffByDefault) {
  server srv(free_ports());
  file_whoami(srv);
  ASSERT_TRUE(srv.start());
  player p(srv);
  ASSERT_TRUE(send_text(p.request, "GET nothing\n"));
  EXPECT_FALSE(has_data(p.request, 200));
  EXPECT_EQ(p.ask_id(), 0);
}

TEST(Server, FailureLimitRemovesAfterThatManyFailuresInARowAndZeroNever) {
  const struct {
    int32_t limit;
    int failures;
    bool removed;
  } cases[] = {{1, 1, true}, {2, 1, false}, {2, 2, true}, {3, 2, false}, {0, 12, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE("limit " + std::to_string(c.limit) + ", failures " + std::to_string(c.failures));
    server_options o = free_ports();
    o.failure_limit = c.limit;
    server srv(o);
    file_whoami(srv);
    std::atomic<int> left{0};
    srv.on_leave([&left](int32_t) { ++left; });
    ASSERT_TRUE(srv.start());
    player p(srv);
    ASSERT_EQ(p.id, 0);
    test::Capture err;
    for (int i = 0; i < c.failures; ++i)
      ASSERT_TRUE(send_text(p.request, "GET nothing\n"));
    if (c.removed) {
      EXPECT_TRUE(sees_end(p.request));
      EXPECT_TRUE(eventually([&left] { return left == 1; }));
    } else {
      EXPECT_EQ(p.ask_id(), 0);
      EXPECT_EQ(left, 0);
    }
    EXPECT_TRUE(eventually([&err, &c] {
      return test::occurrences(err.text(), test::core_line(42,
                                                           "Erreur lors de la reception d'une "
                                                           "requete du client")) ==
             static_cast<size_t>(c.failures);
    }));
  }
}

TEST(Server, PairWaitClosesALoneHalfOnceOver) {
  server_options o = free_ports();
  o.pair_wait_ms = 100;
  server srv(o);
  ASSERT_TRUE(srv.start());
  const int lone = connect_from(static_cast<uint16_t>(srv.request_port()));
  ASSERT_GE(lone, 0);
  EXPECT_TRUE(sees_end(lone));  // within 2 s; the default wait is 10 s
  os::socket_close(lone);
}

// The per-peer limits of the options are the server's: a cap of 2 refuses a
// third client from one address and serves another address; a time limit of
// 300 ms fails a request still incomplete then, one byte every 100 ms (so
// never quiet).
TEST(Server, PerPeerLimitsAreTheServersOwn) {
  server_options o = free_ports();
  o.clients_per_address = 2;
  o.request_time_limit_ms = 300;
  server srv(o);
  file_whoami(srv);
  srv.on("POST", "echo", [](request& r) { return r.reply(object_of("key", "served")); });
  ASSERT_TRUE(srv.start());
  test::Capture err;
  const player first(srv), second(srv);
  EXPECT_GE(first.id, 0);
  EXPECT_GE(second.id, 0);
  const player third(srv);
  EXPECT_EQ(third.id, -1) << "a third from one address";
  EXPECT_GE(player(srv, "127.0.0.2").id, 0) << "another address";

  ASSERT_TRUE(send_text(first.request, "POST echo\n{\"key\": \""));
  for (int i = 0; i < 20 && err.text().find("ligne 222") == std::string::npos; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    ASSERT_TRUE(send_text(first.request, "x"));
  }
  const std::string text = err.text();
  EXPECT_NE(
      text.find(test::core_line(102, "Trop de clients pour cette adresse, connexion refusée")),
      std::string::npos)
      << text;
  EXPECT_NE(text.find(test::core_line(222, "Requete trop lente, abandonnée")), std::string::npos)
      << text;
  EXPECT_FALSE(has_data(first.request, 0)) << "no reply for the failed request";
}

// The queue limit of the options is the server's: against a peer that reads
// nothing, a server with a 1000-byte limit gives up at the first message the
// socket cannot take whole, one with the default 1 MiB about ten 100 KB
// messages later.
TEST(Server, SendQueueLimitIsTheServersOwn) {
  const json_encoder big = object_of("fill", std::string(100000, 'x').c_str());
  int taken[2] = {};
  const size_t limits[2] = {1000, server_options{}.send_queue_limit};
  for (int i = 0; i < 2; ++i) {
    server_options o = free_ports();
    o.send_queue_limit = limits[i];
    server srv(o);
    file_whoami(srv);
    ASSERT_TRUE(srv.start());
    player p(srv);
    ASSERT_EQ(p.id, 0);
    while (taken[i] < 400 && srv.notify(p.id, "POST", "fill", big) == 1)
      ++taken[i];
    EXPECT_LT(taken[i], 400);
  }
  EXPECT_GE(taken[1], taken[0] + 5) << taken[0] << " then " << taken[1];
}

TEST(Server, DataSlotHoldsTheGamesRecordUntilTheClientGoes) {
  struct profile {
    std::string name;
    int score = 0;
  };
  server srv(free_ports());
  file_whoami(srv);
  std::mutex lock;
  std::vector<std::string> farewells;
  std::weak_ptr<profile> kept;
  srv.on_join([&srv, &lock, &kept](int32_t id) {
    auto record = std::make_shared<profile>();
    record->name = "player" + std::to_string(id);
    std::lock_guard hold(lock);
    if (id == 0) kept = record;
    srv.set_data(id, record);
  });
  srv.on("GET", "score", [&srv](request& r) {
    const std::shared_ptr<profile> me = srv.data<profile>(r.client());
    if (me == nullptr) return -1;
    ++me->score;
    return r.reply(object_of(me->name.c_str(), std::to_string(me->score).c_str()));
  });
  srv.on_leave([&srv, &lock, &farewells](int32_t id) {
    const std::shared_ptr<profile> me = srv.data<profile>(id);
    std::lock_guard hold(lock);
    farewells.push_back(me ? me->name + " " + std::to_string(me->score) : "none");
  });
  ASSERT_TRUE(srv.start());
  {
    player a(srv);
    player b(srv);
    ASSERT_EQ(a.id, 0);
    ASSERT_EQ(b.id, 1);
    for (const char* expected : {"{\"player0\": \"1\"}\n", "{\"player0\": \"2\"}\n"}) {
      ASSERT_TRUE(send_text(a.request, "GET score\n"));
      EXPECT_EQ(read_line(a.request), expected);
    }
    ASSERT_TRUE(send_text(b.request, "GET score\n"));
    EXPECT_EQ(read_line(b.request), "{\"player1\": \"1\"}\n");
    // Another type, another client, no client: none.
    EXPECT_EQ(srv.data<int>(0), nullptr);
    EXPECT_EQ(srv.data<profile>(5), nullptr);
    EXPECT_EQ(srv.set_data(5, std::make_shared<int>(1)), 0);
    EXPECT_EQ(srv.data<profile>(1)->name, "player1");
    os::socket_close(b.request);
    b.request = -1;
    ASSERT_TRUE(eventually([&lock, &farewells] {
      std::lock_guard hold(lock);
      return farewells.size() == 1;
    }));
    EXPECT_EQ(srv.data<profile>(1), nullptr);  // gone with its client
  }
  ASSERT_TRUE(eventually([&lock, &farewells] {
    std::lock_guard hold(lock);
    return farewells.size() == 2;
  }));
  EXPECT_EQ(farewells[0], "player1 1");
  EXPECT_EQ(farewells[1], "player0 2");
  // Released once the client's record went.
  EXPECT_TRUE(eventually([&kept] { return kept.expired(); }));
}

TEST(Server, AddressIsThePeersOwn) {
  server srv(free_ports());
  file_whoami(srv);
  std::mutex lock;
  std::string seen;
  srv.on("GET", "where", [&lock, &seen](request& r) {
    {
      std::lock_guard hold(lock);
      seen = r.address() + " " + std::string(r.method()) + " " + std::string(r.resource());
    }
    return r.reply(object_of("at", r.address().c_str()));
  });
  ASSERT_TRUE(srv.start());
  player p(srv, "127.0.0.2");
  ASSERT_EQ(p.id, 0);
  ASSERT_TRUE(send_text(p.request, "GET where\n"));
  EXPECT_EQ(read_line(p.request), "{\"at\": \"127.0.0.2\"}\n");
  {
    std::lock_guard hold(lock);
    EXPECT_EQ(seen, "127.0.0.2 GET where");
  }
  EXPECT_EQ(srv.address(0), "127.0.0.2");
  EXPECT_EQ(srv.address(1), std::nullopt);
}

// A port bound by a socket of the test's own, released with it.
struct taken_port {
  int fd = -1;
  int32_t port = 0;
  explicit taken_port(os::socket_type type, int32_t at = 0) {
    fd = os::socket_open(type);
    const bool stream = type == os::socket_type::stream;
    // Past the connections in TIME_WAIT that a server just closed; a listener
    // keeps the port from every other listener all the same.
    if (stream) os::socket_reuse_address(fd);
    os::ipv4 a{os::ANY_ADDRESS, static_cast<uint16_t>(at)};
    if (os::socket_bind(fd, a) != 0 || (stream && os::socket_listen(fd, 4) != 0) ||
        os::socket_local(fd, &a) != 0) {
      os::socket_close(fd);
      fd = -1;
      return;
    }
    port = a.port;
  }
  taken_port(const taken_port&) = delete;
  taken_port& operator=(const taken_port&) = delete;
  ~taken_port() {
    if (fd >= 0) os::socket_close(fd);
  }
};

TEST(Server, StartIsFalseOnATakenPortWithTheLogsReason) {
  const taken_port udp(os::socket_type::datagram);
  const taken_port tcp(os::socket_type::stream);
  ASSERT_GE(udp.fd, 0);
  ASSERT_GE(tcp.fd, 0);
  const struct {
    const char* what;
    int32_t discovery;
    int32_t request;
    std::string line;
  } cases[] = {
      {"discovery", udp.port, 0, test::core_line(136, "Impossible de bind le serveur UDP")},
      {"requests", 0, tcp.port, test::core_line(160, "Impossible de bind les serveurs TCP")},
      {"notifications", 0, tcp.port - 1,
       test::core_line(160, "Impossible de bind les serveurs TCP")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    server_options o;
    o.discovery_port = c.discovery;
    o.request_port = c.request;
    server srv(o);
    test::Capture err;
    EXPECT_FALSE(srv.start());
    EXPECT_NE(err.text().find(c.line.substr(0, c.line.size() - 1)), std::string::npos);
    EXPECT_EQ(srv.request_port(), 0);
    EXPECT_EQ(srv.discovery_port(), 0);
  }
}

TEST(Server, StopAndTheDestructorFreeThePorts) {
  int32_t ports[3];
  auto srv = std::make_unique<server>(free_ports());
  file_whoami(*srv);
  ASSERT_TRUE(srv->start());
  EXPECT_FALSE(srv->start());  // runs already
  ports[0] = srv->discovery_port();
  ports[1] = srv->request_port();
  ports[2] = ports[1] + 1;
  player p(*srv);
  ASSERT_EQ(p.id, 0);
  srv->stop();
  EXPECT_TRUE(sees_end(p.request));
  EXPECT_EQ(srv->request_port(), 0);
  // Again on the same ports, with ids from 0.
  server_options same;
  same.discovery_port = ports[0];
  same.request_port = ports[1];
  srv = std::make_unique<server>(same);
  file_whoami(*srv);
  ASSERT_TRUE(srv->start());
  player q(*srv);
  EXPECT_EQ(q.id, 0);
  srv.reset();
  EXPECT_TRUE(sees_end(q.request));
  const taken_port udp(os::socket_type::datagram, ports[0]);
  const taken_port requests(os::socket_type::stream, ports[1]);
  const taken_port notifications(os::socket_type::stream, ports[2]);
  EXPECT_GE(udp.fd, 0);
  EXPECT_GE(requests.fd, 0);
  EXPECT_GE(notifications.fd, 0);
}

}  // namespace
}  // namespace qm
