// The command-line tool as a user runs it: its arguments, and its commands
// against the built demonstration server on the fixed ports.

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "tests/log_lines.hpp"
#include "tests/ports.hpp"

namespace {

using clock_type = std::chrono::steady_clock;
using namespace std::chrono_literals;

// A child process with its standard output and error in files of a scratch
// directory; killed at the end if still running.
class process {
 public:
  process(const qm_test::scratch_dir& dir, const std::string& name, const char* binary,
          const std::vector<std::string>& args)
      : dir_(dir), name_(name) {
    std::vector<char*> argv{const_cast<char*>(binary)};
    for (const std::string& a : args)
      argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    const std::string out = dir.path(name + ".out"), err = dir.path(name + ".err");
    std::fflush(nullptr);
    pid_ = fork();
    if (pid_ == 0) {
      const int in = open("/dev/null", O_RDONLY);
      const int o = open(out.c_str(), O_CREAT | O_WRONLY | O_TRUNC, 0600);
      const int e = open(err.c_str(), O_CREAT | O_WRONLY | O_TRUNC, 0600);
      if (chdir(dir.path().c_str()) != 0 || in < 0 || o < 0 || e < 0 || dup2(in, 0) < 0 ||
          dup2(o, 1) < 0 || dup2(e, 2) < 0)
        _exit(126);
      execv(binary, argv.data());
      _exit(127);
    }
  }
  process(const process&) = delete;
  process& operator=(const process&) = delete;
  ~process() {
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
  }

  // The exit status, or -1 when it has not ended within the wait (it is
  // then killed).
  int finish(std::chrono::milliseconds wait = 20s) {
    const auto until = clock_type::now() + wait;
    int status = 0;
    while (pid_ > 0 && waitpid(pid_, &status, WNOHANG) == 0) {
      if (clock_type::now() > until) return -1;
      std::this_thread::sleep_for(10ms);
    }
    pid_ = 0;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }
  void signal(int number) const { kill(pid_, number); }
  bool running() const { return pid_ > 0 && waitpid(pid_, nullptr, WNOHANG) == 0; }
  std::string out() const { return dir_.read(name_ + ".out"); }
  std::string err() const { return dir_.read(name_ + ".err"); }

 private:
  const qm_test::scratch_dir& dir_;
  std::string name_;
  pid_t pid_ = -1;
};

struct outcome {
  int status;
  std::string out, err;
};

outcome run_tool(const qm_test::scratch_dir& dir, const std::vector<std::string>& args) {
  process p(dir, "tool", QM_CLI_BINARY, args);
  const int status = p.finish();
  return {status, p.out(), p.err()};
}

// Established connections whose local port is port, from /proc/net/tcp.
// The file is no snapshot: read while other tests open and close sockets, it
// may give a connection twice or leave it out. Counted by their peers, a
// connection given twice counts once; one left out shows in a later reading.
size_t established_on(uint16_t port) {
  std::ifstream in("/proc/net/tcp");
  std::string line;
  std::getline(in, line);
  std::set<std::string> peers;
  char local_port[8];
  std::snprintf(local_port, sizeof local_port, ":%04X", port);
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::string slot, local, remote, state;
    fields >> slot >> local >> remote >> state;
    if (local.ends_with(local_port) && state == "01") peers.insert(remote);
  }
  return peers.size();
}

TEST(Tool, BadArgumentsGiveTheUsageAndHelpExplains) {
  qm_test::scratch_dir dir("qm_cli_");
  struct {
    std::vector<std::string> args;
    int status;
    std::string err_begins;
  } cases[] = {
      {{}, 2, "usage: quillmarigold {discover"},
      {{"frobnicate"}, 2, "quillmarigold: unknown command frobnicate"},
      {{"discover", "--timeout", "soon"}, 2, "quillmarigold discover: --timeout"},
      {{"request", "GET"}, 2, "quillmarigold request: METHOD and RESOURCE"},
      {{"request", "--port"}, 2, "quillmarigold request: --port needs a value"},
      {{"request", "--body", "{}", "GET", "x"}, 2, "quillmarigold request: unknown option --body"},
      {{"request", "POST", "x", std::string(64 * 1024, ' ')},
       2,
       "quillmarigold request: the request"},  // over the server's 64 KiB with its line
      {{"listen", "extra"}, 2, "quillmarigold listen: no operands"},
      {{"bench", "--clients", "0"}, 2, "quillmarigold bench: --clients"},
      // Nothing listens there, nothing answers there.
      {{"request", "--port", std::to_string(qm::test::ports::TOOL_NOTHING), "GET", "x"},
       1,
       "quillmarigold: cannot connect"},
      {{"discover", "--timeout", "100", "--port", std::to_string(qm::test::ports::TOOL_NOTHING + 1),
        "127.0.0.1"},
       1,
       ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args.empty() ? "(none)" : c.args[0] + " " + c.args.back().substr(0, 20));
    const outcome o = run_tool(dir, c.args);
    EXPECT_EQ(o.status, c.status);
    EXPECT_EQ(o.out, "");
    EXPECT_TRUE(o.err.starts_with(c.err_begins)) << o.err;
    if (c.status == 2) {
      EXPECT_NE(o.err.find("usage: quillmarigold"), std::string::npos) << o.err;
    }
  }
  for (const char* command : {"discover", "request", "listen", "bench"}) {
    SCOPED_TRACE(command);
    const outcome o = run_tool(dir, {command, "--help"});
    EXPECT_EQ(o.status, 0);
    EXPECT_TRUE(o.out.starts_with(std::string("usage: quillmarigold ") + command)) << o.out;
  }
}

