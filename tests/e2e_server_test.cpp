// Runs the built server as a user would: in a fresh working directory, talking
// to it over loopback on its fixed ports, reading its log, standard output and
// initial standard error once it has ended.

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "tests/log_lines.hpp"

using qm_test::header;
using qm_test::header_stamp;
using qm_test::is_footer;
using qm_test::split_lines;
using clock_type = std::chrono::steady_clock;
using namespace std::chrono_literals;

namespace {

constexpr uint16_t discovery_port = 18624;
constexpr uint16_t request_port = 18642;
constexpr uint16_t notification_port = 18643;
constexpr const char* log_name = "quillmarigold_server.log";

class socket_fd {
 public:
  explicit socket_fd(int fd = -1) : fd_(fd) {}
  socket_fd(socket_fd&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
  socket_fd& operator=(socket_fd&& other) noexcept {
    std::swap(fd_, other.fd_);
    return *this;
  }
  socket_fd(const socket_fd&) = delete;
  socket_fd& operator=(const socket_fd&) = delete;
  ~socket_fd() {
    if (fd_ >= 0) close(fd_);
  }
  int get() const { return fd_; }

 private:
  int fd_;
};

sockaddr_in address(uint32_t host, uint16_t port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(host);
  return a;
}

int remaining_ms(clock_type::time_point deadline) {
  const auto left =
      std::chrono::duration_cast<std::chrono::milliseconds>(deadline - clock_type::now());
  return left.count() > 0 ? static_cast<int>(left.count()) : 0;
}

// One datagram to the discovery port; the answer, if one comes within wait.
std::optional<std::string> ask_discovery(const std::string& text, std::chrono::milliseconds wait) {
  socket_fd s(socket(AF_INET, SOCK_DGRAM, 0));
  if (s.get() < 0) return std::nullopt;
  const sockaddr_in to = address(INADDR_LOOPBACK, discovery_port);
  if (sendto(s.get(), text.data(), text.size(), 0, reinterpret_cast<const sockaddr*>(&to),
             sizeof to) != static_cast<ssize_t>(text.size()))
    return std::nullopt;
  pollfd p{s.get(), POLLIN, 0};
  if (poll(&p, 1, static_cast<int>(wait.count())) != 1) return std::nullopt;
  char buffer[256];
  const ssize_t n = recv(s.get(), buffer, sizeof buffer, 0);
  if (n < 0) return std::nullopt;
  return std::string(buffer, static_cast<size_t>(n));
}

// Connects to a loopback port, retrying while the server is still starting.
socket_fd connect_to(uint16_t port, clock_type::time_point deadline) {
  while (true) {
    socket_fd s(socket(AF_INET, SOCK_STREAM, 0));
    const sockaddr_in to = address(INADDR_LOOPBACK, port);
    if (connect(s.get(), reinterpret_cast<const sockaddr*>(&to), sizeof to) == 0) return s;
    if (clock_type::now() >= deadline) return socket_fd();
    std::this_thread::sleep_for(50ms);
  }
}

// Reads until `count` bytes, a newline when stop_at_newline, the peer's close or the deadline.
std::string read_from(int fd, size_t count, bool stop_at_newline, clock_type::time_point deadline,
                      bool* closed = nullptr) {
  std::string text;
  if (closed) *closed = false;
  while (text.size() < count && !(stop_at_newline && !text.empty() && text.back() == '\n')) {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, remaining_ms(deadline)) != 1) break;
    char buffer[512];
    const size_t want = std::min(sizeof buffer, count - text.size());
    const ssize_t n = read(fd, buffer, stop_at_newline ? 1 : want);
    if (n <= 0) {
      if (closed) *closed = true;
      break;
    }
    text.append(buffer, static_cast<size_t>(n));
  }
  return text;
}

