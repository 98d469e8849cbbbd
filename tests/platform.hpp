#pragma once
// The tests' own seam: what they need of the system beyond the library's
// (pipes, scratch files, signals, descriptor counts), one file per platform
// (platform_posix.cpp, platform_windows.cpp). Descriptor calls the library
// has are in os/file.hpp.

#include <cstddef>
#include <cstdint>
#include <string>

namespace qm::test {

// A pipe whose ends no started program inherits, bytes kept as written.
bool make_pipe(int* read_end, int* write_end);
// A scratch regular file, removed at once or when closed; the descriptor
// stays usable.
int scratch_file();
// Reads length bytes at offset, leaving the file position alone.
int64_t read_at(int fd, char* data, size_t length, int64_t offset);
// Everything in a file from its start.
std::string read_file(int fd);
// The writing end of a pipe takes what fits and no more; false where the
// platform has no such pipe (Windows).
bool set_nonblocking(int fd);
// A write to a pipe with no reader fails with EPIPE instead of ending the
// process, until restore_broken_pipe (nothing to do on Windows, which has no
// such signal).
void ignore_broken_pipe();
void restore_broken_pipe();
// Descriptors open in this process; -1 where the platform cannot count them.
int open_descriptor_count();
// The directory for scratch files, with its separator.
std::string scratch_directory();

}  // namespace qm::test