TEST(ToolRun, DiscoversRequestsBenchesAndListensUntilTheServersEnd) {
  qm_test::scratch_dir dir("qm_cli_");
  process server(dir, "server", QM_SERVER_BINARY, {});
  const auto ready_by = clock_type::now() + 8s;
  outcome found{};
  while (clock_type::now() < ready_by && found.out.empty())
    found = run_tool(dir, {"discover", "--timeout", "200", "127.0.0.1"});
  ASSERT_EQ(found.out, "127.0.0.1\n");

  // Client 0, the one the demonstration notifies: no other client may
  // connect before its connections are made.
  process listener(dir, "listen", QM_CLI_BINARY, {"listen"});
  size_t connected = 0;
  while (clock_type::now() < ready_by && (connected = established_on(18643)) == 0)
    std::this_thread::sleep_for(10ms);
  ASSERT_EQ(connected, 1u);
  ASSERT_TRUE(server.running()) << "another server holds the ports";

  outcome o = run_tool(dir, {"discover", "--timeout", "500", "127.0.0.1", "localhost"});
  EXPECT_EQ(o.status, 0);
  EXPECT_EQ(o.out, "127.0.0.1\n");

  o = run_tool(dir, {"request", "POST", "aze/rty", "{\"key\": \"abc\"}"});
  EXPECT_EQ(o.status, 0);
  EXPECT_EQ(o.out, "{\"code\": 200, \"etat\": \"ok\"}\n");
  EXPECT_EQ(o.err, "");

  o = run_tool(dir, {"request", "--timeout", "300", "GET", "aze/rty"});
  EXPECT_EQ(o.status, 1);
  EXPECT_EQ(o.out, "");
  EXPECT_EQ(o.err, "quillmarigold: no reply within 300 ms (a failed request gets none)\n");

  o = run_tool(dir, {"bench", "--clients", "64", "--seconds", "2"});
  EXPECT_EQ(o.status, 0) << o.err;
  const std::vector<std::string> lines = qm_test::split_lines(o.out);
  ASSERT_EQ(lines.size(), 3u) << o.out;
  EXPECT_TRUE(lines[0].starts_with("64 clients, ")) << lines[0];
  EXPECT_TRUE(lines[0].ends_with(" requests, 0 errors")) << lines[0];
  EXPECT_TRUE(lines[1].starts_with("requests per second: ")) << lines[1];
  EXPECT_TRUE(lines[2].starts_with("latency ms: p50 ")) << lines[2];
  EXPECT_NE(lines[2].find(", p99.9 "), std::string::npos) << lines[2];

  // Not client 0: it hears nothing and ends on time.
  o = run_tool(dir, {"listen", "--seconds", "1"});
  EXPECT_EQ(o.status, 0);
  EXPECT_EQ(o.out, "");

  const std::string notification = "POST test\n{\"etat\": \"ok\", \"value\": 42}\n";
  const auto notified_by = clock_type::now() + 16s;
  while (clock_type::now() < notified_by && listener.out() != notification)
    std::this_thread::sleep_for(50ms);
  EXPECT_EQ(listener.out(), notification);

  // The end of the server, sooner than its own 25 seconds.
  server.signal(SIGTERM);
  EXPECT_EQ(listener.finish(10s), 0);
  EXPECT_EQ(listener.out(), notification);
  EXPECT_EQ(listener.err(), "quillmarigold: the server ended the connection\n");
}

}  // namespace