bool send_text(int fd, const std::string& text) {
  return send(fd, text.data(), text.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(text.size());
}

struct client_pair {
  socket_fd request;
  socket_fd notification;
};

// Connections pair in order of acceptance: request first, then notification.
client_pair connect_client(clock_type::time_point deadline) {
  client_pair c{connect_to(request_port, deadline), socket_fd()};
  if (c.request.get() >= 0) c.notification = connect_to(notification_port, deadline);
  return c;
}

// The server's end closes the connection with nothing more on it.
void expect_nothing_until_closed(int fd) {
  bool closed = false;
  EXPECT_EQ(read_from(fd, 64, false, clock_type::now() + 3s, &closed), "");
  EXPECT_TRUE(closed);
}

class ServerRun : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_FALSE(dir_.path().empty()); }

  void TearDown() override {
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      int status = 0;
      wait_for_exit(clock_type::now() + 5s, &status);
    }
  }

  std::string path(const std::string& name) const { return dir_.path(name); }
  std::string read_file(const std::string& name) const { return dir_.read(name); }

  // Standard output into out.txt, or into stdout_fd when one is given;
  // standard error into initial.txt.
  void start(int stdout_fd = -1) {
    wall_start_ = static_cast<long>(std::time(nullptr));
    started_ = clock_type::now();
    std::fflush(nullptr);
    pid_ = fork();
    ASSERT_GE(pid_, 0);
    if (pid_ == 0) {
      const int in = open("/dev/null", O_RDONLY);
      const int out = stdout_fd >= 0
                          ? stdout_fd
                          : open(path("out.txt").c_str(), O_CREAT | O_WRONLY | O_TRUNC, 0600);
      const int err = open(path("initial.txt").c_str(), O_CREAT | O_WRONLY | O_TRUNC, 0600);
      if (chdir(dir_.path().c_str()) != 0 || in < 0 || out < 0 || err < 0 || dup2(in, 0) < 0 ||
          dup2(stdout_fd >= 0 ? stdout_fd : out, 1) < 0 || dup2(err, 2) < 0)
        _exit(126);
      execl(QM_SERVER_BINARY, "quillmarigold_server", static_cast<char*>(nullptr));
      _exit(127);
    }
  }

  // True when the server ended by the deadline; the status is then in *status.
  bool wait_for_exit(clock_type::time_point deadline, int* status) {
    while (true) {
      const pid_t r = waitpid(pid_, status, WNOHANG);
      if (r == pid_) {
        ended_ = clock_type::now();
        ended_pid_ = pid_;
        pid_ = 0;
        return true;
      }
      if (r < 0) {
        pid_ = 0;
        return false;
      }
      if (clock_type::now() >= deadline) return false;
      std::this_thread::sleep_for(20ms);
    }
  }

  double seconds_since_start(clock_type::time_point t) const {
    return std::chrono::duration<double>(t - started_).count();
  }

  // The demonstration's own end: status 0 at about 25 seconds.
  void expect_demonstration_end() {
    int status = 0;
    ASSERT_TRUE(wait_for_exit(started_ + 40s, &status)) << "still running after 40 s";
    ASSERT_TRUE(WIFEXITED(status)) << "raw wait status " << status;
    EXPECT_EQ(WEXITSTATUS(status), 0);
    const double ended_at = seconds_since_start(ended_);
    EXPECT_GE(ended_at, 24.5);
    EXPECT_LE(ended_at, 30.0);
  }

  // The header, with its stamp from this run, as the first line of a fresh log.
  void expect_header(const std::string& line) const {
    const long stamp = header_stamp(line);
    EXPECT_GE(stamp, wall_start_);
    EXPECT_LE(stamp, static_cast<long>(std::time(nullptr)));
    EXPECT_EQ(line, header(ended_pid_, stamp));
  }

  qm_test::scratch_dir dir_{"qm_e2e_"};
  pid_t pid_ = 0;  // the running server
  pid_t ended_pid_ = 0;
  long wall_start_ = 0;
  clock_type::time_point started_;
  clock_type::time_point ended_;
};

const std::string notification = "POST test\n{\"etat\": \"ok\", \"value\": 42}\n";
const std::string reply = "{\"code\": 200, \"etat\": \"ok\"}\n";
const std::string no_log = std::string(
                               "Erreur dans le fichier error ligne 167, Erreur lors de "
                               "l'ouverture du fichier de log : ") +
                           std::strerror(EISDIR) + "\n";
