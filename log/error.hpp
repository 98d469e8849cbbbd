#pragma once
// The process log: standard error becomes an appended log file, framed by a
// header line at opening and a footer line with the elapsed seconds at the end,
// and the record `error` carries the exit and print operations while it is open.

#include <cstddef>
#include <cstdint>

// NOLINTNEXTLINE(cppcoreguidelines-macro-usage): an attribute, which no function can give.
#define QM_PRINTF(fmt, args) __attribute__((format(printf, fmt, args)))

namespace qm {

// Trivially destructible on purpose: the process ends while service threads
// still run, so no destructor at exit may touch this record.
struct error_state {
  int32_t state;
  char* log_path;  // owned copy, released by end()
  int32_t saved_stderr;
  int64_t start_time;
  // The exit slots do not return; the compiler cannot be told so through a pointer.
  void (*end)();
  void (*exit_ok)();
  void (*exit_err)();
  void (*exit_status)(int32_t status);
  void (*exit_msg)(int32_t status, const char* format, ...) QM_PRINTF(2, 3);
  void (*add)(const char* format, ...) QM_PRINTF(1, 2);
  void (*printerr)(const char* format, ...) QM_PRINTF(1, 2);
  void (*printadd)(const char* format, ...) QM_PRINTF(1, 2);
};

extern error_state error;

void error_finit(const char* path);
void error_init();
void end();
[[noreturn]] void exit_status(int32_t status);
[[noreturn]] void exit_ok();
[[noreturn]] void exit_err();
[[noreturn]] void exit_msg(int32_t status, const char* format, ...) QM_PRINTF(2, 3);
void add(const char* format, ...) QM_PRINTF(1, 2);
void printerr(const char* format, ...) QM_PRINTF(1, 2);
void printadd(const char* format, ...) QM_PRINTF(1, 2);
int32_t redirect_fd(int32_t fd, int32_t fd2);
int32_t redirect_fd2(int32_t fd, int32_t fd2);

// Writes one error line (length bytes, its newline included) to standard error
// in one write, so lines of concurrent threads never mix. A line of one kind
// (module and message number) written 100 times within one clock second is
// counted, not written, for the rest of that second; the count goes out as
// "----- <count> lignes omises (fichier <module> ligne <number>) -----" before
// the next line of that kind in a later second, or by flush_omitted_lines.
// Safe from any thread. module must live for the whole process.
void write_error_line(const char* module, int32_t number, const char* line, size_t length);
// Writes every count still held. end() and the exits call it, so none is lost.
void flush_omitted_lines();

}  // namespace qm
