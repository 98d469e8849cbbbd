// Ten thousand connected clients on a few event loops: each served one
// request, then idle. The server runs in a child process of its own, so
// that its threads and resident memory are its own.

#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "server/quillmarigold_server.hpp"
#include "tests/ports.hpp"
#include "tests/server_support.hpp"

namespace qm {
namespace {

constexpr uint16_t PORT = test::ports::SERVER_IDLE;
constexpr int32_t LOOPS = 4;
constexpr int CLIENTS = 10000;
// The hard descriptor limit asked for CLIENTS: room for both ends of every
// connection and more to spare.
constexpr rlim_t DESCRIPTORS_NEEDED = 45000;

// QM_IDLE_CLIENTS runs another count by hand (where the limit is lower):
// then each process needs one end of every connection and a little more.
int clients_of_run() {
  const char* n = std::getenv("QM_IDLE_CLIENTS");
  return n == nullptr ? CLIENTS : static_cast<int>(std::strtol(n, nullptr, 10));
}
constexpr long MAX_KIB_PER_CLIENT = 16;

// A field of /proc/PID/status in its first unit (kB for memory), -1 if none.
long status_field(pid_t pid, const std::string& name) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.starts_with(name + ":"))
      return std::strtol(line.c_str() + name.size() + 1, nullptr, 10);
  }
  return -1;
}

[[noreturn]] void run_server(int ready) {
  alarm(300);  // ends the child should the parent not
  ini_server();
  add_handler("GET", "whoami", test::reply_id);
  set_io_threads(LOOPS);
  const char ok = launch_tcp_server(PORT) == 1 ? '1' : '0';
  if (write(ready, &ok, 1) != 1) _exit(2);
  close(ready);
  for (;;)
    pause();
}

// The server child, stopped by its pid with the test.
struct server_child {
  pid_t pid = -1;
  ~server_child() {
    if (pid <= 0) return;
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
  }
};

bool served(const test::remote& r, int32_t id) {
  return test::send_text(r.request, "GET whoami") &&
         test::read_line(r.request) == "{\"id\": \"" + std::to_string(id) + "\"}\n";
}

TEST(IdleClients, TenThousandOnAFewLoopsStayCheapAndServed) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "resident memory is the plain build's";
#endif
  const int clients_count = clients_of_run();
  rlimit files{};
  getrlimit(RLIMIT_NOFILE, &files);
  const auto clients_limit = static_cast<rlim_t>(2 * clients_count + 64);
  const rlim_t needed = clients_count == CLIENTS ? DESCRIPTORS_NEEDED : clients_limit + 1000;
  if (files.rlim_max != RLIM_INFINITY && files.rlim_max < needed)
    GTEST_SKIP() << "the hard descriptor limit is " << files.rlim_max << ", under " << needed
                 << ": no room for " << clients_count << " clients' connections";
  files.rlim_cur = std::max(files.rlim_cur, clients_limit);
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &files), 0);

  int pipe_fds[2];
  ASSERT_EQ(pipe(pipe_fds), 0);
  server_child child;
  child.pid = fork();
  ASSERT_GE(child.pid, 0);
  if (child.pid == 0) {
    close(pipe_fds[0]);
    run_server(pipe_fds[1]);
  }
  close(pipe_fds[1]);
  char ok = '0';
  ASSERT_TRUE(test::readable(pipe_fds[0], 5000));
  ASSERT_EQ(read(pipe_fds[0], &ok, 1), 1);
  close(pipe_fds[0]);
  ASSERT_EQ(ok, '1');
  const long rss_before = status_field(child.pid, "VmRSS");
  ASSERT_GT(rss_before, 0);

  std::vector<std::unique_ptr<test::remote>> clients;
  clients.reserve(static_cast<size_t>(clients_count));
  for (int i = 0; i < clients_count; ++i) {
    auto r = std::make_unique<test::remote>();
    r->request = test::tcp_connect(PORT);
    r->notification = test::tcp_connect(PORT + 1);
    ASSERT_GE(r->notification, 0) << "client " << i;
    r->id = r->ask_id();
    ASSERT_EQ(r->id, i);
    clients.push_back(std::move(r));
  }
  const long threads = status_field(child.pid, "Threads");
  const long rss = status_field(child.pid, "VmRSS");
  EXPECT_LE(threads, LOOPS + 4);
  EXPECT_LE((rss - rss_before) / clients_count, MAX_KIB_PER_CLIENT)
      << rss_before << " kB before the clients, " << rss << " kB with them";
  RecordProperty("threads", std::to_string(threads));
  RecordProperty("kib_per_client", std::to_string((rss - rss_before) / clients_count));
  // All at once, then every reply: each is still served.
  for (const auto& r : clients)
    ASSERT_TRUE(test::send_text(r->request, "GET whoami"));
  for (const auto& r : clients)
    ASSERT_EQ(test::read_line(r->request), "{\"id\": \"" + std::to_string(r->id) + "\"}\n");
  EXPECT_TRUE(served(*clients.front(), 0));
}

}  // namespace
}  // namespace qm
