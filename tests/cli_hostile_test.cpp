// The command-line tool against a hostile server of the test's own (ports:
// the kernel's): a notification flood, text that would drive a terminal, an
// endless reply line. The tool's output goes to a pseudo-terminal or a pipe.

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "os/file.hpp"
#include "tests/hostile_server.hpp"
#include "tests/platform.hpp"
#include "tests/server_support.hpp"

namespace {

using clock_type = std::chrono::steady_clock;
using namespace std::chrono_literals;
using qm::test::hostile_server;

constexpr int64_t MIB = 1 << 20;
// The tool is built with the sanitizers too; ASan's quarantine alone keeps
// up to 256 MiB of what is freed.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr int64_t MEMORY_BOUND = 512 * MIB;
#else
constexpr int64_t MEMORY_BOUND = 64 * MIB;
#endif

// The tool run with its standard output on a terminal or a pipe, which the
// test reads when it likes, and its standard error on a pipe of its own.
class tool {
 public:
  tool(const std::vector<std::string>& args, bool terminal) {
    int out[2] = {-1, -1}, err[2] = {-1, -1};
    if (!(terminal ? qm::test::make_terminal(&out[0], &out[1])
                   : qm::test::make_pipe(&out[0], &out[1])))
      return;
    out_ = out[0];
    if (!qm::test::make_pipe(&err[0], &err[1])) {
      qm::os::file_close(out[1]);
      return;
    }
    err_ = err[0];
    std::vector<std::string> argv{QM_CLI_BINARY};
    argv.insert(argv.end(), args.begin(), args.end());
    id_ = qm::test::start_program(argv, out[1], err[1]);
    qm::os::file_close(out[1]);
    qm::os::file_close(err[1]);
  }
  tool(const tool&) = delete;
  tool& operator=(const tool&) = delete;
  ~tool() {
    if (id_ >= 0) qm::test::kill_program(id_);
    for (int fd : {out_, err_})
      if (fd >= 0) qm::os::file_close(fd);
  }

  bool started() const { return id_ >= 0; }

  // The standard output up to the tool's end (read through while it
  // writes), or what came within timeout_ms.
  std::string out(int timeout_ms = 20000) { return drain(out_, timeout_ms); }
  std::string err() { return drain(err_, 5000); }

  // The exit status (-1 when it has not ended in time and was killed), and
  // the tool's peak resident size.
  qm::test::program_end finish(std::chrono::milliseconds wait = 20s) {
    qm::test::program_end e;
    if (qm::test::wait_program(id_, static_cast<int>(wait.count()), &e)) id_ = -1;
    return e;
  }

 private:
  static std::string drain(int fd, int timeout_ms) {
    std::string text;
    char buffer[65536];
    const auto until = clock_type::now() + std::chrono::milliseconds(timeout_ms);
    while (clock_type::now() < until) {
      if (qm::os::file_wait_readable(fd, 50) != 1) continue;
      // The end of a terminal whose last writer has gone reads as an error.
      const int64_t n = qm::os::file_read(fd, buffer, sizeof buffer);
      if (n <= 0) break;
      text.append(buffer, static_cast<size_t>(n));
    }
    return text;
  }