const std::string request_failed =
    "Erreur dans le fichier quillmarigold_server ligne 42, Erreur lors de la reception d'une "
    "requete du client\n";

// The runs that last the demonstration's whole 25 seconds. The sanitizer
// presets leave this suite out, so that CI runs them once, in the test preset.
class FullRun : public ServerRun {};

// One 25-second run covers the whole demonstration.
TEST_F(FullRun, ServesDiscoveryRequestsAndTheTimedNotificationThenEnds) {
  start();
  const auto ready_by = started_ + 8s;

  std::optional<std::string> answer;
  while (!answer && clock_type::now() < ready_by)
    answer = ask_discovery("looking for quillmarigold servers", 200ms);
  ASSERT_EQ(answer, "i'm a quillmarigold server");
  EXPECT_EQ(ask_discovery("looking for", 2s), "i'm a quillmarigold server");
  EXPECT_EQ(ask_discovery("looking for quillmarigold servers\n", 300ms), std::nullopt);

  client_pair first = connect_client(ready_by);
  ASSERT_GE(first.notification.get(), 0);
  ASSERT_TRUE(send_text(first.request.get(), "POST aze/rty\n{\"key\": \"abc\"}"));
  EXPECT_EQ(read_from(first.request.get(), 256, true, clock_type::now() + 5s), reply);
  // Printed while the server runs, not held until the exit.
  while (read_file("out.txt").empty() && clock_type::now() < ready_by)
    std::this_thread::sleep_for(5ms);
  EXPECT_EQ(read_file("out.txt"), "Handler : 0 - abc\n");

  client_pair second = connect_client(ready_by);
  ASSERT_GE(second.notification.get(), 0);
  ASSERT_TRUE(send_text(second.request.get(), "POST aze/rty\n{\"other\": \"abc\"}"));
  EXPECT_EQ(read_from(second.request.get(), 256, true, clock_type::now() + 5s), reply);
  // Filed for POST only: no reply, a failed request in the log.
  ASSERT_TRUE(send_text(second.request.get(), "GET aze/rty\n"));

  const std::string timed =
      read_from(first.notification.get(), notification.size(), false, started_ + 16s);
  const double at = seconds_since_start(clock_type::now());
  EXPECT_EQ(timed, notification);
  EXPECT_GE(at, 9.5);
  EXPECT_LE(at, 14.0);

  expect_demonstration_end();
  // The end of the process closes every connection; nothing else was sent.
  expect_nothing_until_closed(second.notification.get());
  expect_nothing_until_closed(second.request.get());
  expect_nothing_until_closed(first.notification.get());

  const std::vector<std::string> lines = split_lines(read_file(log_name));
  ASSERT_EQ(lines.size(), 4u) << read_file(log_name);
  expect_header(lines[0]);
  EXPECT_EQ(lines[1],
            "Erreur dans le fichier quillmarigold_server ligne 227, Impossible d'executer le "
            "callback");
  EXPECT_EQ(lines[2] + "\n", request_failed);
  EXPECT_TRUE(is_footer(lines[3], ended_pid_, 25)) << lines[3];
  EXPECT_EQ(read_file("out.txt"), "Handler : 0 - abc\nHandler : 1 - (null)\n");
  EXPECT_EQ(read_file("initial.txt"), "");
}

