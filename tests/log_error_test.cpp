// The log redirects descriptor 2 and ends the process, so every case runs in a
// child process of its own, inside a fresh directory, with its standard output
// and initial standard error captured in files there.

#include "log/error.hpp"

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "os/file.hpp"
#include "tests/log_lines.hpp"
#include "tests/platform.hpp"

namespace fs = std::filesystem;
using qm_test::header;
using qm_test::header_stamp;
using qm_test::is_footer;
using qm_test::split_lines;

namespace {

// The run helper hands 97 to run_child as the status of a body that comes back, so cases that
// finish normally expect kReturned. Cases that leave through an exit operation expect that
// operation's own status. The statuses they use (0, 1, 3, 5, 7 and 42) stay clear of 97 and 98, so
// the outcomes cannot be confused.
constexpr int kReturned = 97;     // the child's body came back
constexpr int kCheckFailed = 98;  // a CHILD_CHECK failed, see failed.txt

// Leaves the failure in a file because descriptor 2 may be the log at this point, and a message
// there would alter the text the parent compares. The relative name falls in the test directory,
// where run reads it back.
[[noreturn]] void child_fail(const char* what, int line) {
  if (std::FILE* f = std::fopen("failed.txt", "ab")) {
    std::fprintf(f, "line %d: %s\n", line, what);
    std::fclose(f);
  }
  qm::test::end_child(kCheckFailed);
}

// The do/while form makes the check one statement, so it stays correct under an unbraced if. The
// condition's own text becomes the message in failed.txt.
#define CHILD_CHECK(cond)                     \
  do {                                        \
    if (!(cond)) child_fail(#cond, __LINE__); \
  } while (0)

// A partly filled table fails both this check and slots_empty, so an opening or an end that stops
// halfway through the slots is noticed either way.
bool slots_filled() {
  const qm::error_state& e = qm::error;
  return e.end && e.exit_ok && e.exit_err && e.exit_status && e.exit_msg && e.add && e.printerr &&
         e.printadd;
}

bool slots_empty() {
  const qm::error_state& e = qm::error;
  return !e.end && !e.exit_ok && !e.exit_err && !e.exit_status && !e.exit_msg && !e.add &&
         !e.printerr && !e.printadd;
}

// -1 on every call where descriptors cannot be counted, so that the checks
// comparing counts hold.
int count_fds() {
  return qm::test::open_descriptor_count();
}

// The number the next new descriptor gets.
int lowest_free_fd() {
  // POSIX gives a duplicate the lowest free number. It is closed at once, so that number is free
  // again when the caller uses it to compute a limit.
  const int fd = qm::os::file_duplicate(2);
  qm::os::file_close(fd);
  return fd;
}

// The pid is kept because the header and footer lines contain it; the parent needs it to rebuild
// the expected text.
struct outcome {
  int pid = -1;
  int status = -1;  // the exit status, -1 when it did not exit
  long before = 0;  // clock bounds of the child's run
  long after = 0;
};

class LogTest : public ::testing::Test {
 protected:
  // A fatal failure in SetUp makes gtest skip the test body, so no child is started without a
  // directory.
  void SetUp() override { ASSERT_FALSE(dir_.path().empty()); }

  std::string path(const std::string& name) const { return dir_.path(name); }
  std::string read(const std::string& name) const { return dir_.read(name); }

  // Runs body in a child inside the test directory: standard output goes to
  // out.txt, the initial standard error to initial.txt.
  outcome run(const std::function<void()>& body) const {
    outcome result;
    // The clock is read in the parent on both sides of the child's run, so a timestamp taken by
    // the child must lie between before and after, bounds included.
    result.before = static_cast<long>(std::time(nullptr));
    result.status = qm::test::run_child(dir_.path(), "out.txt", "initial.txt", body, kReturned, 20,
                                        &result.pid);
    result.after = static_cast<long>(std::time(nullptr));
    // A missing failed.txt also reads as an empty string, so this passes when no check failed. The
    // expectation is not fatal, and the outcome still reaches the caller.
    EXPECT_EQ(read("failed.txt"), "");
    return result;
  }

  // The ASSERT returns from this function only; the calling test goes on to its own checks.
  static void expect_exit(const outcome& o, int status) {
    ASSERT_NE(o.status, -1) << "the child did not exit in time";
    EXPECT_EQ(o.status, status);
  }

  // The cases whose body ends the process need a child process of its own.
  static bool needs_child_processes() { return !qm::test::has_child_processes(); }

  // gtest builds a new fixture object for each test, so each gets its own directory, removed by
  // this member's destructor.
  qm_test::scratch_dir dir_{"qm_log_"};
};

TEST_F(LogTest, AppendsBetweenHeaderAndFooterAndRestoresStandardError) {
  // This line must survive as the first one, which shows that opening appends instead of
  // truncating.
  dir_.write("a.log", "earlier run\n");
  const outcome o = run([] {
    qm::error_finit("a.log");
    CHILD_CHECK(qm::error.state == 1);
    CHILD_CHECK(qm::error.saved_stderr > 2);
    CHILD_CHECK(qm::error.log_path && std::strcmp(qm::error.log_path, "a.log") == 0);
    CHILD_CHECK(slots_filled());
    std::fputs("during\n", stderr);
    // The footer counts whole seconds from start_time.
    qm::error.start_time -= 7;
    qm::error.end();
    CHILD_CHECK(qm::error.state == 0);
    CHILD_CHECK(slots_empty());
    CHILD_CHECK(qm::error.log_path == nullptr);
    CHILD_CHECK(qm::error.start_time == 0);
    std::fputs("after\n", stderr);
  });
  expect_exit(o, kReturned);

  const std::vector<std::string> lines = split_lines(read("a.log"));
  ASSERT_EQ(lines.size(), 4u) << read("a.log");
  EXPECT_EQ(lines[0], "earlier run");
  const long stamp = header_stamp(lines[1]);
  EXPECT_GE(stamp, o.before);
  EXPECT_LE(stamp, o.after);
  // header_stamp does not check the end of the line, so the whole header is rebuilt from the
  // parsed stamp and compared.
  EXPECT_EQ(lines[1], header(o.pid, stamp));
  EXPECT_EQ(lines[2], "during");
  // Moving start_time back by 7 makes the footer show 7, or 8 if a clock second turned meanwhile;
  // is_footer accepts both.
  EXPECT_TRUE(is_footer(lines[3], o.pid, 7)) << lines[3];
  EXPECT_EQ(read("initial.txt"), "after\n");
}

TEST_F(LogTest, CreatesTheFileWithMode0700ReducedByTheUmask) {
  if (qm::test::file_mode(path(".")) < 0) GTEST_SKIP() << "no POSIX file modes on this platform";
  struct mode_case {
    int umask_value;
    int expected;
  };
  // The expected mode is 0700 with the mask's bits cleared: 022 and 077 touch only group and
  // others, 0177 removes the owner's 0100 and leaves 0600, 0577 removes 0500 and leaves 0200.
  // Static storage lets the lambda read the table without a capture.
  static constexpr mode_case cases[] = {
      {0, 0700}, {022, 0700}, {077, 0700}, {0177, 0600}, {0577, 0200},
  };
  const outcome o = run([] {
    for (size_t i = 0; i < std::size(cases); ++i) {
      qm::test::set_file_mask(cases[i].umask_value);
      // From the second pass on, a log is already open and this call ends it first, so the single
      // end after the loop is enough.
      qm::error_finit(("mode" + std::to_string(i) + ".log").c_str());
      CHILD_CHECK(qm::error.state == 1);
    }
    qm::error.end();
  });
  expect_exit(o, kReturned);
  for (size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(qm::test::file_mode(path("mode" + std::to_string(i) + ".log")), cases[i].expected);
  }
}

TEST_F(LogTest, ReopeningEndsTheFirstLogAndKeepsTheInitialStandardError) {
  const outcome o = run([] {
    // Counted before the first opening, so the comparison after the end also catches a descriptor
    // leaked by the reopening.
    const int fds = count_fds();
    qm::error_finit("first.log");
    std::fputs("one\n", stderr);
    qm::error_finit("second.log");
    CHILD_CHECK(qm::error.state == 1);
    CHILD_CHECK(std::strcmp(qm::error.log_path, "second.log") == 0);
    std::fputs("two\n", stderr);
    // If the second opening had saved the current descriptor 2, this text would land in first.log
    // instead of initial.txt.
    qm::error.printerr("to the initial one\n");
    qm::error.end();
    CHILD_CHECK(count_fds() == fds);
    std::fputs("after\n", stderr);
  });
  expect_exit(o, kReturned);

  for (const auto& [name, body] : {std::pair{"first.log", "one"}, std::pair{"second.log", "two"}}) {
    SCOPED_TRACE(name);
    const std::vector<std::string> lines = split_lines(read(name));
    ASSERT_EQ(lines.size(), 3u) << read(name);
    EXPECT_EQ(lines[0], header(o.pid, header_stamp(lines[0])));
    EXPECT_EQ(lines[1], body);
    EXPECT_TRUE(is_footer(lines[2], o.pid, 0)) << lines[2];
  }
  EXPECT_EQ(read("initial.txt"), "to the initial one\nafter\n");
}

TEST_F(LogTest, UnopenablePathIsReportedAndLeavesTheLogClosed) {
  if (needs_child_processes()) GTEST_SKIP() << "exit_ok would end the test: no fork here";
  const outcome o = run([] {
    // Standard input open for writing: printing with no log must not reach it.
    const int in = qm::os::file_open_log("in.txt");
    CHILD_CHECK(in >= 0 && qm::os::file_replace(in, 0) == 0);
    qm::error_finit("no/such/dir/x.log");
    CHILD_CHECK(qm::error.state == 0);
    CHILD_CHECK(slots_empty());
    CHILD_CHECK(qm::error.log_path == nullptr);
    qm::printerr("printerr|");
    qm::printadd("printadd|");
    std::fputs("still here\n", stderr);
    qm::exit_ok();
  });
  expect_exit(o, 0);
  // The text given to printerr is absent: without a log it prints nothing, while printadd still
  // writes to standard error.
  EXPECT_EQ(read("initial.txt"),
            std::string("Erreur dans le fichier error ligne 167, Erreur lors de l'ouverture du "
                        "fichier de log : ") +
                std::strerror(ENOENT) + "\nprintadd|still here\n");
  EXPECT_EQ(read("in.txt"), "");
}

// Descriptors run out at the duplication of standard error: in the opening
// the log stays closed, in the end it stays open.
TEST_F(LogTest, FailedRedirectionsLeaveTheStateTheyFound) {
  if (qm::test::descriptor_limit() < 0) GTEST_SKIP() << "no descriptor limit to lower here";
  const outcome o = run([] {
    const int64_t initial = qm::test::descriptor_limit();
    const auto limit_fds = [](int64_t count) {
      CHILD_CHECK(qm::test::set_descriptor_limit(count));
    };
    const int fds = count_fds();

    // The limit bounds descriptor numbers. If the lowest free one is 3, a limit of 4 lets the log
    // file take 3 and makes the duplicate, which would need 4, fail with EMFILE.
    limit_fds(lowest_free_fd() + 1);  // room for the file only
    qm::error_finit("f.log");
    // The limit is raised before the checks because a failing check has to open failed.txt.
    limit_fds(initial);
    CHILD_CHECK(qm::error.state == 0);
    CHILD_CHECK(qm::error.saved_stderr == -1);
    CHILD_CHECK(slots_empty());
    CHILD_CHECK(count_fds() == fds);

    qm::error_finit("f.log");
    // No new number is available now, but descriptors already open keep working, so the end can
    // still write to the log before its duplication fails.
    limit_fds(lowest_free_fd());
    qm::error.end();
    limit_fds(initial);
    CHILD_CHECK(qm::error.state == 1);
    CHILD_CHECK(slots_filled());
    std::fputs("still the log\n", stderr);
    qm::error.end();
    CHILD_CHECK(qm::error.state == 0);
    CHILD_CHECK(count_fds() == fds);
  });
  expect_exit(o, kReturned);
  const std::string duplication = std::string(
                                      "Erreur dans le fichier error ligne 115, Erreur pendant la "
                                      "duplication : ") +
                                  std::strerror(EMFILE);
  // Only the failed opening reports here. When the end fails, descriptor 2 is still the log, so
  // its two messages go to f.log.
  EXPECT_EQ(read("initial.txt"), duplication +
                                     "\nErreur dans le fichier error ligne 178, Impossible de "
                                     "rediriger la sortie d'erreur standard\n");
  const std::vector<std::string> lines = split_lines(read("f.log"));
  // The failed opening wrote nothing to the file. The failed end had already written its footer,
  // so a second footer follows once the end succeeds.
  ASSERT_EQ(lines.size(), 6u) << read("f.log");
  EXPECT_EQ(lines[0], header(o.pid, header_stamp(lines[0])));
  EXPECT_TRUE(is_footer(lines[1], o.pid, 0)) << lines[1];
  EXPECT_EQ(lines[2], duplication);
  EXPECT_EQ(lines[3],
            "Erreur dans le fichier error ligne 43, Impossible de rediriger la sortie d'erreur "
            "standard");
  EXPECT_EQ(lines[4], "still the log");
  EXPECT_TRUE(is_footer(lines[5], o.pid, 0)) << lines[5];
}

TEST_F(LogTest, ExitOperationsEndTheProcessWithTheirStatus) {
  if (needs_child_processes()) GTEST_SKIP() << "the exits would end the test: no fork here";
  struct exit_case {
    const char* name;
    bool log_open;
    std::function<void()> leave;
    int status;
    const char* printed;  // on standard output, after the pending text
  };
  // In the exit_msg slot case the argument "%d" must come out unchanged, which shows that the
  // formatted text is not used as a format again.
  const exit_case cases[] = {
      {"exit_ok slot", true, [] { qm::error.exit_ok(); }, 0, ""},
      {"exit_err slot", true, [] { qm::error.exit_err(); }, 1, ""},
      {"exit_status slot", true, [] { qm::error.exit_status(42); }, 42, ""},
      {"exit_msg slot", true, [] { qm::error.exit_msg(3, "bye %d %s\n", 9, "%d"); }, 3,
       "bye 9 %d\n"},
      {"exit_ok closed", false, [] { qm::exit_ok(); }, 0, ""},
      {"exit_err closed", false, [] { qm::exit_err(); }, 1, ""},
      {"exit_status closed", false, [] { qm::exit_status(7); }, 7, ""},
      {"exit_msg closed", false, [] { qm::exit_msg(5, "bye\n"); }, 5, "bye\n"},
  };
  for (const exit_case& c : cases) {
    SCOPED_TRACE(c.name);
    std::error_code ignored;
    // The cases share one directory and the log appends, so a leftover file would break both the
    // two-line count and the check that no log exists.
    fs::remove(path("x.log"), ignored);
    const outcome o = run([&c] {
      // Left in the buffer: the exit must flush it.
      std::printf("pending ");
      if (c.log_open) qm::error_finit("x.log");
      c.leave();
    });
    expect_exit(o, c.status);
    EXPECT_EQ(read("out.txt"), std::string("pending ") + c.printed);
    EXPECT_EQ(read("initial.txt"), "");
    if (c.log_open) {
      const std::vector<std::string> lines = split_lines(read("x.log"));
      ASSERT_EQ(lines.size(), 2u) << read("x.log");
      EXPECT_EQ(lines[0], header(o.pid, header_stamp(lines[0])));
      EXPECT_TRUE(is_footer(lines[1], o.pid, 0)) << lines[1];
    } else {
      EXPECT_FALSE(fs::exists(path("x.log")));
    }
  }
}

TEST_F(LogTest, PrintOperationsReachTheirOwnDestinations) {
  const outcome o = run([] {
    qm::error_finit("p.log");
    qm::error.add("add %d|", 1);
    qm::error.printerr("printerr %s|", "two");
    qm::error.printadd("printadd %d %s %c|", 3, "four", '5');
    qm::error.add("\n");
    qm::error.end();
  });
  expect_exit(o, kReturned);
  const std::vector<std::string> lines = split_lines(read("p.log"));
  // The print operations add no newline of their own; the separate add of one keeps the footer on
  // its own line.
  ASSERT_EQ(lines.size(), 3u) << read("p.log");
  EXPECT_EQ(lines[1], "add 1|printadd 3 four 5|");
  EXPECT_EQ(read("initial.txt"), "printerr two|printadd 3 four 5|");
  EXPECT_EQ(read("out.txt"), "");
}

TEST_F(LogTest, ErrorInitNamesTheLogAfterTheTime) {
  const outcome o = run([] {
    qm::error_init();
    CHILD_CHECK(qm::error.state == 1);
    // Opens again while the first log is still open, which must end that one with its footer.
    qm::error_init();
    qm::error.end();
  });
  expect_exit(o, kReturned);

  // Two openings, in one file when they fell in the same second.
  int headers = 0;
  for (const auto& entry : fs::directory_iterator(dir_.path())) {
    const std::string name = entry.path().filename().string();
    if (name.rfind("err-", 0) != 0) continue;
    SCOPED_TRACE(name);
    // 18 characters are "err-" (4), a ten-digit timestamp and ".log" (4); the substr below
    // therefore drops 8 from the size.
    EXPECT_EQ(name.size(), 18u);
    ASSERT_TRUE(name.ends_with(".log"));
    const long stamp = std::stol(name.substr(4, name.size() - 8));
    EXPECT_GE(stamp, o.before);
    EXPECT_LE(stamp, o.after);
    const std::vector<std::string> lines = split_lines(read(name));
    // Each opening leaves a header and a footer, so headers sit at even indexes. Two openings in
    // the same second give four lines in one file, with headers at 0 and 2.
    for (size_t i = 0; i < lines.size(); i += 2) {
      EXPECT_EQ(lines[i], header(o.pid, stamp));
      ++headers;
    }
  }
  EXPECT_EQ(headers, 2);
}

TEST_F(LogTest, RedirectionsReportTheirFailingStep) {
  const outcome o = run([] {
    const int file = qm::os::file_open_log("r.txt");
    CHILD_CHECK(file > 2);
    const int fds = count_fds();

    // redirect_fd2 keeps its source open.
    const int saved = qm::redirect_fd2(1, file);
    CHILD_CHECK(saved >= 0);
    CHILD_CHECK(qm::test::descriptor_open(file));
    CHILD_CHECK(qm::os::file_write(1, "via fd 1\n", 9) == 9);
    // redirect_fd closes it.
    const int into_file = qm::redirect_fd(1, saved);
    CHILD_CHECK(into_file >= 0);
    CHILD_CHECK(!qm::test::descriptor_open(saved));
    qm::os::file_close(into_file);
    CHILD_CHECK(count_fds() == fds);

    const int unused = 900;  // no descriptor of this number is open
    CHILD_CHECK(qm::redirect_fd(unused, file) == -1);
    // Duplicating 1 succeeds here and the replacement fails, so the duplicate has to be closed
    // again; the count below would show it otherwise.
    CHILD_CHECK(qm::redirect_fd(1, unused) == -1);
    CHILD_CHECK(qm::redirect_fd2(unused, file) == -1);
    CHILD_CHECK(qm::redirect_fd2(1, unused) == -1);
    CHILD_CHECK(count_fds() == fds);
    qm::os::file_close(file);
  });
  expect_exit(o, kReturned);
  EXPECT_EQ(read("r.txt"), "via fd 1\n");
  const std::string bad = std::strerror(EBADF);
  // The four messages follow the order of the calls: for each function, first the failed
  // duplication of an unused target, then the failed replacement by an unused source.
  EXPECT_EQ(
      read("initial.txt"),
      "Erreur dans le fichier error ligne 115, Erreur pendant la duplication : " + bad +
          "\nErreur dans le fichier error ligne 120, Erreur pendant le changement de fd : " + bad +
          "\nErreur dans le fichier error ligne 137, Erreur pendant la duplication : " + bad +
          "\nErreur dans le fichier error ligne 142, Erreur pendant le changement de fd : " + bad +
          "\n");
}

}  // namespace
