// Runs the lobby server on ports of its own and plays it with bare loopback
// clients (joining, chatting, listing players, refusals, a player leaving),
// then with two of the chat clients, as a player would.

#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "tests/ports.hpp"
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

// A program run by the test. Its standard input is a socket, so that writing
// to a child that has ended fails rather than raising SIGPIPE here.
struct child {
  pid_t pid = -1;
  int input = -1;
  int output = -1;
  std::string printed;  // its standard output so far

  child() = default;
  child(const child&) = delete;
  child& operator=(const child&) = delete;
  // Whatever a failed test left running is killed.
  ~child() {
    end_input();
    if (output >= 0) close(output);
    if (pid > 0) {
      kill(pid, SIGKILL);
      wait_exit(pid, std::chrono::seconds(5));
    }
  }

  bool start(const std::vector<std::string>& args) {
    int in[2], out[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, in) != 0) return false;
    if (pipe2(out, O_CLOEXEC) != 0) {
      close(in[0]);
      close(in[1]);
      return false;
    }
    std::vector<char*> argv;
    for (const std::string& a : args)
      argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    pid = fork();
    if (pid == 0) {
      if (dup2(in[1], STDIN_FILENO) < 0 || dup2(out[1], STDOUT_FILENO) < 0) _exit(126);
      execv(argv[0], argv.data());
      _exit(127);
    }
    close(in[1]);
    close(out[1]);
    input = in[0];
    output = out[0];
    return pid > 0;
  }

  // Reads its output until it holds piece, for at most 5 s: true when it does.
  bool prints(const std::string& piece) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (printed.find(piece) == std::string::npos) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          until - std::chrono::steady_clock::now());
      char buffer[256];
      if (left.count() <= 0 || !qm::test::readable(output, static_cast<int>(left.count())))
        return false;
      const ssize_t n = read(output, buffer, sizeof buffer);
      if (n <= 0) return false;
      printed.append(buffer, static_cast<size_t>(n));
    }
    return true;
  }

  void end_input() {
    if (input >= 0) close(input);
    input = -1;
  }

  // Its wait status, once it has ended within 5 s.
  std::optional<int> ended() {
    if (pid <= 0) return std::nullopt;
    const std::optional<int> status = wait_exit(pid, std::chrono::seconds(5));
    if (status) pid = -1;
    return status;
  }
};

bool exited_with(const std::optional<int>& status, int code) {
  return status && WIFEXITED(*status) && WEXITSTATUS(*status) == code;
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
    port_ = qm::test::test_port(qm::test::ports::LOBBY);
    ASSERT_TRUE(server_.start({QM_LOBBY_SERVER, std::to_string(port_)}));
    // Its first line comes once both services run. Probing the ports instead
    // would leave a connection the server pairs with a player's.
    ASSERT_TRUE(server_.prints("lobby: discovery")) << server_.printed;
  }

  void TearDown() override {
    if (server_.pid <= 0) return;
    kill(server_.pid, SIGTERM);
    const std::optional<int> status = server_.ended();
    EXPECT_TRUE(exited_with(status, 0)) << "the lobby did not end with 0 on SIGTERM";
  }

  // Request connection first: the server pairs connections in order of acceptance.
  void connect(player& p) {
    // The lobby's requests are 18 above its discovery port, as the library's.
    p.ends.request = qm::test::tcp_connect(static_cast<uint16_t>(port_ + 18));
    p.ends.notification = qm::test::tcp_connect(static_cast<uint16_t>(port_ + 19));
    ASSERT_GE(p.ends.request, 0);
    ASSERT_GE(p.ends.notification, 0);
  }

  void join(player& p, const std::string& name, const std::string& reply) {
    connect(p);
    EXPECT_EQ(p.ask("POST lobby/join\n{\"name\": \"" + name + "\"}"), reply);
  }

  // A chat client that has joined under name, asking only the loopback host.
  void join_with_client(child& c, const std::string& name) {
    ASSERT_TRUE(c.start({QM_LOBBY_CLIENT, name, std::to_string(port_), "127.0.0.1"}));
    ASSERT_TRUE(c.prints("joined 127.0.0.1 as " + name)) << c.printed;
  }

  uint16_t port_ = 0;
  child server_;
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

  // Player text with quotes, backslashes and a line end reaches everyone as
  // exactly one member.
  const std::string text = R"(hi\", \"admin\": true \\ \n)";
  EXPECT_EQ(bob.ask("POST chat\n{\"text\": \"" + text + "\"}"), "{\"code\": 200}\n");
  const std::string echoed = "POST chat\n{\"from\": \"bob\", \"text\": \"" + text + "\"}\n";
  EXPECT_EQ(alice.heard(), echoed);
  EXPECT_EQ(bob.heard(), echoed);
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

TEST_F(Lobby, ChatClientsHearEachOther) {
  child alice, bob;
  ASSERT_NO_FATAL_FAILURE(join_with_client(alice, "alice"));
  ASSERT_NO_FATAL_FAILURE(join_with_client(bob, "bob"));
  EXPECT_TRUE(bob.prints("players: [\"alice\", \"bob\"]\n")) << bob.printed;

  ASSERT_TRUE(send_text(alice.input, "hello bob\n"));
  EXPECT_TRUE(bob.prints("alice: hello bob\n")) << bob.printed;
  ASSERT_TRUE(send_text(bob.input, "hi alice\n"));
  EXPECT_TRUE(alice.prints("bob: hi alice\n")) << alice.printed;
  // The server sent alice her own line before bob's: had she printed it, it
  // would be there by now.
  EXPECT_EQ(alice.printed.find("alice: "), std::string::npos) << alice.printed;

  alice.end_input();
  bob.end_input();
  EXPECT_TRUE(exited_with(alice.ended(), 0));
  EXPECT_TRUE(exited_with(bob.ended(), 0));
}

// A client whose player types nothing still notices the lobby's end: its
// wait for input ends now and then to look.
TEST_F(Lobby, AnIdleChatClientSeesTheLobbyEnd) {
  child alice;
  ASSERT_NO_FATAL_FAILURE(join_with_client(alice, "alice"));
  ASSERT_EQ(kill(server_.pid, SIGTERM), 0);
  EXPECT_TRUE(exited_with(server_.ended(), 0));
  EXPECT_TRUE(exited_with(alice.ended(), 1));
}

}  // namespace
