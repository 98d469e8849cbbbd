// Runs the lobby server on ports of its own and plays it with bare loopback
// clients: joining, chatting, listing players, refusals, and a player leaving.

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <optional>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "tests/server_support.hpp"

namespace {

using qm::test::read_line;
using qm::test::send_text;

// The child's end within the time given, with its wait status.
std::optional<int> wait_exit(pid_t pid, std::chrono::milliseconds within) {
  const auto until = std::chrono::steady_clock::now() + within;
  int status = 0;
  while (waitpid(pid, &status, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() > until) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return status;
}

// One game client: its request connection and its notification connection.
struct player {
  qm::test::client_ends ends;

  std::string ask(const std::string& request) {
    return send_text(ends.request, request) ? read_line(ends.request) : "";
  }
  // One notification: its method and resource line, then its object line.
  std::string heard() {
    const std::string head = read_line(ends.notification);
    return head + read_line(ends.notification);
  }
};

class Lobby : public ::testing::Test {
 protected:
  void SetUp() override {
    port_ = qm::test::test_port(28100);
    const std::string port = std::to_string(port_);
    int out[2];
    ASSERT_EQ(pipe(out), 0);
    pid_ = fork();
    ASSERT_GE(pid_, 0);
    if (pid_ == 0) {
      if (dup2(out[1], STDOUT_FILENO) < 0) _exit(126);
      execl(QM_LOBBY_SERVER, "lobby_server", port.c_str(), port.c_str(), nullptr);
      _exit(127);
    }
    close(out[1]);
    output_ = out[0];
    // Its first line comes once both services run. Probing the ports instead
    // would leave a connection the server pairs with a player's.
    std::string first;
    char c = 0;
    while (c != '\n' && first.size() < 200 && qm::test::readable(output_, 5000) &&
           read(output_, &c, 1) == 1)
      first += c;
    ASSERT_EQ(first.rfind("lobby: discovery", 0), 0u) << first;
  }

  void TearDown() override {
    if (output_ >= 0) close(output_);
    if (pid_ <= 0) return;
    kill(pid_, SIGTERM);
    const std::optional<int> status = wait_exit(pid_, std::chrono::seconds(5));
    if (!status) {
      kill(pid_, SIGKILL);
      wait_exit(pid_, std::chrono::seconds(5));
      ADD_FAILURE() << "the lobby did not end on SIGTERM";
      return;
    }
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << "wait status " << *status;
  }

  // Request connection first: the server pairs connections in order of acceptance.
  void connect(player& p) {
    p.ends.request = qm::test::tcp_connect(port_);
    p.ends.notification = qm::test::tcp_connect(static_cast<uint16_t>(port_ + 1));
    ASSERT_GE(p.ends.request, 0);
    ASSERT_GE(p.ends.notification, 0);
  }

  void join(player& p, const std::string& name, const std::string& reply) {
    connect(p);
    EXPECT_EQ(p.ask("POST lobby/join\n{\"name\": \"" + name + "\"}"), reply);
  }

  uint16_t port_ = 0;
  pid_t pid_ = -1;
  int output_ = -1;  // the server's standard output
};

const std::string players_request = "GET lobby/players\n";

TEST_F(Lobby, ChatReachesEveryPlayer) {
  const int udp = qm::test::udp_peer();
  const sockaddr_in to = qm::test::loopback(port_);
  const std::string phrase = "looking for quillmarigold servers";
  ASSERT_EQ(sendto(udp, phrase.data(), phrase.size(), 0, reinterpret_cast<const sockaddr*>(&to),
                   sizeof to),
            static_cast<ssize_t>(phrase.size()));
  char answer[64] = {};
  EXPECT_GT(recv(udp, answer, sizeof answer - 1, 0), 0);
  EXPECT_STREQ(answer, "i'm a quillmarigold server");
  close(udp);

  player alice, bob;
  join(alice, "alice", "{\"code\": 200, \"id\": 0}\n");
  join(bob, "bob", "{\"code\": 200, \"id\": 1}\n");
  EXPECT_EQ(bob.ask(players_request), "{\"code\": 200, \"players\": [\"alice\", \"bob\"]}\n");

  EXPECT_EQ(alice.ask("POST chat\n{\"text\": \"hello bob\"}"), "{\"code\": 200}\n");
  const std::string said = "POST chat\n{\"from\": \"alice\", \"text\": \"hello bob\"}\n";
  EXPECT_EQ(bob.heard(), said);
  EXPECT_EQ(alice.heard(), said);
}

TEST_F(Lobby, RefusesWhatItCannotServe) {
  player alice, other;
  connect(other);
  EXPECT_EQ(other.ask("POST chat\n{\"text\": \"hello\"}"), "{\"code\": 403}\n");
  join(alice, "alice", "{\"code\": 200, \"id\": 1}\n");

  struct refusal {
    const char* request;
    const char* reply;
  };
  const refusal cases[] = {
      {"POST lobby/join\n{\"name\": \"alice\"}", "{\"code\": 409}\n"},
      {"POST lobby/join\n{\"nick\": \"carol\"}", "{\"code\": 400}\n"},
      {"POST lobby/join\n{\"name\": \"\"}", "{\"code\": 400}\n"},
      {"POST lobby/join\n{\"name\": \"car\\ol\"}", "{\"code\": 400}\n"},
      {"POST lobby/join\n{\"name\": \"0123456789012345678901234567890123\"}", "{\"code\": 400}\n"},
  };
  for (const refusal& c : cases) {
    SCOPED_TRACE(c.request);
    EXPECT_EQ(other.ask(c.request), c.reply);
  }
  EXPECT_EQ(alice.ask("POST chat\n{\"txt\": \"hello\"}"), "{\"code\": 400}\n");
  EXPECT_EQ(alice.ask(players_request), "{\"code\": 200, \"players\": [\"alice\"]}\n");
}

TEST_F(Lobby, ForgetsAPlayerWhoLeft) {
  player alice;
  join(alice, "alice", "{\"code\": 200, \"id\": 0}\n");
  {
    player bob;
    join(bob, "bob", "{\"code\": 200, \"id\": 1}\n");
  }
  const std::string alone = "{\"code\": 200, \"players\": [\"alice\"]}\n";
  EXPECT_TRUE(qm::test::eventually([&] { return alice.ask(players_request) == alone; }));

  player bob_again;
  join(bob_again, "bob", "{\"code\": 200, \"id\": 2}\n");
  EXPECT_EQ(alice.ask("POST chat\n{\"text\": \"welcome back\"}"), "{\"code\": 200}\n");
  EXPECT_EQ(bob_again.heard(), "POST chat\n{\"from\": \"alice\", \"text\": \"welcome back\"}\n");
}

}  // namespace
