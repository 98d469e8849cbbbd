#include "util/line_writer.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "os/file.hpp"
#include "tests/platform.hpp"

namespace qm {
namespace {

using test::read_file;
using test::scratch_file;

struct pipe_ends {
  int read = -1, write = -1;
  pipe_ends() {
    if (!test::make_pipe(&read, &write)) read = write = -1;
  }
  ~pipe_ends() {
    close_read();
    close_write();
  }
  void close_read() {
    if (read >= 0) os::file_close(read);
    read = -1;
  }
  void close_write() {
    if (write >= 0) os::file_close(write);
    write = -1;
  }
};

// Everything until the writing end is closed.
std::string read_all(int fd) {
  std::string text;
  char buffer[8192];
  for (int64_t n; (n = os::file_read(fd, buffer, sizeof buffer)) > 0;)
    text.append(buffer, static_cast<size_t>(n));
  return text;
}

// Reads from fd until text holds want bytes or the deadline passes.
std::string read_for(int fd, size_t want, std::chrono::milliseconds wait) {
  std::string text;
  const auto deadline = std::chrono::steady_clock::now() + wait;
  while (text.size() < want) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0 || os::file_wait_readable(fd, static_cast<int32_t>(left.count())) != 1)
      break;
    char buffer[8192];
    const int64_t n = os::file_read(fd, buffer, sizeof buffer);
    if (n <= 0) break;
    text.append(buffer, static_cast<size_t>(n));
  }
  return text;
}

TEST(LineWriter, FormatsLinesOfEveryLength) {
  // Both sides of the stack buffer's size, and more than a pipe takes whole.
  std::string expected;
  pipe_ends p;
  ASSERT_GE(p.read, 0);
  line_writer* w = line_writer_start(p.write);
  ASSERT_NE(w, nullptr);
  std::string got;
  std::thread reader([&] { got = read_all(p.read); });
  for (size_t length : {0u, 3u, 496u, 497u, 2100u, 5000u}) {
    const std::string value(length, 'v');
    EXPECT_EQ(line_writer_print(w, "Handler : %d - %s\n", 7, value.c_str()), 1);
    expected += "Handler : 7 - " + value + "\n";
  }
  line_writer_stop(w);
  p.close_write();
  reader.join();
  EXPECT_EQ(got, expected);
}

// Lines of up to a little more than a request's 2048 bytes from many threads,
// several megabytes in all: each arrives whole, each thread's in its order, and
// all of them by the flush.
TEST(LineWriter, LinesOfManyThreadsStayWholeAndInOrder) {
  constexpr int threads = 8;
  constexpr int lines = 400;
  auto fill = [](int t, int i) {
    return std::string(static_cast<size_t>((i * 97 + t * 13) % 2100), static_cast<char>('a' + t));
  };
  for (const bool to_pipe : {true, false}) {
    SCOPED_TRACE(to_pipe ? "pipe" : "regular file");
    pipe_ends p;
    const int file = to_pipe ? -1 : scratch_file();
    const int out = to_pipe ? p.write : file;
    ASSERT_GE(out, 0);
    line_writer* w = line_writer_start(out);
    ASSERT_NE(w, nullptr);
    std::string text;
    std::thread reader;
    if (to_pipe) reader = std::thread([&] { text = read_all(p.read); });
    std::vector<std::thread> writers;
    for (int t = 0; t < threads; ++t) {
      writers.emplace_back([&, t] {
        for (int i = 0; i < lines; ++i)
          ASSERT_EQ(line_writer_print(w, "%d %d %s\n", t, i, fill(t, i).c_str()), 1);
      });
    }
    for (std::thread& t : writers)
      t.join();
    EXPECT_EQ(line_writer_flush(w), 1);
    if (!to_pipe) text = read_file(file);  // before the writer stops
    line_writer_stop(w);
    if (to_pipe) {
      p.close_write();
      reader.join();
    } else {
      close(file);
    }

    std::vector<int> next(threads, 0);
    size_t at = 0;
    while (at < text.size()) {
      const size_t end = text.find('\n', at);
      ASSERT_NE(end, std::string::npos);
      const std::string line = text.substr(at, end - at);
      at = end + 1;
      int t = -1, i = -1, used = 0;
      ASSERT_EQ(std::sscanf(line.c_str(), "%d %d %n", &t, &i, &used), 2) << line.substr(0, 40);
      ASSERT_TRUE(t >= 0 && t < threads) << line.substr(0, 40);
      ASSERT_EQ(i, next[t]) << "thread " << t;
      ASSERT_EQ(line.substr(static_cast<size_t>(used)), fill(t, i)) << "thread " << t;
      ++next[t];
    }
    EXPECT_EQ(next, std::vector<int>(threads, lines));
  }
}

