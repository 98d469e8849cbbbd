// The acceptor run out of descriptors in a child process of its own, then
// given some back: every client that joins afterwards, the one whose
// notification connection could not be accepted included, gets its own
// notification connection. Ports: tests/ports.hpp.

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "json/json_encoder.hpp"
#include "server/client.hpp"
#include "server/quillmarigold_server.hpp"
#include "tests/ports.hpp"
#include "tests/server_support.hpp"

namespace qm {
namespace {

constexpr uint16_t PORT = test::ports::SERVER_FAMINE;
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
rlim_t limit_leaving(int count) {
  rlim_t limit = 0;
  for (int free_seen = 0; free_seen < count; ++limit)
    if (fcntl(static_cast<int>(limit), F_GETFD) == -1) ++free_seen;
  return limit;
}

// The server side: never returns.
[[noreturn]] void run_server(int ready) {
  alarm(60);  // ends the child should the parent not
  const int quiet = open("/dev/null", O_WRONLY);
  dup2(quiet, STDERR_FILENO);
  close(quiet);
  ini_server();
  add_handler("GET", "whoami", whoami);
  const char ok = launch_tcp_server(PORT) == 1 ? '1' : '0';
  // SERVED pairs, and one connection more: a request connection, most
  // likely, whose notification connection then cannot be accepted.
  // The ready pipe's descriptor, closed below, frees one more.
  const rlim_t limit = limit_leaving(2 * SERVED);
  rlimit low{limit, limit};
  if (setrlimit(RLIMIT_NOFILE, &low) != 0) _exit(2);
  if (write(ready, &ok, 1) != 1) _exit(2);
  close(ready);
  for (;;)
    pause();
}

struct remote : test::client_ends {};

std::unique_ptr<remote> connect_pair() {
  auto r = std::make_unique<remote>();
  r->request = test::tcp_connect(PORT);
  r->notification = test::tcp_connect(PORT + 1);
  return r;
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
  int ready[2];
  ASSERT_EQ(pipe(ready), 0);
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    close(ready[0]);
    run_server(ready[1]);
  }
  close(ready[1]);
  char ok = 0;
  const bool started = test::readable(ready[0], 10000) && read(ready[0], &ok, 1) == 1;
  close(ready[0]);

  std::vector<std::unique_ptr<remote>> idle;
  std::vector<std::unique_ptr<remote>> unserved;
  if (started && ok == '1') {
    for (int i = 0; i < IDLE; ++i)
      idle.push_back(connect_pair());
    // Served while descriptors last; the others wait unaccepted, or half
    // accepted.
    for (auto& r : idle) {
      ASSERT_TRUE(test::send_text(r->request, "GET whoami\n"));
      if (!unserved.empty() || !test::has_data(r->request, 300)) {
        unserved.push_back(std::move(r));
      } else {
        test::read_line(r->request);
      }
    }
  }
  EXPECT_GE(idle.size() - unserved.size(), 1u);
  EXPECT_GE(unserved.size(), 2u) << "the child never ran short of descriptors";
  idle.clear();  // the served pairs leave, and their descriptors come free

  for (auto& r : unserved) {
    SCOPED_TRACE("waiting since the famine");
    expect_own_notification(*r);
  }
  for (int i = 0; i < LATER && started; ++i) {
    SCOPED_TRACE("joined afterwards");
    auto r = connect_pair();
    ASSERT_TRUE(test::send_text(r->request, "GET whoami\n"));
    expect_own_notification(*r);
  }
  kill(child, SIGKILL);
  int status = 0;
  EXPECT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(started);
  EXPECT_EQ(ok, '1');
}

}  // namespace
}  // namespace qm
