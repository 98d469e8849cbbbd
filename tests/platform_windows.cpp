#include <fcntl.h>
#include <io.h>
#include <sys/stat.h>
#include <windows.h>

#include <string>

#include "tests/platform.hpp"

namespace qm::test {

bool make_pipe(int* read_end, int* write_end) {
  int fds[2];
  // As large as a Linux pipe, so that what fills one fills the other.
  if (_pipe(fds, 64 * 1024, _O_BINARY | _O_NOINHERIT) != 0) return false;
  *read_end = fds[0];
  *write_end = fds[1];
  return true;
}

int scratch_file() {
  char directory[MAX_PATH];
  char name[MAX_PATH];
  if (GetTempPathA(sizeof directory, directory) == 0 ||
      GetTempFileNameA(directory, "qm", 0, name) == 0)
    return -1;
  return _open(name, _O_RDWR | _O_BINARY | _O_TEMPORARY | _O_NOINHERIT, _S_IREAD | _S_IWRITE);
}

int64_t read_at(int fd, char* data, size_t length, int64_t offset) {
  // A handle of its own, with its own position: the descriptor's position is
  // where others write.
  const HANDLE h = ReOpenFile(reinterpret_cast<HANDLE>(_get_osfhandle(fd)), GENERIC_READ,
                              FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, 0);
  if (h == INVALID_HANDLE_VALUE) return -1;
  OVERLAPPED at{};
  at.Offset = static_cast<DWORD>(offset & 0xffffffff);
  at.OffsetHigh = static_cast<DWORD>(offset >> 32);
  DWORD n = 0;
  const BOOL ok = ReadFile(h, data, static_cast<DWORD>(length), &n, &at);
  const DWORD err = GetLastError();
  CloseHandle(h);
  if (!ok) return err == ERROR_HANDLE_EOF ? 0 : -1;
  return n;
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

bool set_nonblocking(int) {
  return false;
}

void ignore_broken_pipe() {}
void restore_broken_pipe() {}

int open_descriptor_count() {
  return -1;
}

std::string scratch_directory() {
  char directory[MAX_PATH];
  const DWORD n = GetTempPathA(sizeof directory, directory);
  return n == 0 ? std::string(".\\") : std::string(directory, n);
}

}  // namespace qm::test
