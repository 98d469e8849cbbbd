/*
 * Hands the file interface to the matching POSIX calls, so a failure keeps the system's -1 and
 * errno, and a call interrupted by a signal is not retried.
 */
#include <fcntl.h>
#include <poll.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>

#include "os/file.hpp"

namespace qm::os {

// May write less than length: the caller goes on from the count returned.
int64_t file_write(int fd, const char* data, size_t length) {
  return write(fd, data, length);
}

int64_t file_read(int fd, char* data, size_t length) {
  return read(fd, data, length);
}

// Also gives 0 when poll sees an error or a closed reader; the next write then reports it.
int file_wait_writable(int fd) {
  pollfd p{fd, POLLOUT, 0};
  return poll(&p, 1, -1) < 0 ? -1 : 0;
}

int file_wait_readable(int fd, int32_t timeout_ms) {
  pollfd p{fd, POLLIN, 0};
  return poll(&p, 1, timeout_ms);
}

int file_open_log(const char* path) {
  return open(path, O_CREAT | O_RDWR | O_CLOEXEC, 0700);
}

int64_t file_seek_end(int fd) {
  return lseek(fd, 0, SEEK_END);
}

int file_duplicate(int fd) {
  return fcntl(fd, F_DUPFD_CLOEXEC, 0);
}

// dup2 leaves close-on-exec off on a new fd2, so started programs inherit it.
int file_replace(int fd, int fd2) {
  return dup2(fd, fd2);
}

int file_close(int fd) {
  return close(fd);
}

void file_binary(int /*fd*/) {}

bool file_is_terminal(int fd) {
  return isatty(fd) != 0;
}

int file_vprint(int fd, const char* format, va_list args) {
  return vdprintf(fd, format, args);
}

int process_id() {
  return static_cast<int>(getpid());
}

void ignore_broken_pipe() {
  std::signal(SIGPIPE, SIG_IGN);
}

// A process may raise its soft limit up to the hard one without privileges: 1024 of 4096 becomes
// 4096.
void raise_descriptor_limit() {
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == limit.rlim_max) return;
  limit.rlim_cur = limit.rlim_max;
  setrlimit(RLIMIT_NOFILE, &limit);
}

int file_open_spare() {
  return open("/dev/null", O_RDONLY | O_CLOEXEC);
}

}  // namespace qm::os
