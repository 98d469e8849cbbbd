// The registry, replies and notifications on clients entered by the test
// itself (no acceptor, no client threads). Ports from 0.

#include <gtest/gtest.h>

#include <future>
#include <memory>
#include <string>
#include <thread>

#include "json/json_encoder.hpp"
#include "net/server_tcp.hpp"
#include "os/socket.hpp"
#include "server/client.hpp"
#include "server/quillmarigold_server.hpp"
#include "tests/capture.hpp"
#include "tests/platform.hpp"
#include "tests/server_support.hpp"

namespace qm {
namespace {

using test::Capture;
using test::core_line;

// One registered client, and the server's descriptors of its connections.
struct peer : test::client_ends {
  int server_request_fd = -1;
  int server_notification_fd = -1;
};

bool is_open(int fd) {
  return test::socket_number_taken(fd);
}

class Registry : public ::testing::Test {
 protected:
  void SetUp() override {
    clean_clientlist();
    request_listener = server_create_tcp();
    notification_listener = server_create_tcp();
    ASSERT_EQ(request_listener->bind_op(request_listener, 0), 1);
    ASSERT_EQ(notification_listener->bind_op(notification_listener, 0), 1);
    request_port = test::local_port(request_listener->fd);
    notification_port = test::local_port(notification_listener->fd);
  }
  void TearDown() override {
    clean_clientlist();
    if (request_listener != nullptr) server_close(request_listener);
    if (notification_listener != nullptr) server_close(notification_listener);
  }

  // Connects both ends and enters them as the acceptor does. A buffer size
  // above 0 fixes the peer's receive buffer of the notification connection.
  static std::unique_ptr<peer> connect_client(int notification_buffer = 0) {
    auto p = std::make_unique<peer>();
    p->request = test::tcp_connect(request_port);
    p->notification = test::tcp_connect(notification_port, notification_buffer);
    EXPECT_EQ(request_listener->accept_op(request_listener), 1);
    EXPECT_EQ(notification_listener->accept_op(notification_listener), 1);
    p->server_request_fd = request_listener->client_fd;
    p->server_notification_fd = notification_listener->client_fd;
    p->id = add_client(request_listener, notification_listener);
    return p;
  }

