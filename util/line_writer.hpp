#pragma once
// Whole lines to one descriptor from many threads, with no lock held across a
// system call: a thread formats its line and appends it to a buffer of its
// own, and one writer thread writes what has gathered in all of them with one
// write. Under load that is one write a millisecond for all threads, where a
// write per line would queue every thread on the file's lock in the kernel,
// and one shared buffer would queue them on its lock.
//
// A line appears within about a millisecond of its adding (at once when the
// writer was idle), whole, and after every line the same thread added before
// it. Lines still gathered when the process is killed by a signal are lost;
// line_writer_flush before an exit writes them.

#include <cstddef>
#include <cstdint>

namespace qm {

struct line_writer;

// Writes all length bytes of text to fd: one write unless the descriptor
// takes less (a pipe takes up to PIPE_BUF bytes whole; a signal or a full
// disk may cut more, and the rest follows at once). Retries after EINTR and
// waits for room on a non-blocking descriptor. 1 when every byte was written;
// 0 on a failure (EPIPE for a pipe with no reader, under SIGPIPE ignored),
// with errno set.
int32_t write_whole(int32_t fd, const char* text, size_t length);

// A writer for fd (fd stays the caller's), with its thread started; none when
// memory runs out. When no thread can be started the writer still works, each
// add writing its own text at once with write_whole.
line_writer* line_writer_start(int32_t fd);

// Appends text (whole lines, newlines included) for the writer thread. Waits
// only while more than a megabyte is waiting for a descriptor that does not
// take it, as a blocking write would. 1; 0 for no writer, or when a writer
// without a thread fails to write. A failed write of the writer thread drops
// what it held: everything for a pipe with no reader, say.
int32_t line_writer_add(line_writer* w, const char* text, size_t length);

// Formats as printf does and adds the text: line_writer_add's result, or 0
// when the format fails. Short lines are formatted on the stack.
#if defined(__GNUC__)
int32_t line_writer_print(line_writer* w, const char* format, ...)
    __attribute__((format(printf, 2, 3)));
#else
int32_t line_writer_print(line_writer* w, const char* format, ...);
#endif

// Returns once everything added before the call has been written, or has
// failed to be; 1 then, and 0 when the descriptor took nothing for two seconds
// on end (a reader that stopped reading must not hold up an exit).
int32_t line_writer_flush(line_writer* w);

// Flushes as line_writer_flush does, ends the writer thread and releases w.
// Nothing may add to w any more.
void line_writer_stop(line_writer* w);

}  // namespace qm
