#pragma once
// Test helper: sends what a descriptor receives (standard error by default) to
// a temporary file while the object lives, and gives the captured text back.
//
//   qm::test::Capture err;          // fd 2 now goes to a temp file
//   call_that_fails();
//   EXPECT_EQ(err.text(), "...\n"); // everything written so far
//   err.restore();                  // optional: the destructor restores too

#include <cstdio>
#include <cstdlib>
#include <string>

#include "os/file.hpp"
#include "tests/platform.hpp"

namespace qm::test {

class Capture {
 public:
  explicit Capture(int fd = os::STANDARD_ERROR) : target_(fd) {
    file_ = scratch_file();
    if (file_ < 0) return;
    flush();
    saved_ = os::file_duplicate(target_);
    if (saved_ >= 0) os::file_replace(file_, target_);
  }
  ~Capture() {
    restore();
    if (file_ >= 0) os::file_close(file_);
  }
  Capture(const Capture&) = delete;
  Capture& operator=(const Capture&) = delete;

  // False when the redirection could not be set up (nothing is captured then).
  bool ok() const { return file_ >= 0 && saved_ >= 0; }

  // Everything written to the descriptor since the capture began; capturing
  // goes on.
  std::string text() {
    flush();
    return file_ < 0 ? std::string() : read_file(file_);
  }

  // Gives the descriptor its previous target back; the text stays readable.
  void restore() {
    if (saved_ < 0) return;
    flush();
    os::file_replace(saved_, target_);
    os::file_close(saved_);
    saved_ = -1;
  }

 private:
  void flush() const {
    if (target_ == os::STANDARD_ERROR) std::fflush(stderr);
    if (target_ == os::STANDARD_OUTPUT) std::fflush(stdout);
  }

  int target_;
  int file_ = -1;
  int saved_ = -1;
};

}  // namespace qm::test