  static inline uint16_t request_port = 0;
  static inline uint16_t notification_port = 0;
  static inline socket_server* request_listener = nullptr;
  static inline socket_server* notification_listener = nullptr;
};

struct encoder_holder {
  json_encoder e;
  encoder_holder() { ini_encoder(&e); }
  ~encoder_holder() { clean_json_encoder(&e); }
};

TEST_F(Registry, IdsFromZeroInOrderNeverReused) {
  EXPECT_EQ(get_client(0), nullptr);
  EXPECT_EQ(get_number_client(), 0);

  auto first = connect_client();
  auto second = connect_client();
  EXPECT_EQ(first->id, 0);
  EXPECT_EQ(second->id, 1);
  ASSERT_NE(get_client(1), nullptr);
  EXPECT_EQ(get_client(1)->client_id, 1);
  EXPECT_EQ(get_client(1)->request_channel->client_fd, second->server_request_fd);
  EXPECT_EQ(get_client(-1), nullptr);
  EXPECT_EQ(get_client(2), nullptr);

  remove_client(0);
  remove_client(0);  // already removed: nothing happens
  remove_client(7);  // never given
  EXPECT_EQ(get_client(0), nullptr);
  ASSERT_NE(get_client(1), nullptr);
  EXPECT_EQ(get_number_client(), 2);
  EXPECT_EQ(connect_client()->id, 2);
}

TEST_F(Registry, RemovalEndsBothConnectionsAndListenersAcceptOn) {
  auto gone = connect_client();
  remove_client(gone->id);
  EXPECT_TRUE(test::sees_end(gone->request));
  EXPECT_TRUE(test::sees_end(gone->notification));
  // Nobody holds the record: its descriptors are closed already.
  EXPECT_FALSE(is_open(gone->server_request_fd));
  EXPECT_FALSE(is_open(gone->server_notification_fd));

  auto next = connect_client();
  EXPECT_EQ(next->id, 1);
  encoder_holder reply;
  EXPECT_EQ(send_client(next->id, &reply.e), 1);
  EXPECT_EQ(test::read_line(next->request), "{}\n");
}

// A record held by another thread outlives the removal, but nothing more is
// written through it, and its descriptors close when the holder lets go:
// never while a later client might have been given the same numbers.
TEST_F(Registry, HeldRecordOfRemovedClientWritesNothingAndClosesOnRelease) {
  auto gone = connect_client();
  std::shared_ptr<client> held = get_client(gone->id);
  remove_client(gone->id);
  EXPECT_TRUE(test::sees_end(gone->notification));
  EXPECT_TRUE(is_open(gone->server_notification_fd));

  auto next = connect_client();
  encoder_holder message;
  add_integer(&message.e, "value", 1);
  {
    Capture err;
    EXPECT_EQ(notify_client(held.get(), "POST", "late", &message.e), 0);
    EXPECT_EQ(err.text(), core_line(276, "Impossible de notifier le client"));
  }
  EXPECT_FALSE(test::readable(next->notification, 50));

  held.reset();
  EXPECT_FALSE(is_open(gone->server_request_fd));
  EXPECT_FALSE(is_open(gone->server_notification_fd));
  EXPECT_EQ(notify_client(get_client(next->id).get(), "POST", "mine", &message.e), 1);
  EXPECT_EQ(test::read_line(next->notification), "POST mine\n");
}

TEST_F(Registry, CleanEndsLiveClientsAndStartsAgainFromZero) {
  auto removed = connect_client();
  auto live = connect_client();
  remove_client(removed->id);
  clean_clientlist();
  EXPECT_TRUE(test::sees_end(live->request));
  EXPECT_TRUE(test::sees_end(live->notification));
  EXPECT_FALSE(is_open(live->server_request_fd));
  EXPECT_EQ(get_number_client(), 0);
  EXPECT_EQ(get_client(0), nullptr);
  EXPECT_EQ(connect_client()->id, 0);
}

TEST_F(Registry, RepliesGoOnTheRequestConnectionOnly) {
  auto p = connect_client();
  encoder_holder empty;
  EXPECT_EQ(send_client(p->id, &empty.e), 1);
  EXPECT_EQ(test::read_line(p->request), "{}\n");

  encoder_holder reply;
  add_integer(&reply.e, "code", 200);
  add_string(&reply.e, "etat", "ok");
  EXPECT_EQ(send_client(p->id, &reply.e), 1);
  EXPECT_EQ(send_client(p->id, &reply.e), 1);  // the encoder is only read
  const std::string expected = "{\"code\": 200, \"etat\": \"ok\"}\n";
  EXPECT_EQ(test::read_count(p->request, 2 * expected.size()), expected + expected);
  EXPECT_FALSE(test::readable(p->request, 20));
  EXPECT_FALSE(test::readable(p->notification, 0));
}

TEST_F(Registry, NotificationsGoOnTheNotificationConnectionOnly) {
  auto p = connect_client();
  encoder_holder message;
  add_string(&message.e, "etat", "ok");
  add_integer(&message.e, "value", 42);
  EXPECT_EQ(notify_client(get_client(p->id).get(), "POST", "test", &message.e), 1);
  const std::string expected = "POST test\n{\"etat\": \"ok\", \"value\": 42}\n";
  EXPECT_EQ(test::read_count(p->notification, expected.size()), expected);
  EXPECT_FALSE(test::readable(p->notification, 20));
  EXPECT_FALSE(test::readable(p->request, 0));

  Capture err;
  EXPECT_EQ(notify_client(nullptr, "POST", "test", &message.e), 0);
  EXPECT_EQ(err.text(), "");
}

// A blank or a line end in the method or the resource would shift the
// peer's reading of the message: nothing is sent, line 276 is written once.
TEST_F(Registry, NotificationHeadsThatWouldBreakTheFramingAreRefused) {
  auto p = connect_client();
  encoder_holder message;
  add_integer(&message.e, "value", 1);
  const struct {
    const char* method;
    const char* resource;
  } cases[] = {
      {"POST", "a b"}, {"POST", "a\nb"}, {"POST", "a\r"}, {"PO ST", "a"},
      {"POST\n", "a"}, {"\rPOST", "a"},  {nullptr, "a"},  {"POST", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.method ? c.method : "(none)") + "|" +
                 (c.resource ? c.resource : "(none)"));
    for (bool to_all : {false, true}) {
      Capture err;
      EXPECT_EQ(to_all ? notify_all(c.method, c.resource, &message.e)
                       : notify_client(get_client(p->id).get(), c.method, c.resource, &message.e),
                0);
      EXPECT_EQ(err.text(), core_line(276, "Impossible de notifier le client"));
    }
  }
  // Nothing went out before the first notification that is allowed.
  EXPECT_EQ(notify_all("POST", "a/b-c_d", &message.e), 1);
  EXPECT_EQ(test::read_line(p->notification), "POST a/b-c_d\n");
  EXPECT_EQ(test::read_line(p->notification), "{\"value\": 1}\n");
}

TEST_F(Registry, ReplyToAbsentClientWritesLine244) {
  auto zero = connect_client();
  auto one = connect_client();
  remove_client(one->id);
  encoder_holder reply;
  for (int32_t absent : {5, -1, one->id}) {
    SCOPED_TRACE(absent);
    Capture err;
    EXPECT_EQ(send_client(absent, &reply.e), 0);
    EXPECT_EQ(err.text(), core_line(244, "Le client n'existe pas"));
  }
  EXPECT_FALSE(test::readable(zero->request, 20));
}

TEST_F(Registry, NotifyAllSkipsRemovedSlots) {
  encoder_holder message;
  add_integer(&message.e, "value", 7);
  EXPECT_EQ(notify_all("POST", "all", &message.e), 1);  // empty registry

  auto a = connect_client();
  auto b = connect_client();
  auto c = connect_client();
  remove_client(b->id);
  EXPECT_EQ(notify_all("POST", "all", &message.e), 1);
  const std::string expected = "POST all\n{\"value\": 7}\n";
  EXPECT_EQ(test::read_count(a->notification, expected.size()), expected);
  EXPECT_EQ(test::read_count(c->notification, expected.size()), expected);
}

// A peer that closed its notification connection stays a client; the first
// send there reports the failure, later ones fail at once without a line.
TEST_F(Registry, NotifyAllReachesEveryoneAfterAFailure) {
  auto a = connect_client();
  auto b = connect_client();
  auto c = connect_client();
  test::close_with_reset(a->notification);
  a->notification = -1;
  encoder_holder message;
  add_integer(&message.e, "value", 7);
  const std::string expected = "POST all\n{\"value\": 7}\n";
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    Capture err;
    EXPECT_EQ(notify_all("POST", "all", &message.e), 0);
    const std::string text = err.text();
    if (round == 0) {
      EXPECT_EQ(text.find("Erreur dans le fichier server_tcp ligne 78, "), 0u) << text;
      EXPECT_EQ(test::occurrences(text, "\n"), 2u) << text;
      EXPECT_TRUE(text.ends_with(core_line(276, "Impossible de notifier le client")));
    } else {
      EXPECT_EQ(text, "");
    }
    EXPECT_EQ(test::read_count(b->notification, expected.size()), expected);
    EXPECT_EQ(test::read_count(c->notification, expected.size()), expected);
  }
  EXPECT_NE(get_client(a->id), nullptr);
  EXPECT_EQ(send_client(a->id, &message.e), 1);
  EXPECT_EQ(test::read_line(a->request), "{\"value\": 7}\n");
}