// A log that cannot be opened leaves standard error as it was, and the run
// goes on; with client 0 gone before the tenth second nobody is notified.
TEST_F(FullRun, RunsWithoutALogAndNotifiesNobodyOnceClientZeroIsGone) {
  ASSERT_TRUE(std::filesystem::create_directory(path(log_name)));
  start();
  const auto ready_by = started_ + 8s;

  connect_client(ready_by);  // closed at once: each read fails, the third removes it
  const std::string read_failed =
      "Erreur dans le fichier quillmarigold_server ligne 195, Methode incorrect\n" + request_failed;
  const std::string errors = no_log + read_failed + read_failed + read_failed;
  while (read_file("initial.txt") != errors && clock_type::now() < ready_by)
    std::this_thread::sleep_for(20ms);
  ASSERT_EQ(read_file("initial.txt"), errors);

  client_pair second = connect_client(ready_by);
  ASSERT_GE(second.notification.get(), 0);
  ASSERT_TRUE(send_text(second.request.get(), "POST aze/rty\n{\"key\": \"abc\"}"));
  EXPECT_EQ(read_from(second.request.get(), 256, true, clock_type::now() + 5s), reply);

  expect_demonstration_end();
  expect_nothing_until_closed(second.notification.get());
  EXPECT_EQ(read_file("out.txt"), "Handler : 1 - abc\n");
  // No footer: the end came through exit_ok by name.
  EXPECT_EQ(read_file("initial.txt"), errors);
  EXPECT_TRUE(std::filesystem::is_empty(path(log_name)));
}

// Standard output a pipe: the lines of clients at work together come whole,
// in each client's order, while the server runs.
TEST_F(ServerRun, PrintsWholeLinesInOrderThroughAPipeWhileItRuns) {
  int ends[2];
  ASSERT_EQ(pipe(ends), 0);
  socket_fd out(ends[0]);
  start(ends[1]);
  close(ends[1]);
  const auto ready_by = started_ + 8s;

  constexpr int clients = 6;
  constexpr int requests = 100;
  std::vector<client_pair> pairs;
  for (int i = 0; i < clients; ++i) {
    pairs.push_back(connect_client(ready_by));
    ASSERT_GE(pairs.back().notification.get(), 0);
  }
  std::vector<std::thread> senders;
  std::vector<int> replied(clients, 0);
  for (int i = 0; i < clients; ++i) {
    senders.emplace_back([&, i] {
      for (int n = 0; n < requests; ++n) {
        const std::string body =
            "POST aze/rty\n{\"key\": \"c" + std::to_string(i) + "-" + std::to_string(n) + "\"}";
        if (!send_text(pairs[i].request.get(), body) ||
            read_from(pairs[i].request.get(), 256, true, clock_type::now() + 5s) != reply)
          return;
        ++replied[i];
      }
    });
  }
  for (std::thread& t : senders)
    t.join();
  ASSERT_EQ(replied, std::vector<int>(clients, requests));

  // Every line arrives without the server ending or flushing on purpose.
  std::string text;
  std::vector<int> next(clients, 0);
  const auto shown_by = clock_type::now() + 5s;
  int lines = 0;
  while (lines < clients * requests && clock_type::now() < shown_by) {
    text += read_from(out.get(), 1 << 16, true, shown_by);
    for (size_t end; (end = text.find('\n')) != std::string::npos; text.erase(0, end + 1)) {
      int id = -1, c = -1, n = -1;
      const std::string line = text.substr(0, end);
      ASSERT_EQ(std::sscanf(line.c_str(), "Handler : %d - c%d-%d", &id, &c, &n), 3) << line;
      ASSERT_EQ(line, "Handler : " + std::to_string(id) + " - c" + std::to_string(c) + "-" +
                          std::to_string(n));
      ASSERT_TRUE(id == c && c >= 0 && c < clients) << line;
      ASSERT_EQ(n, next[c]) << line;
      ++next[c];
      ++lines;
    }
  }
  ASSERT_EQ(next, std::vector<int>(clients, requests));
}

