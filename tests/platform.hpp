#pragma once
// The tests' own seam: what they need of the system beyond the library's
// (pipes, scratch files, signals, descriptor counts), one file per platform
// (platform_posix.cpp, platform_windows.cpp). Descriptor calls the library
// has are in os/file.hpp.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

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
// Threads of this process; -1 where the platform cannot count them.
int thread_count();
// The peak resident size of this process so far, in bytes; 0 when unknown.
size_t peak_resident_bytes();
// A new directory of its own under the system's scratch directory, its
// name starting with prefix; empty when none can be made.
std::string make_directory(const std::string& prefix);
// The process's limit of open descriptors, and a new one; -1 and false where
// there is none to set (Windows).
int64_t descriptor_limit();
bool set_descriptor_limit(int64_t count);
// Whether fd names an open descriptor.
bool descriptor_open(int fd);
// The file mode mask, as umask; -1 where there is none (Windows).
int set_file_mask(int mask);
// The permission bits of a file; -1 where there are none or on failure.
int file_mode(const std::string& path);

// Sockets beyond the library's seam. Blocking receives and sends give up
// after ms; buffer sizes above 0 are set (receive, send).
void set_socket_timeouts(int fd, int ms);
void set_socket_buffers(int fd, int receive, int send);
// The size of fd's send buffer (send) or receive buffer; 0 on failure.
int socket_buffer(int fd, bool send);
// Whether a byte can be read at once, leaving it there.
bool peek_byte(int fd);
// 1 for a stream socket, 2 for a datagram socket, 0 for no open socket.
int socket_kind(int fd);
// A connected pair of local stream sockets whose room frees exactly as its
// reader takes the bytes; false where there is none (Windows).
bool local_stream_pair(int ends[2]);
// Nothing more is read on fd; a reader waiting there wakes (on POSIX).
void shutdown_reading(int fd);
// Nothing more is written on fd: the peer reads the end, and may still answer.
void shutdown_writing(int fd);
// The next close resets the connection instead of ending it.
void reset_on_close(int fd);
// Whether a socket's number still names something open: the socket, or
// what a release parked there (os::socket_release).
bool socket_number_taken(int fd);
// Whether fd is open and no program this process starts inherits it.
bool kept_from_children(int fd);
// A TCP connection's tuning as the system reports it; -1 for each value the
// platform does not report.
struct tcp_tuning {
  int no_delay = -1;
  int keepalive = -1;
  int idle_s = -1;
  int interval_s = -1;
  int probes = -1;
  int user_timeout_ms = -1;
};
tcp_tuning socket_tuning(int fd);
// The error a call on a closed or invalid socket number gives: EBADF on
// POSIX, ENOTSOCK on Windows.
int bad_socket_error();
// Interrupts the calling thread with a signal every 200 µs (its system calls
// not restarted) until the function given back is called; an empty function
// where there are no such signals (Windows).
std::function<void()> interrupt_calling_thread();
// Sends this process a stop request: SIGINT (interrupt) or SIGTERM on POSIX;
// false where it cannot be sent to this process alone (Windows, whose console
// events reach every process of the console).
bool send_stop_request(bool interrupt);

// Whether the tests run under Wine, which lacks some of Windows' behaviour.
bool under_wine();

// Runs body as a child process would, in directory dir, with standard output
// and standard error sent to the files out and err there (created afresh).
// POSIX: in a forked child, ended after timeout_s; Windows: in this process,
// which the body must then not end (has_child_processes() says which), its
// descriptors and directory restored afterwards. Gives the exit status (the
// status end_child gave, returned when the body came back) or -1 for a
// child that did not exit, and the child's process id in *pid.
int run_child(const std::string& dir, const char* out, const char* err,
              const std::function<void()>& body, int returned, int timeout_s, int* pid);
bool has_child_processes();
// Runs body in a child process, which then waits until stop_child, or ends
// after timeout_s should its parent not stop it. Gives its process id; -1 on
// failure or where there are no child processes (Windows).
int start_child(const std::function<void()>& body, int timeout_s);
// Ends a child start_child started and waits for it: false when there was
// none to wait for.
bool stop_child(int pid);
// Ends a body run by run_child with status.
[[noreturn]] void end_child(int status);

// A pseudo-terminal in raw mode (newlines stay single bytes): the end the
// test reads and the end a program writes to; false where there is none
// (Windows).
bool make_terminal(int* read_end, int* write_end);

// Another program, argv[0] its path, started with its standard output and
// error on out_fd and err_fd (its standard input the test's on POSIX, none on
// Windows): an id for the calls below, or -1.
int64_t start_program(const std::vector<std::string>& argv, int out_fd, int err_fd);
struct program_end {
  int status = -1;         // the exit status; -1 for a program that did not exit
  int64_t peak_bytes = 0;  // its peak resident size; 0 when unknown
};
// Waits up to timeout_ms for the program's end: true, with its end, once it
// has ended (the id is released then); false while it runs.
bool wait_program(int64_t id, int timeout_ms, program_end* end);
// Ends a program that still runs at once, and releases the id.
void kill_program(int64_t id);

}  // namespace qm::test