TEST_F(Registry, ReplyToAGonePeerFailsAndOthersAreServed) {
  auto gone = connect_client();
  auto other = connect_client();
  test::close_with_reset(gone->request);
  gone->request = -1;
  encoder_holder reply;
  {
    Capture err;
    EXPECT_EQ(send_client(gone->id, &reply.e), 0);
    const std::string text = err.text();
    EXPECT_EQ(text.find("Erreur dans le fichier server_tcp ligne 78, "), 0u) << text;
    EXPECT_TRUE(text.ends_with(core_line(254, "Impossible de repondre à la requete du client")));
  }
  EXPECT_EQ(send_client(other->id, &reply.e), 1);
  EXPECT_EQ(test::read_line(other->request), "{}\n");
}

// Large messages go out in several pieces; two threads writing to one
// connection must still never mix them.
TEST_F(Registry, ConcurrentWritersNeverMixMessages) {
  // Far more than a queue may hold by default goes out at once.
  set_send_queue_limit(0);
  auto p = connect_client();
  std::shared_ptr<client> c = get_client(p->id);
  constexpr int MESSAGES = 20;
  constexpr size_t FILL = 300000;
  auto writer = [&](char fill) {
    json_encoder e;
    ini_encoder(&e);
    add_string(&e, "fill", std::string(FILL, fill).c_str());
    for (int i = 0; i < MESSAGES; ++i)
      notify_client(c.get(), "POST", "fill", &e);
    clean_json_encoder(&e);
  };
  std::thread a(writer, 'a');
  std::thread b(writer, 'b');
  const std::string head = "POST fill\n{\"fill\": \"";
  const std::string tail = "\"}\n";
  const size_t size = head.size() + FILL + tail.size();
  const std::string stream = test::read_count(p->notification, 2 * MESSAGES * size);
  a.join();
  b.join();
  ASSERT_EQ(stream.size(), 2 * MESSAGES * size);
  for (size_t at = 0; at < stream.size(); at += size) {
    const std::string message = stream.substr(at, size);
    const char fill = message[head.size()];
    ASSERT_EQ(message, head + std::string(FILL, fill) + tail) << "message at " << at;
  }
  set_send_queue_limit(size_t{1} << 20);
}