// Visible while the program runs: no flush needed, after a quiet time or in
// the middle of a stream of lines.
TEST(LineWriter, LinesAppearWithoutAFlush) {
  pipe_ends p;
  ASSERT_GE(p.read, 0);
  line_writer* w = line_writer_start(p.write);
  ASSERT_NE(w, nullptr);
  EXPECT_EQ(line_writer_add(w, "first\n", 6), 1);
  EXPECT_EQ(read_for(p.read, 6, std::chrono::seconds(5)), "first\n");
  std::string expected;
  for (int i = 0; i < 50; ++i) {
    const std::string line = "line " + std::to_string(i) + "\n";
    line_writer_add(w, line.data(), line.size());
    expected += line;
  }
  EXPECT_EQ(read_for(p.read, expected.size(), std::chrono::seconds(5)), expected);
  line_writer_stop(w);
}

// One thread adding to several writers, and to a new writer after an old one
// stopped (perhaps at the same address): each line reaches its own writer's
// descriptor, and a thread that ended has its lines written all the same.
TEST(LineWriter, LinesGoToTheirOwnWriter) {
  for (int pass = 0; pass < 3; ++pass) {
    const int a = scratch_file(), b = scratch_file();
    ASSERT_GE(a, 0);
    ASSERT_GE(b, 0);
    line_writer* wa = line_writer_start(a);
    line_writer* wb = line_writer_start(b);
    ASSERT_NE(wa, nullptr);
    ASSERT_NE(wb, nullptr);
    const std::string tag = std::to_string(pass);
    line_writer_print(wa, "a%s\n", tag.c_str());
    line_writer_print(wb, "b%s\n", tag.c_str());
    std::thread([&] { line_writer_print(wa, "t%s\n", tag.c_str()); }).join();
    line_writer_print(wa, "a%s\n", tag.c_str());
    EXPECT_EQ(line_writer_flush(wa), 1);
    EXPECT_EQ(line_writer_flush(wb), 1);
    const std::string got_a = read_file(a);
    // Threads' lines may interleave in either order; each line arrives whole.
    std::vector<std::string> lines;
    for (size_t at = 0, end; (end = got_a.find('\n', at)) != std::string::npos; at = end + 1)
      lines.push_back(got_a.substr(at, end - at));
    std::sort(lines.begin(), lines.end());
    EXPECT_EQ(lines, (std::vector<std::string>{"a" + tag, "a" + tag, "t" + tag})) << got_a;
    EXPECT_EQ(read_file(b), "b" + tag + "\n");
    line_writer_stop(wb);
    line_writer_stop(wa);
    close(a);
    close(b);
  }
}

// A reader that stops reading may not hold up an exit for ever.
TEST(LineWriter, FlushGivesUpWhenTheDescriptorTakesNothing) {
  pipe_ends p;
  ASSERT_GE(p.read, 0);
  line_writer* w = line_writer_start(p.write);
  ASSERT_NE(w, nullptr);
  const std::string block(256 * 1024, 'x');  // more than the pipe holds
  ASSERT_EQ(line_writer_add(w, block.data(), block.size()), 1);
  EXPECT_EQ(line_writer_flush(w), 0);
  std::string got;
  std::thread reader([&] { got = read_all(p.read); });
  line_writer_stop(w);  // the reader is back: everything goes out
  p.close_write();
  reader.join();
  EXPECT_EQ(got, block);
}

// With SIGPIPE ignored, a reader that went away is a failure to report, not a
// reason to stop or to wait; the writer drops what it cannot write and goes on.
TEST(WriteWhole, FailsWithEpipeOnAClosedPipe) {
  test::ignore_broken_pipe();
  pipe_ends p;
  p.close_read();
  errno = 0;
  EXPECT_EQ(write_whole(p.write, "x\n", 2), 0);
  EXPECT_EQ(errno, EPIPE);
  line_writer* w = line_writer_start(p.write);
  ASSERT_NE(w, nullptr);
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(line_writer_print(w, "Handler : %d - %s\n", i, "abc"), 1);
    EXPECT_EQ(line_writer_flush(w), 1);
  }
  line_writer_stop(w);
  test::restore_broken_pipe();
}

// A non-blocking descriptor takes what fits; the rest waits for room and
// follows in order.
TEST(WriteWhole, WaitsForRoomOnANonBlockingPipe) {
  pipe_ends p;
  ASSERT_GE(p.read, 0);
  if (!test::set_nonblocking(p.write)) GTEST_SKIP() << "no non-blocking pipes on this platform";
  std::string text;
  for (int i = 0; text.size() < 1000000; ++i)
    text += std::to_string(i) + '\n';
  std::string got;
  std::thread reader([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));  // let the pipe fill first
    got = read_all(p.read);
  });
  EXPECT_EQ(write_whole(p.write, text.data(), text.size()), 1);
  p.close_write();
  reader.join();
  EXPECT_EQ(got, text);
}

}  // namespace
}  // namespace qm
