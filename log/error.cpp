#include "log/error.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <mutex>
#include <string>
#include <type_traits>

namespace qm {

namespace {

struct message {
  int32_t line;
  const char* text;
};

enum message_id {
  REDIRECT_DUP,
  REDIRECT_CHANGE,
  REDIRECT_CLOSE,
  REDIRECT2_DUP,
  REDIRECT2_CHANGE,
  OPEN_FILE,
  SEEK_FILE,
  OPEN_REDIRECT,
  END_REDIRECT,
  END_CLOSE,
};

constexpr message messages[] = {
    {115, "Erreur pendant la duplication "},
    {120, "Erreur pendant le changement de fd "},
    {125, "Erreur pendant la fermeture de fd2 "},
    {137, "Erreur pendant la duplication "},
    {142, "Erreur pendant le changement de fd "},
    {167, "Erreur lors de l'ouverture du fichier de log "},
    {172, "Erreur lors du deplacement dans le fichier "},
    {178, "Impossible de rediriger la sortie d'erreur standard"},
    {43, "Impossible de rediriger la sortie d'erreur standard"},
    {48, "Erreur pendant la fermeture du fichier de log "},
};

constexpr const char* header_format = "----- Log processus %d (timestamp : %ld) -----\n";
constexpr const char* footer_format = "----- Fin log processus %d (temps en seconde : %ld) -----\n";

static_assert(std::is_trivially_destructible_v<error_state>);

constexpr const char* MODULE = "error";

// length as snprintf gives it for a buffer of 256 bytes.
void write_line(int32_t number, const char* line, int length) {
  if (length > 0) write_error_line(MODULE, number, line, std::min(255, length));
}

// The perror form, written in one call so that lines of other threads cannot
// split it.
void report(message_id id) {
  const int saved = errno;
  char line[256];
  write_line(messages[id].line, line,
             std::snprintf(line, sizeof line, "Erreur dans le fichier error ligne %d, %s: %s\n",
                           messages[id].line, messages[id].text, std::strerror(saved)));
  errno = saved;
}

void plain(message_id id) {
  char line[256];
  write_line(messages[id].line, line,
             std::snprintf(line, sizeof line, "Erreur dans le fichier error ligne %d, %s\n",
                           messages[id].line, messages[id].text));
}

// Which step of a redirection failed, so that the caller knows what is still open.
enum class redirect_step { none, duplicate, change, close };

int32_t redirect(int32_t fd, int32_t fd2, bool close_fd2, message_id dup_msg, message_id change_msg,
                 redirect_step* failed) {
  // Close-on-exec: a program the game starts gets standard error, not this copy.
  const int32_t copy = fcntl(fd, F_DUPFD_CLOEXEC, 0);
  if (copy < 0) {
    report(dup_msg);
    *failed = redirect_step::duplicate;
    return -1;
  }
  if (dup2(fd2, fd) < 0) {
    report(change_msg);
    close(copy);  // fd is unchanged, the copy would only leak
    *failed = redirect_step::change;
    return -1;
  }
  if (close_fd2 && close(fd2) != 0) {
    report(REDIRECT_CLOSE);
    *failed = redirect_step::close;
    return -1;
  }
  *failed = redirect_step::none;
  return copy;
}

void fill_slots() {
  error.end = end;
  error.exit_ok = exit_ok;
  error.exit_err = exit_err;
  error.exit_status = exit_status;
  error.exit_msg = exit_msg;
  error.add = add;
  error.printerr = printerr;
  error.printadd = printadd;
}

void empty_slots() {
  error.end = nullptr;
  error.exit_ok = nullptr;
  error.exit_err = nullptr;
  error.exit_status = nullptr;
  error.exit_msg = nullptr;
  error.add = nullptr;
  error.printerr = nullptr;
  error.printadd = nullptr;
}

// Flood limit: a kind of line written this many times in one clock second is
// counted, not written, until the second is over.
constexpr int32_t LINES_PER_SECOND = 100;
// Distinct kinds of line the process can write; a kind beyond these is never limited.
constexpr size_t LINE_KINDS = 128;

struct line_kind {
  const char* module;
  int32_t number;
  int64_t second;
  int32_t written;  // in that second
  int64_t omitted;  // in that second, not yet reported
};

// Kept in a fixed table and searched in order: there are a few dozen kinds in
// all, and a line is written only on a failure.
struct flood_table {
  std::mutex lock;
  line_kind kinds[LINE_KINDS]{};
  size_t count = 0;
};

flood_table& flood() {
  // Never destroyed: service threads may still write lines while the process exits.
  static flood_table* table = new flood_table;
  return *table;
}

void write_all(const char* text, size_t length) {
  size_t done = 0;
  while (done < length) {
    const ssize_t n = write(STDERR_FILENO, text + done, length - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    done += static_cast<size_t>(n);
  }
}

// Caller holds the table's lock.
void write_omitted(line_kind& kind) {
  if (kind.omitted == 0) return;
  char line[160];
  const int length =
      std::snprintf(line, sizeof line, "----- %lld lignes omises (fichier %s ligne %d) -----\n",
                    static_cast<long long>(kind.omitted), kind.module, kind.number);
  kind.omitted = 0;
  if (length > 0) write_all(line, std::min(sizeof line - 1, static_cast<size_t>(length)));
}

line_kind* find_kind(flood_table& table, const char* module, int32_t number) {
  for (size_t i = 0; i < table.count; ++i) {
    line_kind& kind = table.kinds[i];
    if (kind.number == number && std::strcmp(kind.module, module) == 0) return &kind;
  }
  if (table.count == LINE_KINDS) return nullptr;
  table.kinds[table.count] = line_kind{module, number, -1, 0, 0};
  return &table.kinds[table.count++];
}

}  // namespace

void write_error_line(const char* module, int32_t number, const char* line, size_t length) {
  flood_table& table = flood();
  // Held while writing, so a count always stands before the next line of its kind.
  std::lock_guard hold(table.lock);
  line_kind* kind = find_kind(table, module, number);
  if (kind != nullptr) {
    const int64_t second = static_cast<int64_t>(std::time(nullptr));
    if (kind->second != second) {
      write_omitted(*kind);
      kind->second = second;
      kind->written = 0;
    }
    if (kind->written == LINES_PER_SECOND) {
      ++kind->omitted;
      return;
    }
    ++kind->written;
  }
  write_all(line, length);
}

void flush_omitted_lines() {
  flood_table& table = flood();
  std::lock_guard hold(table.lock);
  for (size_t i = 0; i < table.count; ++i)
    write_omitted(table.kinds[i]);
}

error_state error{};

int32_t redirect_fd(int32_t fd, int32_t fd2) {
  redirect_step failed;
  return redirect(fd, fd2, true, REDIRECT_DUP, REDIRECT_CHANGE, &failed);
}

int32_t redirect_fd2(int32_t fd, int32_t fd2) {
  redirect_step failed;
  return redirect(fd, fd2, false, REDIRECT2_DUP, REDIRECT2_CHANGE, &failed);
}

void error_finit(const char* path) {
  if (error.state == 1) end();
  const int32_t file = open(path, O_CREAT | O_RDWR | O_CLOEXEC, 0700);
  if (file < 0) {
    report(OPEN_FILE);
    return;
  }
  if (lseek(file, 0, SEEK_END) < 0) {
    report(SEEK_FILE);
    close(file);
    return;
  }
  redirect_step failed;
  const int32_t saved = redirect(STDERR_FILENO, file, true, REDIRECT_DUP, REDIRECT_CHANGE, &failed);
  if (saved < 0) {
    if (failed == redirect_step::duplicate || failed == redirect_step::change) close(file);
    error.saved_stderr = -1;
    plain(OPEN_REDIRECT);
    return;
  }
  error.saved_stderr = saved;
  error.log_path = strdup(path);
  error.start_time = std::time(nullptr);
  fill_slots();
  std::fprintf(stderr, header_format, static_cast<int>(getpid()),
               static_cast<long>(error.start_time));
  error.state = 1;
}

void error_init() {
  // Sized by the time itself: a fixed buffer would overflow past ten digits.
  const std::string name = "err-" + std::to_string(static_cast<long>(std::time(nullptr))) + ".log";
  error_finit(name.c_str());
}

void end() {
  // With no log open, saved_stderr names no descriptor of ours.
  if (error.state != 1) return;
  flush_omitted_lines();
  std::fprintf(stderr, footer_format, static_cast<int>(getpid()),
               static_cast<long>(std::time(nullptr) - error.start_time));
  redirect_step failed;
  const int32_t log_file =
      redirect(STDERR_FILENO, error.saved_stderr, false, REDIRECT_DUP, REDIRECT_CHANGE, &failed);
  if (log_file < 0) {
    // Standard error is still the log, and saved_stderr still open: the log stays open.
    plain(END_REDIRECT);
    return;
  }
  // From here the log is over whatever a close says: a failed close has
  // released the number all the same, so nothing may keep naming it.
  const int32_t saved = error.saved_stderr;
  error.saved_stderr = -1;
  if (close(saved) != 0) report(REDIRECT_CLOSE);
  if (close(log_file) != 0) report(END_CLOSE);
  std::free(error.log_path);  // NOLINT(cppcoreguidelines-no-malloc): strdup's copy
  error.log_path = nullptr;
  error.start_time = 0;
  empty_slots();
  error.state = 0;
}

void exit_status(int32_t status) {
  if (error.state == 1) error.end();
  flush_omitted_lines();
  std::exit(status);
}

void exit_ok() {
  if (error.state == 1) error.exit_status(0);
  exit_status(0);
}

void exit_err() {
  if (error.state == 1) error.exit_status(1);
  exit_status(1);
}

void exit_msg(int32_t status, const char* format, ...) {
  va_list args;
  va_start(args, format);
  std::vprintf(format, args);
  va_end(args);
  if (error.state == 1) error.exit_status(status);
  exit_status(status);
}

void add(const char* format, ...) {
  va_list args;
  va_start(args, format);
  std::vfprintf(stderr, format, args);
  va_end(args);
}

// Only an open log holds the initial standard error in saved_stderr: before
// the first opening it is the record's zero, standard input.
void printerr(const char* format, ...) {
  if (error.state != 1) return;
  va_list args;
  va_start(args, format);
  vdprintf(error.saved_stderr, format, args);
  va_end(args);
}

void printadd(const char* format, ...) {
  va_list args;
  va_start(args, format);
  if (error.state == 1) {
    va_list again;
    va_copy(again, args);
    vdprintf(error.saved_stderr, format, again);
    va_end(again);
  }
  std::vfprintf(stderr, format, args);
  va_end(args);
}

}  // namespace qm
