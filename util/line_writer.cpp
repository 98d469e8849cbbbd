#include "util/line_writer.hpp"

#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdarg>
#include <cstdio>
#include <mutex>
#include <new>
#include <string>
#include <system_error>
#include <thread>

namespace qm {

namespace {

// How long the writer lets lines gather once it has written: short enough to
// look immediate, long enough that a busy server writes hundreds of lines at once.
constexpr auto GATHER = std::chrono::milliseconds(1);
// What may wait in memory for a descriptor that does not take it.
constexpr size_t LIMIT = size_t(1) << 20;
// A flush gives up when the descriptor takes nothing for this long.
constexpr auto STALL = std::chrono::seconds(2);
// Room for the usual line; a longer one is formatted on the heap.
constexpr size_t STACK_LINE = 512;

}  // namespace

struct line_writer {
  int32_t fd;
  std::mutex lock;
  std::condition_variable wake;     // the writer's: lines after idleness, urgency, stop
  std::condition_variable written;  // a batch is out: flushes and full buffers wait on it
  std::string pending;
  uint64_t added = 0;  // bytes ever added
  uint64_t done = 0;   // bytes written or dropped
  bool idle = false;   // the writer waits for lines, not for more of them
  bool urgent = false;
  bool stopping = false;
  bool direct = false;  // no thread could be started: each add writes its text itself
  std::thread thread;
};

namespace {

void run(line_writer* w) {
  std::string batch;
  bool wrote = false;
  std::unique_lock<std::mutex> held(w->lock);
  for (;;) {
    if (wrote) {
      // Lines that come while this wait lasts go out together; going idle at
      // once instead would cost a wake-up per line at a few thousand a second.
      w->wake.wait_for(held, GATHER,
                       [w] { return w->urgent || w->stopping || w->pending.size() >= LIMIT; });
      wrote = false;
    }
    if (w->pending.empty()) {
      if (w->stopping) return;
      // The first line after a quiet time goes out at once.
      w->idle = true;
      w->wake.wait(held, [w] { return !w->pending.empty() || w->stopping; });
      w->idle = false;
      continue;
    }
    w->urgent = false;
    batch.swap(w->pending);  // pending takes the old batch's storage back
    const uint64_t upto = w->added;
    held.unlock();
    write_whole(w->fd, batch.data(), batch.size());  // a failure drops the batch
    batch.clear();
    held.lock();
    w->done = upto;
    wrote = true;
    w->written.notify_all();
  }
}

int32_t vprint(line_writer* w, const char* format, va_list args) {
  char line[STACK_LINE];
  va_list again;
  va_copy(again, args);
  const int length = std::vsnprintf(line, sizeof line, format, args);
  int32_t result = 0;
  if (length >= 0 && static_cast<size_t>(length) < sizeof line) {
    result = line_writer_add(w, line, static_cast<size_t>(length));
  } else if (length >= 0) {
    std::string longer(static_cast<size_t>(length) + 1, '\0');
    std::vsnprintf(longer.data(), longer.size(), format, again);
    result = line_writer_add(w, longer.data(), static_cast<size_t>(length));
  }
  va_end(again);
  return result;
}

}  // namespace

int32_t write_whole(int32_t fd, const char* text, size_t length) {
  while (length > 0) {
    const ssize_t n = write(fd, text, length);
    if (n >= 0) {
      text += n;
      length -= static_cast<size_t>(n);
      continue;
    }
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return 0;
    pollfd p{fd, POLLOUT, 0};
    if (poll(&p, 1, -1) < 0 && errno != EINTR) return 0;
  }
  return 1;
}

line_writer* line_writer_start(int32_t fd) {
  auto* w = new (std::nothrow) line_writer;
  if (w == nullptr) return nullptr;
  w->fd = fd;
  try {
    w->thread = std::thread(run, w);
  } catch (const std::system_error&) {
    w->direct = true;
  }
  return w;
}

int32_t line_writer_add(line_writer* w, const char* text, size_t length) {
  if (w == nullptr) return 0;
  if (w->direct) return write_whole(w->fd, text, length);
  std::unique_lock<std::mutex> held(w->lock);
  while (w->pending.size() >= LIMIT) {
    w->urgent = true;
    w->wake.notify_one();
    w->written.wait(held);
  }
  const bool was_idle = w->idle;
  w->idle = false;
  w->pending.append(text, length);
  w->added += length;
  held.unlock();
  if (was_idle) w->wake.notify_one();
  return 1;
}

int32_t line_writer_print(line_writer* w, const char* format, ...) {
  va_list args;
  va_start(args, format);
  const int32_t result = vprint(w, format, args);
  va_end(args);
  return result;
}

int32_t line_writer_flush(line_writer* w) {
  if (w == nullptr || w->direct) return 1;
  std::unique_lock<std::mutex> held(w->lock);
  const uint64_t target = w->added;
  w->urgent = true;
  w->wake.notify_one();
  while (w->done < target) {
    const uint64_t seen = w->done;
    if (!w->written.wait_for(held, STALL, [w, seen] { return w->done != seen; })) return 0;
  }
  return 1;
}

void line_writer_stop(line_writer* w) {
  if (w == nullptr) return;
  if (w->direct) {
    delete w;
    return;
  }
  line_writer_flush(w);
  {
    std::lock_guard<std::mutex> held(w->lock);
    w->stopping = true;
  }
  w->wake.notify_one();
  w->thread.join();
  delete w;
}

}  // namespace qm
