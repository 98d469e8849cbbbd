// The acceptor run out of descriptors in a child process of its own, then
// given some back: the clients past the descriptors are refused at once (the
// one whose notification connection could not be accepted included), and
// every client that joins afterwards gets its own notification connection.
// Ports from 0.

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "json/json_encoder.hpp"
#include "os/file.hpp"
#include "os/socket.hpp"
#include "server/client.hpp"
#include "server/quillmarigold_server.hpp"
#include "tests/platform.hpp"
#include "tests/run_mode.hpp"
#include "tests/server_support.hpp"

namespace qm {
namespace {

// The child's request port, from 0, once it has said so.
uint16_t port = 0;
// Pairs the child has descriptors for, and idle pairs opened in all.
constexpr int SERVED = 8;
constexpr int IDLE = 11;
constexpr int LATER = 5;

std::string id_text(int32_t id) {
  return "{\"id\": \"" + std::to_string(id) + "\"}\n";
}

// Replies with the id, and sends it on the client's notification connection.
int32_t whoami(int32_t client_id, json_parser*) {
  json_encoder e;
  ini_encoder(&e);
  add_string(&e, "id", std::to_string(client_id).c_str());
  send_client(client_id, &e);
  notify_client(get_client(client_id).get(), "POST", "id", &e);
  clean_json_encoder(&e);
  return 1;
}

// The lowest limit under which `count` more descriptors can be opened.
int64_t limit_leaving(int count) {
  int64_t limit = 0;
  for (int free_seen = 0; free_seen < count; ++limit)
    if (!test::descriptor_open(static_cast<int>(limit))) ++free_seen;
  return limit;
}

// The server side, in the child.
void run_server(int ready) {
  // The refusals' lines go nowhere.
  const int quiet = test::scratch_file();
  os::file_replace(quiet, os::STANDARD_ERROR);
  os::file_close(quiet);
  ini_server();
  add_handler("GET", "whoami", whoami);
  // '1' or '0', then the request port.
  char started[3] = {'0', 0, 0};
  if (launch_tcp_server(0) == 1) {
    const auto bound = static_cast<uint16_t>(bound_request_port());
    started[0] = '1';
    std::memcpy(started + 1, &bound, sizeof bound);
  }
  // SERVED pairs, and one connection more: a request connection, most
  // likely, whose notification connection then cannot be accepted.
  // The ready pipe's descriptor, closed below, frees one more.
  // A failure closes the pipe unwritten.
  if (test::set_descriptor_limit(limit_leaving(2 * SERVED)))
    os::file_write(ready, started, sizeof started);
  os::file_close(ready);
}

struct remote : test::client_ends {};

std::unique_ptr<remote> connect_pair() {
  auto r = std::make_unique<remote>();
  r->request = test::tcp_connect(port);
  r->notification = test::tcp_connect(static_cast<uint16_t>(port + 1));
  return r;
}

// Whether the server ends either connection of r within 2 s: a refused
// client sees at least the one it could not accept end.
bool refused(remote& r) {
  os::wait_entry p[2] = {{r.request, os::WAIT_IN, 0}, {r.notification, os::WAIT_IN, 0}};
  if (os::wait_sockets(p, 2, 2000) <= 0) return false;
  char c;
  for (const os::wait_entry& each : p) {
    if (each.seen != 0 && os::socket_receive(each.fd, &c, 1, true) <= 0) return true;
  }
  return false;
}

// The reply to a whoami sent earlier, then the same id on its own
// notification connection.
void expect_own_notification(remote& r) {
  const std::string reply = test::read_line(r.request);
  ASSERT_TRUE(reply.starts_with("{\"id\": \"")) << "reply: " << reply;
  const int32_t id = std::stoi(reply.substr(8));
  EXPECT_EQ(test::read_line(r.notification), "POST id\n");
  EXPECT_EQ(test::read_line(r.notification), id_text(id)) << "client " << id;
}

TEST(AcceptorFamine, EveryClientAfterwardsGetsItsOwnNotifications) {
  if (!test::has_child_processes() || test::descriptor_limit() < 0)
    GTEST_SKIP() << "needs a child process under a lowered descriptor limit: Windows has neither";
  int ready[2];
  ASSERT_TRUE(test::make_pipe(&ready[0], &ready[1]));
  const int child = test::start_child(
      [&] {
        os::file_close(ready[0]);
        run_server(ready[1]);
      },
      60);
  ASSERT_GE(child, 0);
  os::file_close(ready[1]);
  char said[3] = {};
  const bool started = os::file_wait_readable(ready[0], 10000) == 1 &&
                       os::file_read(ready[0], said, sizeof said) == sizeof said;
  os::file_close(ready[0]);
  const char ok = said[0];
  std::memcpy(&port, said + 1, sizeof port);

  std::vector<std::unique_ptr<remote>> idle;
  std::vector<std::unique_ptr<remote>> unserved;
  if (started && ok == '1') {
    for (int i = 0; i < IDLE; ++i)
      idle.push_back(connect_pair());
    // Served while descriptors last; the others are refused, each seeing
    // at once the end of its request connection, or of both (a send to a
    // connection refused already may fail). Only a client left waiting takes
    // the whole wait here.
    for (auto& r : idle) {
      if (test::send_text(r->request, "GET whoami\n") && test::has_data(r->request, 5000)) {
        test::read_line(r->request);
      } else {
        unserved.push_back(std::move(r));
      }
    }
  }
  EXPECT_GE(idle.size() - unserved.size(), 1u);
  EXPECT_GE(unserved.size(), 2u) << "the child never ran short of descriptors";
  for (auto& r : unserved)
    EXPECT_TRUE(refused(*r)) << "an excess client waits";
  // The refused pairs close what is left of them, as a client does; the
  // served pairs leave, and their descriptors come free.
  unserved.clear();
  idle.clear();
  for (int i = 0; i < LATER && started; ++i) {
    SCOPED_TRACE("joined afterwards");
    // Refused again while the leaving clients' descriptors are not free yet:
    // a client tries again.
    std::unique_ptr<remote> r;
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    for (int attempt = 0; attempt < 100 && r == nullptr && std::chrono::steady_clock::now() < until;
         ++attempt) {
      r = connect_pair();
      if (!test::send_text(r->request, "GET whoami\n") || !test::has_data(r->request, 2000)) {
        r.reset();
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
      }
    }
    ASSERT_NE(r, nullptr);
    expect_own_notification(*r);
  }
  EXPECT_TRUE(test::stop_child(child));
  ASSERT_TRUE(started);
  EXPECT_EQ(ok, '1');
}

}  // namespace
}  // namespace qm
