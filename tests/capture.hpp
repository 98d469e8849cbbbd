#pragma once
// Test helper: sends what a descriptor receives (standard error by default) to
// a temporary file while the object lives, and gives the captured text back.
//
//   qm::test::Capture err;          // fd 2 now goes to a temp file
//   call_that_fails();
//   EXPECT_EQ(err.text(), "...\n"); // everything written so far
//   err.restore();                  // optional: the destructor restores too

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

namespace qm::test {

class Capture {
 public:
  explicit Capture(int fd = STDERR_FILENO) : target_(fd) {
    char name[] = "/tmp/qm-capture-XXXXXX";
    file_ = mkstemp(name);
    if (file_ < 0) return;
    unlink(name);
    flush();
    saved_ = dup(target_);
    if (saved_ >= 0) dup2(file_, target_);
  }
  ~Capture() {
    restore();
    if (file_ >= 0) close(file_);
  }
  Capture(const Capture&) = delete;
  Capture& operator=(const Capture&) = delete;

  // False when the redirection could not be set up (nothing is captured then).
  bool ok() const { return file_ >= 0 && saved_ >= 0; }

  // Everything written to the descriptor since the capture began; capturing
  // goes on.
  std::string text() {
    flush();
    std::string out;
    if (file_ < 0) return out;
    char buffer[4096];
    off_t at = 0;
    for (;;) {
      ssize_t n = pread(file_, buffer, sizeof buffer, at);
      if (n <= 0) break;
      out.append(buffer, static_cast<size_t>(n));
      at += n;
    }
    return out;
  }

  // Gives the descriptor its previous target back; the text stays readable.
  void restore() {
    if (saved_ < 0) return;
    flush();
    dup2(saved_, target_);
    close(saved_);
    saved_ = -1;
  }

 private:
  void flush() const {
    if (target_ == STDERR_FILENO) std::fflush(stderr);
    if (target_ == STDOUT_FILENO) std::fflush(stdout);
  }

  int target_;
  int file_ = -1;
  int saved_ = -1;
};

}  // namespace qm::test