TEST_F(ServerRun, EndsAtOnceWithStatusOneWhenAPortIsTaken) {
  struct taken_case {
    const char* name;
    int type;
    uint16_t port;
    const char* endpoint_line;
    const char* launcher_line;
    bool log_opens;
  };
  const std::string in_use = std::strerror(EADDRINUSE);
  const taken_case cases[] = {
      {"UDP discovery port", SOCK_DGRAM, discovery_port,
       "Erreur dans le fichier server_udp ligne 31, Impossible de bind la socket : ",
       "Erreur dans le fichier quillmarigold_server ligne 136, Impossible de bind le serveur UDP "
       ": Erreur lors du bind de la socket",
       true},
      {"TCP notification port", SOCK_STREAM, notification_port,
       "Erreur dans le fichier server_tcp ligne 31, Impossible de bind la socket : ",
       "Erreur dans le fichier quillmarigold_server ligne 160, Impossible de bind les serveurs "
       "TCP : Erreur lors du bind de la socket",
       true},
      // Every line then goes to the initial standard error.
      {"UDP discovery port, no log", SOCK_DGRAM, discovery_port,
       "Erreur dans le fichier server_udp ligne 31, Impossible de bind la socket : ",
       "Erreur dans le fichier quillmarigold_server ligne 136, Impossible de bind le serveur UDP "
       ": Erreur lors du bind de la socket",
       false},
  };
  for (const taken_case& c : cases) {
    SCOPED_TRACE(c.name);
    socket_fd blocker(socket(AF_INET, c.type, 0));
    ASSERT_GE(blocker.get(), 0);
    // Reuse only passes over connections of earlier runs still closing;
    // a listener keeps the port taken all the same.
    const int on = 1;
    if (c.type == SOCK_STREAM) {
      ASSERT_EQ(setsockopt(blocker.get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on), 0);
    }
    const sockaddr_in any = address(INADDR_ANY, c.port);
    ASSERT_EQ(bind(blocker.get(), reinterpret_cast<const sockaddr*>(&any), sizeof any), 0)
        << std::strerror(errno);
    if (c.type == SOCK_STREAM) {
      ASSERT_EQ(listen(blocker.get(), 4), 0);
    }

    std::filesystem::remove_all(path(log_name));
    if (c.log_opens) {
      dir_.write(log_name, "previous run\n");
    } else {
      ASSERT_TRUE(std::filesystem::create_directory(path(log_name)));
    }
    start();
    int status = 0;
    ASSERT_TRUE(wait_for_exit(started_ + 10s, &status)) << "still running after 10 s";
    ASSERT_TRUE(WIFEXITED(status)) << "raw wait status " << status;
    EXPECT_EQ(WEXITSTATUS(status), 1);

    const std::string failure = "Impossible de démarrer le serveur";
    EXPECT_EQ(read_file("out.txt"), "");
    if (!c.log_opens) {
      EXPECT_EQ(read_file("initial.txt"),
                no_log + c.endpoint_line + in_use + "\n" + c.launcher_line + "\n" + failure);
      EXPECT_TRUE(std::filesystem::is_empty(path(log_name)));
      continue;
    }
    EXPECT_EQ(read_file("initial.txt"), failure);
    const std::vector<std::string> lines = split_lines(read_file(log_name));
    ASSERT_EQ(lines.size(), 5u) << read_file(log_name);
    EXPECT_EQ(lines[0], "previous run");
    expect_header(lines[1]);
    EXPECT_EQ(lines[2], c.endpoint_line + in_use);
    EXPECT_EQ(lines[3], c.launcher_line);
    EXPECT_TRUE(is_footer(lines[4], ended_pid_, 0)) << lines[4];
  }
}

// As in `quillmarigold_server | head -1`: standard output is a pipe nobody
// reads any more, so every handler line fails to print; the server serves on.
TEST_F(ServerRun, ServesOnWhenStandardOutputIsAClosedPipe) {
  int pipe_ends[2];
  ASSERT_EQ(pipe(pipe_ends), 0);
  start(pipe_ends[1]);
  close(pipe_ends[1]);
  close(pipe_ends[0]);

  client_pair c = connect_client(started_ + 8s);
  ASSERT_GE(c.notification.get(), 0);
  for (int i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    ASSERT_TRUE(send_text(c.request.get(), "POST aze/rty\n{\"key\": \"abc\"}"));
    EXPECT_EQ(read_from(c.request.get(), 256, true, clock_type::now() + 5s), reply);
  }
  int status = 0;
  EXPECT_FALSE(wait_for_exit(clock_type::now() + 200ms, &status))
      << "ended with raw wait status " << status;
}

}  // namespace