// A notification far larger than a peer that reads nothing can take returns
// at once, the rest queued; the removal drops what waits, the peer sees the
// end after the part that had gone, and later sends fail. No time limit
// here: the removal alone has to end the queue.
TEST_F(Registry, RemovalDropsWhatWaitsForAPeerThatDoesNotRead) {
  set_send_time_limit(0);
  auto p = connect_client(64 << 10);
  std::shared_ptr<client> held = get_client(p->id);
  auto big = std::make_unique<encoder_holder>();
  const size_t fill = 4 * test::fix_buffers(p->server_notification_fd, p->notification, 64 << 10);
  add_string(&big->e, "fill", std::string(fill, 'x').c_str());
  Capture err;
  EXPECT_EQ(notify_client(held.get(), "POST", "big", &big->e), 1);
  ASSERT_TRUE(test::readable(p->notification, 2000));  // the write has begun
  remove_client(p->id);
  const std::string got = test::read_count(p->notification, 2 * fill);
  EXPECT_GT(got.size(), 0u);
  EXPECT_LT(got.size(), fill);
  char after = 0;
  EXPECT_EQ(os::socket_receive(p->notification, &after, 1, true), 0) << "the end, after what went";
  EXPECT_EQ(notify_client(held.get(), "POST", "big", &big->e), 0);
  EXPECT_EQ(err.text(), core_line(276, "Impossible de notifier le client"));
  set_send_time_limit(5000);
}

// Not inherited, no Nagle delay, and a vanished peer noticed in about 30 s.
TEST_F(Registry, AcceptedConnectionsAreTuned) {
  auto p = connect_client();
  for (int fd : {p->server_request_fd, p->server_notification_fd, request_listener->fd}) {
    EXPECT_TRUE(test::kept_from_children(fd)) << fd;
  }
  // Wine sets the keepalive's idle time and interval but reads back neither,
  // and has no probe count or user timeout (TCP_KEEPCNT, TCP_MAXRT).
  const bool timings_unread = test::under_wine();
  for (int fd : {p->server_request_fd, p->server_notification_fd}) {
    const test::tcp_tuning t = test::socket_tuning(fd);
    const struct {
      int value, at_least, at_most;
      const char* what;
      bool checked;
    } options[] = {
        {t.no_delay, 1, 1, "no delay", true},
        {t.keepalive, 1, 1, "keepalive", true},
        {t.user_timeout_ms, 10000, 40000, "user timeout", !timings_unread},
        {t.idle_s + t.interval_s * t.probes, 2, 40, "keepalive's end", !timings_unread},
    };
    for (const auto& o : options) {
      if (!o.checked) continue;
      SCOPED_TRACE(o.what);
      EXPECT_GE(o.value, o.at_least);
      EXPECT_LE(o.value, o.at_most);
    }
  }
  if (timings_unread)
    GTEST_SKIP() << "the keepalive's timings and the user timeout: Wine reads none";
}

}  // namespace
}  // namespace qm
