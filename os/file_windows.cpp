#include <fcntl.h>
#include <io.h>
#include <process.h>
#include <sys/stat.h>
#include <windows.h>

#include <cerrno>
#include <cstdio>
#include <string>

#include "os/file.hpp"

namespace qm::os {

namespace {

unsigned chunk(size_t length) {
  return length > 0x7fffffff ? 0x7fffffffu : static_cast<unsigned>(length);
}

void no_inherit(int fd) {
  const intptr_t h = _get_osfhandle(fd);
  if (h != -1) SetHandleInformation(reinterpret_cast<HANDLE>(h), HANDLE_FLAG_INHERIT, 0);
}

}  // namespace

int64_t file_write(int fd, const char* data, size_t length) {
  const int n = _write(fd, data, chunk(length));
  // A pipe with no reader: the C runtime says EINVAL, POSIX EPIPE.
  if (n < 0 && (_doserrno == ERROR_NO_DATA || _doserrno == ERROR_BROKEN_PIPE)) errno = EPIPE;
  return n;
}

int64_t file_read(int fd, char* data, size_t length) {
  return _read(fd, data, chunk(length));
}

// Writes here block until they are done: there is nothing to wait for.
int file_wait_writable(int /*fd*/) {
  Sleep(1);
  return 0;
}

int file_wait_readable(int fd, int32_t timeout_ms) {
  const HANDLE h = reinterpret_cast<HANDLE>(_get_osfhandle(fd));
  if (h == INVALID_HANDLE_VALUE) {
    errno = EBADF;
    return -1;
  }
  DWORD available = 0;
  // A pipe: look for bytes, a millisecond at a time.
  if (GetFileType(h) == FILE_TYPE_PIPE) {
    for (int32_t waited = 0;; ++waited) {
      if (!PeekNamedPipe(h, nullptr, 0, nullptr, &available, nullptr))
        return 1;  // ended: a read says so
      if (available > 0) return 1;
      if (timeout_ms >= 0 && waited >= timeout_ms) return 0;
      Sleep(1);
    }
  }
  const DWORD r =
      WaitForSingleObject(h, timeout_ms < 0 ? INFINITE : static_cast<DWORD>(timeout_ms));
  return r == WAIT_OBJECT_0 ? 1 : r == WAIT_TIMEOUT ? 0 : -1;
}

int file_open_log(const char* path) {
  const int fd = _open(path, _O_CREAT | _O_RDWR | _O_BINARY | _O_NOINHERIT, _S_IREAD | _S_IWRITE);
  return fd;
}

int64_t file_seek_end(int fd) {
  return _lseeki64(fd, 0, SEEK_END);
}

int file_duplicate(int fd) {
  const int copy = _dup(fd);
  if (copy >= 0) no_inherit(copy);
  return copy;
}

int file_replace(int fd, int fd2) {
  if (_dup2(fd, fd2) != 0) return -1;
  // The C runtime buffers a standard error that is a file: lines must reach
  // the log as they are written, and keep their single newline.
  if (fd2 == STANDARD_ERROR) {
    std::setvbuf(stderr, nullptr, _IONBF, 0);
    _setmode(fd2, _O_BINARY);
  }
  return fd2;
}

int file_close(int fd) {
  return _close(fd);
}

void file_binary(int fd) {
  _setmode(fd, _O_BINARY);
}

bool file_is_terminal(int fd) {
  return _isatty(fd) != 0;
}

int file_vprint(int fd, const char* format, va_list args) {
  char line[4096];
  va_list again;
  va_copy(again, args);
  const int length = std::vsnprintf(line, sizeof line, format, args);
  int written = -1;
  if (length >= 0 && static_cast<size_t>(length) < sizeof line) {
    written = _write(fd, line, static_cast<unsigned>(length));
  } else if (length >= 0) {
    std::string longer(static_cast<size_t>(length) + 1, '\0');
    std::vsnprintf(longer.data(), longer.size(), format, again);
    written = _write(fd, longer.data(), static_cast<unsigned>(length));
  }
  va_end(again);
  return written;
}

int process_id() {
  return _getpid();
}

void ignore_broken_pipe() {}

void raise_descriptor_limit() {}

int file_open_spare() {
  return -1;
}

}  // namespace qm::os