  int64_t id_ = -1;
  int out_ = -1;
  int err_ = -1;
};

std::vector<std::string> at(const hostile_server& s, std::vector<std::string> args) {
  args.insert(args.begin() + 1, {"--port", std::to_string(s.port())});
  return args;
}

TEST(ToolHostile, ListenThatCannotKeepUpEndsAndSaysWhy) {
  hostile_server server;
  ASSERT_NE(server.port(), 0);
  // Output nobody reads: the tool stops taking notifications once the pipe
  // is full, as on a slow terminal, while the flood goes on.
  tool listen(at(server, {"listen"}), false);
  ASSERT_TRUE(listen.started());
  ASSERT_TRUE(server.accept_pair());
  const std::string one = "POST n\n{\"v\": 1}\n";
  const bool resets = qm::test::release_resets();  // else the flood only stalls: less time
  const auto flooded = hostile_server::flood(server.notification(), qm::test::repeated(one, 1024),
                                             resets ? 10000 : 3000);
  if (resets) {
    EXPECT_TRUE(flooded.peer_gone) << flooded.bytes << " bytes";
  }

  const std::string out = listen.out();
  const qm::test::program_end e = listen.finish();
  EXPECT_EQ(e.status, 1);
  EXPECT_EQ(listen.err(),
            "quillmarigold: the notification queue is full (limit 4096 notifications, 1048576 "
            "bytes)\n");
  // Whole notifications only, those queued before the end among them.
  EXPECT_EQ(out.size() % one.size(), 0u);
  EXPECT_GE(out.size() / one.size(), 4096u);
  EXPECT_EQ(out.find_first_not_of(one), std::string::npos);
  EXPECT_LT(e.peak_bytes, MEMORY_BOUND);
}

TEST(ToolHostile, RequestDropsANotificationFloodAndGetsItsReply) {
  hostile_server server;
  ASSERT_NE(server.port(), 0);
  tool request(at(server, {"request", "--timeout", "8000", "GET", "x"}), false);
  ASSERT_TRUE(request.started());
  ASSERT_TRUE(server.accept_pair());
  const auto flooded = hostile_server::flood(
      server.notification(), qm::test::repeated("POST n\n{\"v\": 1}\n", 1024), 1000, 256 * MIB);
  EXPECT_FALSE(flooded.peer_gone);
  EXPECT_GT(flooded.bytes, 4 * MIB);
  EXPECT_TRUE(hostile_server::write_all(server.request(), "{\"ok\": 1}\n"));
  EXPECT_EQ(request.out(), "{\"ok\": 1}\n");
  const qm::test::program_end e = request.finish();
  EXPECT_EQ(e.status, 0);
  EXPECT_EQ(request.err(), "");
  EXPECT_LT(e.peak_bytes, MEMORY_BOUND);
}

TEST(ToolHostile, ServerTextIsEscapedOnATerminalOnly) {
  const std::string wild =
      "{\"s\": \"\x1b]0;owned\x07\x1b[2J\xc2\x9b"
      "31m\"}";
  const std::string tame = "{\"s\": \"\\x1b]0;owned\\x07\\x1b[2J\\xc2\\x9b31m\"}";
  const std::string endless(MIB + 2, 'x');
  struct {
    const char* name;
    std::vector<std::string> args;
    bool terminal;
    std::string request_line, notification;  // sent by the server, then it hangs up
    std::string out, err;
    int status;
  } cases[] = {
      {"listen, terminal",
       {"listen"},
       true,
       "",
       "PO\x1bST t\x7f\n" + wild + "\n",
       "PO\\x1bST t\\x7f\n" + tame + "\n",
       "quillmarigold: the server ended the connection\n",
       0},
      {"listen, pipe",
       {"listen"},
       false,
       "",
       "PO\x1bST t\x7f\n" + wild + "\n",
       "PO\x1bST t\x7f\n" + wild + "\n",
       "quillmarigold: the server ended the connection\n",
       0},
      {"request, terminal", {"request", "GET", "x"}, true, wild + "\n", "", tame + "\n", "", 0},
      {"request, pipe", {"request", "GET", "x"}, false, wild + "\n", "", wild + "\n", "", 0},
      {"endless reply",
       {"request", "GET", "x"},
       false,
       endless,
       "",
       "",
       "quillmarigold: the connection was closed before a reply: a line from the server is "
       "longer than 1048576 bytes\n",
       1},
  };
  int probe[2] = {-1, -1};
  const bool terminals = qm::test::make_terminal(&probe[0], &probe[1]);
  for (const int fd : probe)
    if (fd >= 0) qm::os::file_close(fd);
  std::string not_run;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.terminal && !terminals) {
      not_run += std::string(not_run.empty() ? "" : ", ") + c.name;
      continue;
    }
    hostile_server server;
    ASSERT_NE(server.port(), 0);
    tool t(at(server, c.args), c.terminal);
    ASSERT_TRUE(t.started());
    ASSERT_TRUE(server.accept_pair());
    // The request is in before the reply goes.
    if (!c.request_line.empty()) {
      EXPECT_EQ(qm::test::read_count(server.request(), 6), "GET x\n");
    }
    hostile_server::write_all(server.request(), c.request_line);
    EXPECT_TRUE(hostile_server::write_all(server.notification(), c.notification));
    if (c.status == 0) server.hang_up();
    EXPECT_EQ(t.out(), c.out);
    EXPECT_EQ(t.finish().status, c.status);
    EXPECT_EQ(t.err(), c.err);
  }
  // The pipe's cases ran; a failure among them is still this test's failure.
  if (!not_run.empty()) GTEST_SKIP() << "no pseudo-terminal on this platform: " << not_run;
}

}  // namespace
