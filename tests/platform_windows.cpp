// winsock2.h before windows.h, which would bring the older winsock.h.
#include <winsock2.h>

#include <fcntl.h>
#include <io.h>
#include <sys/stat.h>
#include <windows.h>
// After windows.h: the process memory call kernel32 has.
#define PSAPI_VERSION 2
#include <psapi.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <string>

#include "tests/platform.hpp"

namespace qm::test {

// Binary mode keeps the C runtime from turning "\n" into "\r\n"; _O_NOINHERIT plays the part of
// O_CLOEXEC.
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
  // GetTempFileNameA, given 0, has already created the file, so it is opened without _O_CREAT.
  // _O_TEMPORARY deletes it when its last descriptor closes.
  return _open(name, _O_RDWR | _O_BINARY | _O_TEMPORARY | _O_NOINHERIT, _S_IREAD | _S_IWRITE);
}

// Sharing covers deletion too, since scratch_file's descriptor holds the file open as
// delete-on-close and the second open would otherwise be refused.
int64_t read_at(int fd, char* data, size_t length, int64_t offset) {
  // A handle of its own, with its own position: the descriptor's position is
  // where others write.
  const HANDLE h = ReOpenFile(reinterpret_cast<HANDLE>(_get_osfhandle(fd)), GENERIC_READ,
                              FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, 0);
  if (h == INVALID_HANDLE_VALUE) return -1;
  OVERLAPPED at{};
  // The 64-bit offset goes in two halves: 0x100000010 gives Offset 0x10 and OffsetHigh 1.
  at.Offset = static_cast<DWORD>(offset & 0xffffffff);
  at.OffsetHigh = static_cast<DWORD>(offset >> 32);
  DWORD n = 0;
  const BOOL ok = ReadFile(h, data, static_cast<DWORD>(length), &n, &at);
  // Taken before CloseHandle, which may change the last error.
  const DWORD err = GetLastError();
  CloseHandle(h);
  // Reading at the end through an OVERLAPPED offset fails with ERROR_HANDLE_EOF; it becomes 0, as
  // pread would give.
  if (!ok) return err == ERROR_HANDLE_EOF ? 0 : -1;
  return n;
}

