/*
 * Gives the tests pipes, files, sockets, signals and child processes straight from Linux system
 * calls and /proc. Most functions stand alone and report failure by their return value. The child
 * calls go in pairs: what start_child gives goes to stop_child, and a start_program id goes to
 * wait_program until that returns true, or to kill_program. run_child forks, waits and reaps by
 * itself. The SIGPIPE handling saved by ignore_broken_pipe is the one piece of state kept between
 * calls here.
 */
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <pthread.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <thread>

#include "tests/platform.hpp"

namespace qm::test {

namespace {

// One slot: a second ignore_broken_pipe before the restore would save SIG_IGN here and lose the
// first handling.
struct sigaction saved_broken_pipe {};

// Empty but needed: an ignored signal interrupts no system call, and SIGUSR1's default action ends
// the process.
void on_interrupt(int) {}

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
  // Short reads only cost another round: 10000 bytes come as 8192, 1808, then 0. A read error ends
  // the loop too, giving the text so far.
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
  // The flags already set are kept, since F_SETFL replaces them all.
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

namespace {

// Entries of a directory, "." and ".." included; -1 when it cannot be read.
int entries(const char* directory) {
  DIR* d = opendir(directory);
  if (d == nullptr) return -1;
  int count = 0;
  while (readdir(d) != nullptr)
    ++count;
  closedir(d);
  return count;
}

}  // namespace

int open_descriptor_count() {
  // With 0, 1 and 2 open the listing has six entries, the directory's own 3 among them, giving 3.
  const int n = entries("/proc/self/fd");
  return n < 0 ? -1 : n - 3;  // ".", ".." and the directory's own descriptor
}

int thread_count() {
  const int n = entries("/proc/self/task");
  // Only "." and ".." come off: the descriptor reading the directory is no thread.
  return n < 0 ? -1 : n - 2;
}

size_t peak_resident_bytes() {
  std::ifstream in("/proc/self/status");
  for (std::string line; std::getline(in, line);) {
    // The line counts in kB, and stoul skips the blanks and stops before the unit: "VmHWM:  5120
    // kB" gives 5242880.
    if (line.starts_with("VmHWM:")) return std::stoul(line.substr(6)) * 1024;
  }
  return 0;
}

std::string make_directory(const std::string& prefix) {
  std::string pattern = (std::filesystem::temp_directory_path() / prefix).string() + "XXXXXX";
  // mkdtemp writes the chosen name over the X's in place, so pattern then holds the path.
  return mkdtemp(pattern.data()) != nullptr ? pattern : std::string();
}

int64_t descriptor_limit() {
  rlimit r{};
  return getrlimit(RLIMIT_NOFILE, &r) == 0 ? static_cast<int64_t>(r.rlim_cur) : -1;
}

bool set_descriptor_limit(int64_t count) {
  rlimit r{};
  // Read first so that the hard limit goes back unchanged; a count above it makes setrlimit fail
  // without privilege.
  if (getrlimit(RLIMIT_NOFILE, &r) != 0) return false;
  r.rlim_cur = static_cast<rlim_t>(count);
  return setrlimit(RLIMIT_NOFILE, &r) == 0;
}

bool descriptor_open(int fd) {
  return fcntl(fd, F_GETFD) != -1;
}

int set_file_mask(int mask) {
  return static_cast<int>(umask(static_cast<mode_t>(mask)));
}

int file_mode(const std::string& path) {
  struct stat st {};
  if (stat(path.c_str(), &st) != 0) return -1;
  // Drops the file type and keeps setuid, setgid and sticky: 0100600 gives 0600.
  return static_cast<int>(st.st_mode & 07777);
}

void set_socket_timeouts(int fd, int ms) {
  // Split because the microseconds must stay below a million: 2500 ms gives 2 s and 500000 µs. 0
  // means no timeout at all.
  timeval tv{ms / 1000, (ms % 1000) * 1000};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
}

void set_socket_buffers(int fd, int receive, int send) {
  if (receive > 0) setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &receive, sizeof receive);
  if (send > 0) setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &send, sizeof send);
}

