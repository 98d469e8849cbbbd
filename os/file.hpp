#pragma once
// The descriptor and process calls that differ between POSIX and Windows
// (the C runtime's descriptors there), behind one interface: file_posix.cpp
// and file_windows.cpp implement it. Failures give -1 with errno set.

#include <cstdarg>
#include <cstddef>
#include <cstdint>

namespace qm::os {

constexpr int STANDARD_INPUT = 0;
constexpr int STANDARD_OUTPUT = 1;
constexpr int STANDARD_ERROR = 2;

int64_t file_write(int fd, const char* data, size_t length);
int64_t file_read(int fd, char* data, size_t length);
// Waits until fd takes more (a non-blocking pipe that was full): 0, or -1.
int file_wait_writable(int fd);
// Data to read within timeout_ms: 1, 0 past it, -1 on failure.
int file_wait_readable(int fd, int32_t timeout_ms);
// Opened for reading and writing, created with owner-only rights when
// missing, bytes kept as written (no line-end translation), not inherited.
int file_open_log(const char* path);
int64_t file_seek_end(int fd);
// A copy of fd that no program this process starts inherits.
int file_duplicate(int fd);
// fd2 becomes what fd names, as dup2.
int file_replace(int fd, int fd2);
int file_close(int fd);
// Newlines stay single bytes on fd (a no-op on POSIX).
void file_binary(int fd);
bool file_is_terminal(int fd);
// vprintf to a descriptor, as one write when the text fits 4 KiB.
#if defined(__GNUC__)
__attribute__((format(printf, 2, 0)))
#endif
int file_vprint(int fd, const char* format, va_list args);

int process_id();
// A write to a pipe or socket with no reader fails with EPIPE rather than
// ending the process (POSIX's SIGPIPE; Windows has no such signal).
void ignore_broken_pipe();
// Each client holds two descriptors: the soft limit (often 1024) would cap
// the players far below what the hard one allows. Nothing to do on Windows,
// whose sockets have no such limit.
void raise_descriptor_limit();
// A descriptor held in reserve, to be given up when descriptors run out
// (/dev/null); -1 where there is no such limit to keep one for (Windows).
int file_open_spare();

}  // namespace qm::os
