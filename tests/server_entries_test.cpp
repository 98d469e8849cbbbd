// The thread entries for callers that start threads of their own: each runs
// the same loop as the service the library starts itself. Ports from 0.

#include <gtest/gtest.h>

#include <string>

#include "net/server_tcp.hpp"
#include "os/socket.hpp"
#include "os/thread.hpp"
#include "server/client.hpp"
#include "server/quillmarigold_server.hpp"
#include "tests/capture.hpp"
#include "tests/run_mode.hpp"
#include "tests/server_support.hpp"

namespace qm {
namespace {

// The listeners here are bound to port 0, so the number the system chose is read back from the
// descriptor.
uint16_t bound_port(const socket_server* s) {
  return test::local_port(s->fd);
}

// A TCP listener on a free loopback port, or none.
socket_server* tcp_listener() {
  // A failed creation and a failed bind both give nullptr, which the tests check before using the
  // listener.
  socket_server* s = server_create_tcp();
  if (s == nullptr || s->bind_op(s, 0) != 1) return nullptr;
  return s;
}

// Drops the handle, so nobody can join the thread: whatever arg points to must live as long as the
// thread runs. A failed ASSERT_EQ leaves only this helper, not the test that called it.
void start_detached(os::thread_entry entry, void* arg) {
  os::thread_handle thread;
  ASSERT_EQ(os::thread_start(entry, arg, &thread), 0);
}

class Entries : public ::testing::Test {
 protected:
  // ini_server empties the handler tables, so the handlers are added after it, once for the whole
  // suite and before any thread serves.
  static void SetUpTestSuite() {
    ini_server();
    add_handler("GET", "whoami", test::reply_id);
    add_handler("POST", "echo", test::reply_key);
  }
};

TEST_F(Entries, UdpThreadAnswersDiscovery) {
  socket_server* endpoint = server_create_udp();
  ASSERT_NE(endpoint, nullptr);
  ASSERT_EQ(endpoint->bind_op(endpoint, 0), 1);
  const uint16_t port = bound_port(endpoint);
  start_detached(udp_thread, endpoint);  // runs until the process ends

  const int fd = test::udp_peer();
  // The first words of the phrase are enough to be answered.
  const std::string phrase = "looking for";
  ASSERT_EQ(
      os::socket_send_to(fd, phrase.data(), phrase.size(), os::ipv4{os::loopback_address(), port}),
      static_cast<int64_t>(phrase.size()));
  ASSERT_TRUE(test::readable(fd, 2000));
  // One byte is kept back and the buffer starts zeroed, so the 26 bytes received end in a zero for
  // the string comparison.
  char buffer[64] = {};
  EXPECT_EQ(os::socket_receive(fd, buffer, sizeof buffer - 1), 26);
  EXPECT_STREQ(buffer, "i'm a quillmarigold server");
  os::socket_close(fd);
}

TEST_F(Entries, TcpThreadPairsAndServesClients) {
  // Any two ports: the pair need not be adjacent here.
  static server_pair pair{tcp_listener(), tcp_listener(), -1};
  ASSERT_NE(pair.request_server, nullptr);
  ASSERT_NE(pair.notification_server, nullptr);
  start_detached(tcp_thread, &pair);

  test::remote first, second;
  // Each client connects both its ends before the next one starts, so the two listeners see the
  // clients in the same order.
  for (test::remote* r : {&first, &second}) {
    r->request = test::tcp_connect(bound_port(pair.request_server));
    r->notification = test::tcp_connect(bound_port(pair.notification_server));
  }
  EXPECT_EQ(first.ask_id(), 0);
  EXPECT_EQ(second.ask_id(), 1);
  ASSERT_TRUE(test::send_text(second.request, "POST echo\n{\"key\": \"v\"}"));
  EXPECT_EQ(test::read_line(second.request), "{\"key\": \"v\"}\n");
}

TEST_F(Entries, ClientThreadServesAnEnteredClientUntilItsFailures) {
  socket_server* requests = tcp_listener();
  socket_server* notifications = tcp_listener();
  ASSERT_NE(requests, nullptr);
  ASSERT_NE(notifications, nullptr);
  // No acceptor runs here: the test connects, accepts on both listeners and only then calls
  // add_client, which takes the connections just accepted.
  test::client_ends ends;
  ends.request = test::tcp_connect(bound_port(requests));
  ends.notification = test::tcp_connect(bound_port(notifications));
  ASSERT_EQ(requests->accept_op(requests), 1);
  ASSERT_EQ(notifications->accept_op(notifications), 1);
  const int32_t id = add_client(requests, notifications);
  // Ids count up from 0, so this holds only if no client was entered in the registry before.
  ASSERT_EQ(id, 0);

  os::thread_handle thread;
  // The id itself travels in the pointer argument, widened through intptr_t, so no storage has to
  // outlive the call.
  ASSERT_EQ(
      os::thread_start(client_thread, reinterpret_cast<void*>(static_cast<intptr_t>(id)), &thread),
      0);
  ASSERT_TRUE(test::send_text(ends.request, "GET whoami"));
  EXPECT_EQ(test::read_line(ends.request), "{\"id\": \"0\"}\n");
  // Three failed requests in a row end the thread and remove the client.
  test::Capture err;
  // Each X line is one failed request and writes two lines, 195 for the method and then 42 for the
  // reception, so six lines are expected.
  ASSERT_TRUE(test::send_text(ends.request, "X\nX\nX\n"));
  // The join comes first, so that every line is written and the removal is done before they are
  // checked, without polling.
  ASSERT_EQ(os::thread_join(thread), 0);
  const std::string failed =
      test::core_line(195, "Methode incorrect") +
      test::core_line(42, "Erreur lors de la reception d'une requete du client");
  EXPECT_EQ(err.text(), failed + failed + failed);
  EXPECT_EQ(get_client(id), nullptr);
  EXPECT_TRUE(test::sees_end(ends.request));
  server_close(requests);
  server_close(notifications);
}

// No client has id 7, so the thread writes its one line and returns by itself, which lets the join
// finish.
TEST_F(Entries, ClientThreadOfAnUnknownIdWritesLine36) {
  test::Capture err;
  os::thread_handle thread;
  ASSERT_EQ(os::thread_start(client_thread, reinterpret_cast<void*>(intptr_t{7}), &thread), 0);
  ASSERT_EQ(os::thread_join(thread), 0);
  EXPECT_EQ(err.text(), test::core_line(36, "Le client n'existe pas"));
}

}  // namespace
}  // namespace qm