// Linux doubles a size set with SO_SNDBUF or SO_RCVBUF and reports the doubled figure, so this is
// not the number given to set_socket_buffers.
int socket_buffer(int fd, bool send) {
  int size = 0;
  socklen_t length = sizeof size;
  getsockopt(fd, SOL_SOCKET, send ? SO_SNDBUF : SO_RCVBUF, &size, &length);
  return size;
}

bool peek_byte(int fd) {
  char c;
  // The end of the stream gives 0 and an empty buffer -1, so both read as false.
  return recv(fd, &c, 1, MSG_PEEK | MSG_DONTWAIT) == 1;
}

int socket_kind(int fd) {
  int type = 0;
  socklen_t length = sizeof type;
  if (getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &length) != 0) return 0;
  return type == SOCK_STREAM ? 1 : type == SOCK_DGRAM ? 2 : 0;
}

bool local_stream_pair(int ends[2]) {
  return socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) == 0;
}

void shutdown_reading(int fd) {
  shutdown(fd, SHUT_RD);
}

void shutdown_writing(int fd) {
  shutdown(fd, SHUT_WR);
}

void reset_on_close(int fd) {
  // Lingering on with zero seconds makes close drop unsent data and send a reset.
  linger abort_close{1, 0};
  setsockopt(fd, SOL_SOCKET, SO_LINGER, &abort_close, sizeof abort_close);
}

bool socket_number_taken(int fd) {
  return fcntl(fd, F_GETFD) != -1;
}

bool kept_from_children(int fd) {
  const int flags = fcntl(fd, F_GETFD);
  return flags != -1 && (flags & FD_CLOEXEC) != 0;
}

tcp_tuning socket_tuning(int fd) {
  tcp_tuning t;
  const auto read = [fd](int level, int name, int* value) {
    int v = 0;
    socklen_t length = sizeof v;
    // Written only on success, so an option the socket does not have keeps its -1.
    if (getsockopt(fd, level, name, &v, &length) == 0) *value = v;
  };
  read(IPPROTO_TCP, TCP_NODELAY, &t.no_delay);
  read(SOL_SOCKET, SO_KEEPALIVE, &t.keepalive);
  read(IPPROTO_TCP, TCP_KEEPIDLE, &t.idle_s);
  read(IPPROTO_TCP, TCP_KEEPINTVL, &t.interval_s);
  read(IPPROTO_TCP, TCP_KEEPCNT, &t.probes);
  read(IPPROTO_TCP, TCP_USER_TIMEOUT, &t.user_timeout_ms);
  return t;
}

int bad_socket_error() {
  return EBADF;
}

bool send_stop_request(bool interrupt) {
  return kill(getpid(), interrupt ? SIGINT : SIGTERM) == 0;
}

