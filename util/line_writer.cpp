#include "util/line_writer.hpp"

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdarg>
#include <cstdio>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "os/error.hpp"
#include "os/file.hpp"
#include "os/per_thread.hpp"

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

// One thread's lines on their way: its adds take only this lock, which the
// writer takes once a round to drain them.
struct line_slot {
  std::mutex lock;
  std::string pending;
  bool released = false;  // its thread has ended: drain it, then drop it
  bool closed = false;    // its writer has stopped: the thread may forget it
};

struct line_writer {
  int32_t fd = -1;
  uint64_t id = 0;  // tells a thread's slots apart when a writer's address is reused
  std::mutex lock;
  std::condition_variable wake;     // the writer's: lines after idleness, urgency, stop
  std::condition_variable written;  // a round is out: flushes and full buffers wait on it
  std::vector<std::shared_ptr<line_slot>> slots;
  std::atomic<size_t> waiting{0};  // bytes added and not yet written, for the bound
  std::atomic<bool> idle{false};   // the writer waits for lines, not for more of them
  uint64_t started = 0;            // rounds begun
  uint64_t finished = 0;           // rounds written or dropped
  bool urgent = false;
  bool stopping = false;
  bool direct = false;  // no thread could be started: each add writes its text itself
  std::thread thread;
};

namespace {

std::atomic<uint64_t> next_id{1};

// The calling thread's slots, one per writer it has added to.
struct thread_slots {
  struct entry {
    uint64_t id;
    std::shared_ptr<line_slot> slot;
  };
  std::vector<entry> entries;
  thread_slots() = default;
  thread_slots(const thread_slots&) = delete;
  thread_slots& operator=(const thread_slots&) = delete;
  thread_slots(thread_slots&&) = delete;
  thread_slots& operator=(thread_slots&&) = delete;
  ~thread_slots() {
    for (entry& e : entries) {
      std::lock_guard<std::mutex> held(e.slot->lock);
      e.slot->released = true;
    }
  }
};

// The calling thread's slot in w, registered on its first add; none when
// memory runs out.
line_slot* slot_of(thread_slots& mine, line_writer* w) {
  auto& entries = mine.entries;
  for (size_t i = 0; i < entries.size();) {
    if (entries[i].id == w->id) return entries[i].slot.get();
    bool closed;
    {
      std::lock_guard<std::mutex> held(entries[i].slot->lock);
      closed = entries[i].slot->closed;
    }
    if (closed) {
      entries[i] = std::move(entries.back());
      entries.pop_back();
    } else {
      ++i;
    }
  }
  try {
    auto slot = std::make_shared<line_slot>();
    {
      std::lock_guard<std::mutex> held(w->lock);
      w->slots.push_back(slot);
    }
    entries.push_back({w->id, slot});
    return slot.get();
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
}

// Moves every slot's lines into batch, and drops the slots of ended threads.
// Called with w->lock held.
void gather(line_writer* w, std::string& batch) {
  auto& slots = w->slots;
  for (size_t i = 0; i < slots.size();) {
    line_slot& s = *slots[i];
    bool released;
    {
      std::lock_guard<std::mutex> held(s.lock);
      batch += s.pending;  // the slot keeps its storage for its next lines
      s.pending.clear();
      released = s.released;
    }
    if (released) {
      slots[i] = std::move(slots.back());
      slots.pop_back();
    } else {
      ++i;
    }
  }
}

void run(line_writer* w) {
  std::string batch;
  bool wrote = false;
  bool armed = false;  // idle is set and a last look found nothing yet
  std::unique_lock<std::mutex> held(w->lock);
  for (;;) {
    if (wrote) {
      // Lines that come while this wait lasts go out together; going idle at
      // once instead would cost a wake-up per line at a few thousand a second.
      w->wake.wait_for(held, GATHER, [w] {
        return w->urgent || w->stopping || w->waiting.load(std::memory_order_relaxed) >= LIMIT;
      });
      wrote = false;
    }
    const uint64_t round = ++w->started;
    w->urgent = false;
    gather(w, batch);
    if (batch.empty()) {
      w->finished = round;
      w->written.notify_all();
      if (w->stopping) return;
      if (!armed) {
        // One more look once idle shows: an add either lands before it or
        // sees idle and wakes the writer.
        w->idle.store(true);
        armed = true;
        continue;
      }
      // The first line after a quiet time goes out at once.
      w->wake.wait(held, [w] { return !w->idle.load() || w->stopping || w->urgent; });
      w->idle.store(false);
      armed = false;
      continue;
    }
    if (armed) {
      w->idle.store(false);
      armed = false;
    }
    const size_t size = batch.size();
    held.unlock();
    write_whole(w->fd, batch.data(), size);  // a failure drops the batch
    batch.clear();
    w->waiting.fetch_sub(size, std::memory_order_relaxed);
    held.lock();
    w->finished = round;
    wrote = true;
    w->written.notify_all();
  }
}

// Checked as printf: its callers pass their own checked format on.
__attribute__((format(printf, 2, 0))) int32_t vprint(line_writer* w, const char* format,
                                                     va_list args) {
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
    const int64_t n = os::file_write(fd, text, length);
    if (n >= 0) {
      text += n;
      length -= static_cast<size_t>(n);
      continue;
    }
    if (errno == EINTR) continue;
    if (!os::would_block(errno)) return 0;
    if (os::file_wait_writable(fd) < 0 && errno != EINTR) return 0;
  }
  return 1;
}

line_writer* line_writer_start(int32_t fd) {
  auto* w = new (std::nothrow) line_writer;
  if (w == nullptr) return nullptr;
  w->fd = fd;
  // The bytes go out as given: no newline becomes two on Windows.
  os::file_binary(fd);
  w->id = next_id.fetch_add(1, std::memory_order_relaxed);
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
  // None once the thread's own destructors have run (a static destructor or
  // an atexit handler may still add): its adds then write their text
  // themselves.
  thread_slots* mine = os::per_thread<thread_slots>::get();
  if (mine == nullptr) {
    line_writer_flush(w);  // the thread's earlier lines first
    return write_whole(w->fd, text, length);
  }
  line_slot* slot = slot_of(*mine, w);
  if (slot == nullptr) return 0;
  if (w->waiting.load(std::memory_order_relaxed) >= LIMIT) {
    std::unique_lock<std::mutex> held(w->lock);
    while (w->waiting.load(std::memory_order_relaxed) >= LIMIT) {
      w->urgent = true;
      w->wake.notify_one();
      w->written.wait(held);
    }
  }
  {
    std::lock_guard<std::mutex> held(slot->lock);
    slot->pending.append(text, length);
    // Counted under the slot's lock, so the writer never takes off more than is counted.
    w->waiting.fetch_add(length, std::memory_order_relaxed);
  }
  if (w->idle.load()) {
    std::lock_guard<std::mutex> held(w->lock);
    w->idle.store(false);
    w->wake.notify_one();
  }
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
  // The next round to begin gathers everything added before this call.
  const uint64_t target = w->started + 1;
  w->urgent = true;
  w->wake.notify_one();
  while (w->finished < target) {
    const uint64_t seen = w->finished;
    if (!w->written.wait_for(held, STALL, [w, seen] { return w->finished != seen; })) return 0;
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
  for (const std::shared_ptr<line_slot>& slot : w->slots) {
    std::lock_guard<std::mutex> held(slot->lock);
    slot->closed = true;
  }
  delete w;
}

}  // namespace qm
