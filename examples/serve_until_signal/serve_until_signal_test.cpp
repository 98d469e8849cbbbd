// Runs the server API page's whole example: it serves, keeps its player list with
// the events, and stops on SIGTERM with status 0; other arguments are
// refused. Ports: tests/ports.hpp, and the default request ports.

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/ports.hpp"
#include "tests/server_support.hpp"

namespace {

constexpr uint16_t DISCOVERY_PORT = qm::test::ports::SERVE_UNTIL_SIGNAL;
constexpr uint16_t REQUEST_PORT = DISCOVERY_PORT + 1;

// The peer's end of a connection, retried while the example starts.
int connect_when_up(uint16_t port) {
  for (int attempt = 0; attempt < 200; ++attempt) {
    const int fd = qm::test::tcp_connect(port);
    if (fd >= 0) return fd;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return -1;
}

// The exit status once the process has ended within 5 s, or -1.
int exit_status(pid_t pid) {
  for (int i = 0; i < 500; ++i) {
    int status = 0;
    if (waitpid(pid, &status, WNOHANG) == pid) return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  kill(pid, SIGKILL);
  waitpid(pid, nullptr, 0);
  return -1;
}

TEST(ServeUntilSignal, ServesThenStopsOnSigterm) {
  const pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    execl(QM_SERVE_UNTIL_SIGNAL, "serve_until_signal", std::to_string(DISCOVERY_PORT).c_str(),
          std::to_string(REQUEST_PORT).c_str(), static_cast<char*>(nullptr));
    _exit(127);
  }
  qm::test::client_ends player;
  player.request = connect_when_up(REQUEST_PORT);
  player.notification = qm::test::tcp_connect(REQUEST_PORT + 1);
  ASSERT_GE(player.request, 0);
  ASSERT_GE(player.notification, 0);
  // Its own join, broadcast by the event, then the player list.
  EXPECT_EQ(qm::test::read_line(player.notification), "POST joined\n");
  EXPECT_EQ(qm::test::read_line(player.notification), "{\"player\": 0}\n");
  ASSERT_TRUE(qm::test::send_text(player.request, "GET players"));
  EXPECT_EQ(qm::test::read_line(player.request), "{\"players\": 1}\n");

  ASSERT_EQ(kill(pid, SIGTERM), 0);
  EXPECT_EQ(exit_status(pid), 0);
  EXPECT_TRUE(qm::test::sees_end(player.request));
  EXPECT_TRUE(qm::test::sees_end(player.notification));
}

// Starts the example with args; its standard error goes to *err_fd when
// given. -1 when it cannot be started.
pid_t start_example(const std::vector<std::string>& args, int* err_fd = nullptr) {
  int pipe_ends[2] = {-1, -1};
  if (err_fd != nullptr && pipe(pipe_ends) != 0) return -1;
  const pid_t pid = fork();
  if (pid == 0) {
    if (err_fd != nullptr) dup2(pipe_ends[1], STDERR_FILENO);
    std::vector<char*> argv{const_cast<char*>("serve_until_signal")};
    for (const std::string& a : args)
      argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    execv(QM_SERVE_UNTIL_SIGNAL, argv.data());
    _exit(127);
  }
  if (err_fd != nullptr) {
    close(pipe_ends[1]);
    *err_fd = pipe_ends[0];
  }
  return pid;
}

// One argument is the discovery port; requests stay on the default port.
TEST(ServeUntilSignal, OneArgumentIsTheDiscoveryPort) {
  constexpr uint16_t ALONE = DISCOVERY_PORT + 2;
  const pid_t pid = start_example({std::to_string(ALONE)});
  ASSERT_GE(pid, 0);
  qm::test::client_ends player;
  player.request = connect_when_up(18642);
  player.notification = qm::test::tcp_connect(18643);
  ASSERT_GE(player.request, 0);
  EXPECT_EQ(qm::test::read_line(player.notification), "POST joined\n");

  const int peer = qm::test::udp_peer();
  ASSERT_GE(peer, 0);
  const sockaddr_in to = qm::test::loopback(ALONE);
  const char phrase[] = "looking for quillmarigold servers";
  ASSERT_EQ(
      sendto(peer, phrase, sizeof phrase, 0, reinterpret_cast<const sockaddr*>(&to), sizeof to),
      static_cast<ssize_t>(sizeof phrase));
  char answer[64] = {};
  EXPECT_EQ(recv(peer, answer, sizeof answer - 1, 0), 26);
  EXPECT_STREQ(answer, "i'm a quillmarigold server");
  close(peer);

  ASSERT_EQ(kill(pid, SIGTERM), 0);
  EXPECT_EQ(exit_status(pid), 0);
}

TEST(ServeUntilSignal, OtherArgumentsGetTheUsageAndStatus2) {
  const std::vector<std::string> refused[] = {
      {"x"},
      {"18624x"},
      {""},
      {"-1"},
      {"0"},
      {"65536"},
      {"1", "2", "3"},
      {"18624", "65535"},
      {"18624", "port"},
  };
  for (const auto& args : refused) {
    std::string shown;
    for (const std::string& a : args)
      shown += "'" + a + "' ";
    SCOPED_TRACE(shown);
    int err = -1;
    const pid_t pid = start_example(args, &err);
    ASSERT_GE(pid, 0);
    EXPECT_EQ(exit_status(pid), 2);
    std::string text;
    char buffer[256];
    for (ssize_t n; (n = read(err, buffer, sizeof buffer)) > 0;)
      text.append(buffer, static_cast<size_t>(n));
    close(err);
    EXPECT_EQ(text, "usage: serve_until_signal [discovery_port [request_port]]\n");
  }
}

// The server API page shows the example whole, as it is built.
TEST(ServeUntilSignal, TheServerApiPageQuotesTheExampleWhole) {
  auto read = [](const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
  };
  const std::string example =
      read(QM_SOURCE_DIR "/examples/serve_until_signal/serve_until_signal.cpp");
  ASSERT_FALSE(example.empty());
  EXPECT_NE(read(QM_SOURCE_DIR "/docs/server-api.md").find("```cpp compiled\n" + example + "```\n"),
            std::string::npos);
}

}  // namespace