std::string read_file(int fd) {
  std::string text;
  char buffer[8192];
  for (int64_t at = 0;;) {
    const int64_t n = read_at(fd, buffer, sizeof buffer, at);
    // Both the end (0) and a failure (-1) stop here, with the text read so far.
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

int thread_count() {
  return -1;
}

size_t peak_resident_bytes() {
  PROCESS_MEMORY_COUNTERS counters{};
  counters.cb = sizeof counters;
  // Already in bytes, so nothing is scaled.
  return K32GetProcessMemoryInfo(GetCurrentProcess(), &counters, sizeof counters)
             ? counters.PeakWorkingSetSize
             : 0;
}

std::string make_directory(const std::string& prefix) {
  // Shared by all calls, and atomic so that two threads never take the same number: prefix "a" in
  // process 4120 gives a4120_0, then a4120_1.
  static std::atomic<unsigned> next{0};
  std::error_code failed;
  const std::filesystem::path base = std::filesystem::temp_directory_path(failed);
  if (failed) return "";
  for (int attempt = 0; attempt < 100; ++attempt) {
    const std::filesystem::path p =
        base / (prefix + std::to_string(GetCurrentProcessId()) + "_" + std::to_string(next++));
    // A directory that already exists, perhaps from an earlier process with the same id, gives
    // false, and the next number is tried, up to 100 times.
    if (std::filesystem::create_directory(p, failed)) return p.string();
  }
  return "";
}

int64_t descriptor_limit() {
  return -1;
}

bool set_descriptor_limit(int64_t) {
  return false;
}

bool descriptor_open(int fd) {
  return _get_osfhandle(fd) != -1;
}

int set_file_mask(int) {
  return -1;
}

int file_mode(const std::string&) {
  return -1;
}

void set_socket_timeouts(int fd, int ms) {
  // Winsock takes these timeouts as a DWORD of milliseconds, not a timeval.
  const DWORD wait = static_cast<DWORD>(ms);
  // fd is the socket handle itself, not a C runtime descriptor. Going through unsigned keeps a
  // value with the top bit set from being sign-extended to 64 bits.
  const SOCKET s = static_cast<SOCKET>(static_cast<unsigned>(fd));
  setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, reinterpret_cast<const char*>(&wait), sizeof wait);
  setsockopt(s, SOL_SOCKET, SO_SNDTIMEO, reinterpret_cast<const char*>(&wait), sizeof wait);
}

void set_socket_buffers(int fd, int receive, int send) {
  const SOCKET s = static_cast<SOCKET>(static_cast<unsigned>(fd));
  if (receive > 0)
    setsockopt(s, SOL_SOCKET, SO_RCVBUF, reinterpret_cast<const char*>(&receive), sizeof receive);
  if (send > 0)
    setsockopt(s, SOL_SOCKET, SO_SNDBUF, reinterpret_cast<const char*>(&send), sizeof send);
}

int socket_buffer(int fd, bool send) {
  int size = 0;
  int length = sizeof size;
  getsockopt(static_cast<SOCKET>(static_cast<unsigned>(fd)), SOL_SOCKET,
             send ? SO_SNDBUF : SO_RCVBUF, reinterpret_cast<char*>(&size), &length);
  return size;
}

// Called once the socket reads as readable, so the receive does not wait.
bool peek_byte(int fd) {
  char c;
  // Only a waiting byte gives 1; the end of the stream (0) and an error (-1) read as false.
  return recv(static_cast<SOCKET>(static_cast<unsigned>(fd)), &c, 1, MSG_PEEK) == 1;
}

int socket_kind(int fd) {
  int type = 0;
  int length = sizeof type;
  // Fails for a number that is no open socket, which socket_number_taken relies on.
  if (getsockopt(static_cast<SOCKET>(static_cast<unsigned>(fd)), SOL_SOCKET, SO_TYPE,
                 reinterpret_cast<char*>(&type), &length) != 0)
    return 0;
  return type == SOCK_STREAM ? 1 : type == SOCK_DGRAM ? 2 : 0;
}

bool local_stream_pair(int*) {
  return false;
}

void shutdown_reading(int fd) {
  shutdown(static_cast<SOCKET>(static_cast<unsigned>(fd)), SD_RECEIVE);
}

void shutdown_writing(int fd) {
  shutdown(static_cast<SOCKET>(static_cast<unsigned>(fd)), SD_SEND);
}

void reset_on_close(int fd) {
  // On with zero seconds: closing drops unsent data and resets the connection.
  linger abort_close{1, 0};
  setsockopt(static_cast<SOCKET>(static_cast<unsigned>(fd)), SOL_SOCKET, SO_LINGER,
             reinterpret_cast<const char*>(&abort_close), sizeof abort_close);
}

namespace {

SOCKET socket_of(int fd) {
  return static_cast<SOCKET>(static_cast<unsigned>(fd));
}

}  // namespace

// A released socket stays open until closed.
bool socket_number_taken(int fd) {
  return socket_kind(fd) != 0;
}

bool kept_from_children(int fd) {
  DWORD flags = 0;
  // Sockets are kernel handles, so the inherit flag can be read like any handle's; a closed one
  // fails the call and gives false.
  return GetHandleInformation(reinterpret_cast<HANDLE>(socket_of(fd)), &flags) != 0 &&
         (flags & HANDLE_FLAG_INHERIT) == 0;
}

tcp_tuning socket_tuning(int fd) {
  // Options the compiler's headers may lack, with the values the system
  // gives them.
  constexpr int KEEPALIVE_IDLE_S = 3;       // TCP_KEEPALIVE
  constexpr int MAX_RETRANSMIT_S = 5;       // TCP_MAXRT
  constexpr int KEEPALIVE_COUNT = 16;       // TCP_KEEPCNT
  constexpr int KEEPALIVE_INTERVAL_S = 17;  // TCP_KEEPINTVL
  tcp_tuning t;
  const auto read = [fd](int level, int name, int* value) {
    DWORD v = 0;
    int length = sizeof v;
    // An option this system does not know leaves the -1 in place.
    if (getsockopt(socket_of(fd), level, name, reinterpret_cast<char*>(&v), &length) == 0)
      *value = static_cast<int>(v);
  };
  read(IPPROTO_TCP, TCP_NODELAY, &t.no_delay);
  read(SOL_SOCKET, SO_KEEPALIVE, &t.keepalive);
  read(IPPROTO_TCP, KEEPALIVE_IDLE_S, &t.idle_s);
  read(IPPROTO_TCP, KEEPALIVE_INTERVAL_S, &t.interval_s);
  read(IPPROTO_TCP, KEEPALIVE_COUNT, &t.probes);
  read(IPPROTO_TCP, MAX_RETRANSMIT_S, &t.user_timeout_ms);
  // The limit is read in seconds: 30 becomes 30000. The test keeps -1 as "not reported".
  if (t.user_timeout_ms > 0) t.user_timeout_ms *= 1000;
  return t;
}

int bad_socket_error() {
  return ENOTSOCK;
}

std::function<void()> interrupt_calling_thread() {
  // Callers must test the function before calling it, as calling an empty one throws.
  return {};
}

bool send_stop_request(bool /*interrupt*/) {
  return false;
}

namespace {

// Thrown by end_child to unwind the body back to run_child, since ending the process would end the
// tests. It must be thrown on the thread running the body, and a catch-all inside the body would
// stop it.
struct child_ended {
  int status;
};

}  // namespace

// The body runs on the calling thread, so no time limit applies and *pid is this process. out and
// err are opened after the directory change, so relative names land in dir.
int run_child(const std::string& dir, const char* out, const char* err,
              const std::function<void()>& body, int returned, int, int* pid) {
  *pid = static_cast<int>(GetCurrentProcessId());
  // Flushed before the switch, or text printed earlier would end up in the body's file.
  std::fflush(nullptr);
  const std::filesystem::path home = std::filesystem::current_path();
  std::filesystem::current_path(dir);
  // Copies of the real output and error, the only way back once 1 and 2 are replaced.
  const int saved_out = _dup(1);
  const int saved_err = _dup(2);
  const int o = _open(out, _O_CREAT | _O_WRONLY | _O_TRUNC | _O_BINARY, _S_IREAD | _S_IWRITE);
  const int e = _open(err, _O_CREAT | _O_WRONLY | _O_TRUNC | _O_BINARY, _S_IREAD | _S_IWRITE);
  int status = -1;
  // _dup2 gives 0 on success here, not the new descriptor as on POSIX. If any step fails, the body
  // is skipped and status stays -1.
  if (o >= 0 && e >= 0 && _dup2(o, 1) == 0 && _dup2(e, 2) == 0) {
    _close(o);
    _close(e);
    try {
      body();
      status = returned;
    } catch (const child_ended& ended) {
      status = ended.status;
    }
    // Flushed while 1 and 2 still lead to the body's files; later the text would go to the tests'
    // own output.
    std::fflush(nullptr);
  }
  // Putting the copies back also closes the body's files, which 1 and 2 were the last to hold.
  _dup2(saved_out, 1);
  _dup2(saved_err, 2);
  _close(saved_out);
  _close(saved_err);
  std::filesystem::current_path(home);
  return status;
}

int start_child(const std::function<void()>&, int) {
  return -1;
}

bool stop_child(int) {
  return false;
}

bool under_wine() {
  const HMODULE ntdll = GetModuleHandleA("ntdll.dll");
  // Wine's ntdll exports this function and Windows' own does not.
  return ntdll != nullptr && GetProcAddress(ntdll, "wine_get_version") != nullptr;
}

bool has_child_processes() {
  return false;
}

void end_child(int status) {
  throw child_ended{status};
}

bool make_terminal(int* /*read_end*/, int* /*write_end*/) {
  return false;
}

namespace {

// One argument as the C runtime's command-line parser reads it back.
std::string quoted(const std::string& arg) {
  // Backslashes alone need no quoting, so C:\a passes as it is. An empty argument must become ""
  // or it would vanish from the command line.
  if (!arg.empty() && arg.find_first_of(" \t\"") == std::string::npos) return arg;
  std::string q = "\"";
  size_t backslashes = 0;
  for (const char c : arg) {
    if (c == '\\') {
      ++backslashes;
      continue;
    }
    // Backslashes before a quote are doubled, and the quote escaped.
    q.append(c == '"' ? backslashes * 2 + 1 : backslashes, '\\');
    backslashes = 0;
    q += c;
  }
  q.append(backslashes * 2, '\\');  // before the closing quote
  return q + '"';
}

// An inheritable copy of a descriptor's handle, for one child.
HANDLE inheritable(int fd) {
  // The descriptor's own handle may be non-inheritable, as make_pipe's are, so a copy is made
  // instead of changing it. The caller closes the copy; null means failure.
  HANDLE copy = nullptr;
  const HANDLE h = reinterpret_cast<HANDLE>(_get_osfhandle(fd));
  if (h == INVALID_HANDLE_VALUE || !DuplicateHandle(GetCurrentProcess(), h, GetCurrentProcess(),
                                                    &copy, 0, TRUE, DUPLICATE_SAME_ACCESS))
    return nullptr;
  return copy;
}

}  // namespace

int64_t start_program(const std::vector<std::string>& argv, int out_fd, int err_fd) {
  if (argv.empty()) return -1;
  std::string command;
  // Windows passes one command line, not a list. quoted never gives an empty string, so only the
  // first argument goes without a space before it.
  for (const std::string& a : argv)
    command += (command.empty() ? "" : " ") + quoted(a);
  SECURITY_ATTRIBUTES inherited{sizeof inherited, nullptr, TRUE};
  // Reading NUL gives the end at once, so the program never waits for input. The handle must be
  // inheritable to reach it.
  const HANDLE in = CreateFileA("NUL", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, &inherited,
                                OPEN_EXISTING, 0, nullptr);
  const HANDLE out = inheritable(out_fd);
  const HANDLE err = inheritable(err_fd);
  STARTUPINFOA startup{};
  startup.cb = sizeof startup;
  startup.dwFlags = STARTF_USESTDHANDLES;
  startup.hStdInput = in;
  startup.hStdOutput = out;
  startup.hStdError = err;
  PROCESS_INFORMATION started{};
  // The process is created only when all three handles are good.
  const bool ok = in != INVALID_HANDLE_VALUE && out != nullptr && err != nullptr &&
                  CreateProcessA(argv[0].c_str(), command.data(), nullptr, nullptr, TRUE, 0,
                                 nullptr, nullptr, &startup, &started);
  // Closed whether or not the start worked: a pipe's writing end left open here would keep its
  // reader from ever seeing the end. A failed CreateFileA gives INVALID_HANDLE_VALUE, a failed
  // inheritable null, hence both tests.
  for (const HANDLE h : {in, out, err})
    if (h != nullptr && h != INVALID_HANDLE_VALUE) CloseHandle(h);
  if (!ok) return -1;
  CloseHandle(started.hThread);
  // The process handle is the id. It keeps the exit code readable after the program ends, and
  // stays open until wait_program returns true or kill_program is called.
  return reinterpret_cast<intptr_t>(started.hProcess);
}

bool wait_program(int64_t id, int timeout_ms, program_end* end) {
  const HANDLE process = reinterpret_cast<HANDLE>(static_cast<intptr_t>(id));
  // On a timeout the handle stays open, so the same id can be waited for again.
  if (WaitForSingleObject(process, static_cast<DWORD>(timeout_ms)) != WAIT_OBJECT_0) return false;
  DWORD code = 0;
  end->status = GetExitCodeProcess(process, &code) ? static_cast<int>(code) : -1;
  PROCESS_MEMORY_COUNTERS counters{};
  counters.cb = sizeof counters;
  // Still readable after the program has ended, but only until the handle is closed below.
  end->peak_bytes = K32GetProcessMemoryInfo(process, &counters, sizeof counters)
                        ? static_cast<int64_t>(counters.PeakWorkingSetSize)
                        : 0;
  CloseHandle(process);
  return true;
}

void kill_program(int64_t id) {
  const HANDLE process = reinterpret_cast<HANDLE>(static_cast<intptr_t>(id));
  TerminateProcess(process, 1);
  // TerminateProcess only starts the ending; this waits up to 5 s for it to finish. The id must
  // not be used afterwards, nor passed here once wait_program has closed it.
  WaitForSingleObject(process, 5000);
  CloseHandle(process);
}

}  // namespace qm::test