std::function<void()> interrupt_calling_thread() {
  // Shared by the thread and the function given back, as both outlive this call. That function
  // must be called exactly once, while the target thread lives: it joins the thread.
  struct state {
    struct sigaction previous {};
    std::atomic<bool> done{false};
    std::thread interrupter;
  };
  auto s = std::make_shared<state>();
  struct sigaction action {};
  action.sa_handler = on_interrupt;  // no SA_RESTART: calls are cut short
  sigemptyset(&action.sa_mask);
  if (sigaction(SIGUSR1, &action, &s->previous) != 0) return {};
  const pthread_t target = pthread_self();
  s->interrupter = std::thread([s, target] {
    // Ends by itself after 20000 signals, at least 4 s, if nobody stops it.
    for (int i = 0; i < 20000 && !s->done; ++i) {
      pthread_kill(target, SIGUSR1);
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
  });
  return [s] {
    s->done = true;
    // Joined before the old handling returns, or a late SIGUSR1 could meet the default action and
    // end the process.
    s->interrupter.join();
    sigaction(SIGUSR1, &s->previous, nullptr);
  };
}

int run_child(const std::string& dir, const char* out, const char* err,
              const std::function<void()>& body, int returned, int timeout_s, int* pid) {
  // Text still buffered would be copied into the child and written twice.
  std::fflush(nullptr);
  const pid_t child = fork();
  if (child == 0) {
    // Status 127 stands for a failed setup. _exit keeps the child from running the parent's exit
    // handlers.
    if (chdir(dir.c_str()) != 0) _exit(127);
    const int o = open(out, O_CREAT | O_WRONLY | O_TRUNC, 0600);
    const int e = open(err, O_CREAT | O_WRONLY | O_TRUNC, 0600);
    if (o < 0 || e < 0 || dup2(o, 1) < 0 || dup2(e, 2) < 0) _exit(127);
    close(o);
    close(e);
    body();
    // _exit flushes no stdio buffers, so text the body printed would be lost without this.
    std::fflush(nullptr);
    _exit(returned);
  }
  *pid = static_cast<int>(child);
  if (child < 0) return -1;
  int status = 0;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(timeout_s);
  // 0 means the child still runs; it is asked again every 5 ms until the deadline.
  while (waitpid(child, &status, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() > deadline) {
      kill(child, SIGKILL);
      // The killed child is still waited for, so that no zombie stays behind.
      waitpid(child, &status, 0);
      return -1;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

int start_child(const std::function<void()>& body, int timeout_s) {
  std::fflush(nullptr);
  const pid_t child = fork();
  if (child == 0) {
    // SIGALRM ends the child if stop_child never comes; the loop below keeps it from returning
    // into the test's code.
    alarm(static_cast<unsigned>(timeout_s));
    body();
    for (;;)
      pause();
  }
  return child < 0 ? -1 : static_cast<int>(child);
}

bool stop_child(int pid) {
  kill(pid, SIGKILL);
  int status = 0;
  return waitpid(pid, &status, 0) == pid;
}

bool under_wine() {
  return false;
}

bool has_child_processes() {
  return true;
}

void end_child(int status) {
  // Nothing is flushed here, so a body flushes first what it wants in its files.
  _exit(status);
}

bool make_terminal(int* read_end, int* write_end) {
  const int master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (master < 0) return false;
  // The other end can be opened only after grantpt and unlockpt.
  const int program_end_fd = grantpt(master) == 0 && unlockpt(master) == 0
                                 ? open(ptsname(master), O_RDWR | O_NOCTTY | O_CLOEXEC)
                                 : -1;
  termios raw{};
  if (program_end_fd < 0 || tcgetattr(program_end_fd, &raw) != 0) {
    if (program_end_fd >= 0) close(program_end_fd);
    close(master);
    return false;
  }
  cfmakeraw(&raw);
  tcsetattr(program_end_fd, TCSANOW, &raw);
  *read_end = master;
  *write_end = program_end_fd;
  return true;
}

int64_t start_program(const std::vector<std::string>& argv, int out_fd, int err_fd) {
  if (argv.empty()) return -1;
  // Built before the fork, because allocating in the child could hang on a lock another thread
  // held.
  std::vector<char*> args;
  for (const std::string& a : argv)
    args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  const pid_t pid = fork();
  if (pid == 0) {
    // The copies dup2 makes stay open across execv, even where out_fd and err_fd are
    // close-on-exec.
    if (dup2(out_fd, STDOUT_FILENO) < 0 || dup2(err_fd, STDERR_FILENO) < 0) _exit(126);
    execv(args[0], args.data());
    // A program that cannot be started still yields an id here; its 127 shows up in wait_program.
    _exit(127);
  }
  return pid > 0 ? pid : -1;
}

bool wait_program(int64_t id, int timeout_ms, program_end* end) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  int status = 0;
  rusage usage{};
  pid_t done = 0;
  // Asks before looking at the clock, so a timeout of 0 still checks once.
  while ((done = wait4(static_cast<pid_t>(id), &status, WNOHANG, &usage)) == 0 &&
         std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  if (done != static_cast<pid_t>(id)) return false;
  end->status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  // Linux gives ru_maxrss in KiB.
  end->peak_bytes = static_cast<int64_t>(usage.ru_maxrss) * 1024;
  return true;
}

// Not for an id wait_program has released: the system may have given that number to another
// process.
void kill_program(int64_t id) {
  kill(static_cast<pid_t>(id), SIGKILL);
  waitpid(static_cast<pid_t>(id), nullptr, 0);
}

}  // namespace qm::test
