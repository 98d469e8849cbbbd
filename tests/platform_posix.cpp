#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include "tests/platform.hpp"

namespace qm::test {

namespace {

struct sigaction saved_broken_pipe {};

}  // namespace

bool make_pipe(int* read_end, int* write_end) {
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) return false;
  *read_end = fds[0];
  *write_end = fds[1];
  return true;
}

int scratch_file() {
  char name[] = "/tmp/qm-test-XXXXXX";
  const int fd = mkstemp(name);
  if (fd >= 0) unlink(name);
  return fd;
}

int64_t read_at(int fd, char* data, size_t length, int64_t offset) {
  return pread(fd, data, length, static_cast<off_t>(offset));
}

std::string read_file(int fd) {
  std::string text;
  char buffer[8192];
  for (int64_t at = 0;;) {
    const int64_t n = read_at(fd, buffer, sizeof buffer, at);
    if (n <= 0) break;
    text.append(buffer, static_cast<size_t>(n));
    at += n;
  }
  return text;
}

bool set_nonblocking(int fd) {
  const int flags = fcntl(fd, F_GETFL);
  return flags >= 0 && fcntl(fd, F_SETFL, flags | O_NONBLOCK) == 0;
}

void ignore_broken_pipe() {
  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  sigaction(SIGPIPE, &ignore, &saved_broken_pipe);
}

void restore_broken_pipe() {
  sigaction(SIGPIPE, &saved_broken_pipe, nullptr);
}

int open_descriptor_count() {
  DIR* d = opendir("/proc/self/fd");
  if (d == nullptr) return -1;
  int count = 0;
  while (readdir(d) != nullptr)
    ++count;
  closedir(d);
  return count - 3;  // ".", ".." and the directory's own descriptor
}

std::string scratch_directory() {
  return "/tmp/";
}

}  // namespace qm::test
