#include "server/outgoing.hpp"

#include <cerrno>

#include "net/server_tcp.hpp"
#include "os/error.hpp"
#include "os/socket.hpp"
#include "server/messages.hpp"

namespace qm {

namespace {

using clock = std::chrono::steady_clock;

// A queue emptied by the writer keeps at most this much of its buffer, so an
// idle client holds no memory a burst once needed.
constexpr size_t KEPT_CAPACITY = size_t{16} << 10;
// The written front of a queue is let go once it is this large and half the
// buffer: a queue moves each byte at most about twice.
constexpr size_t COMPACT_FROM = size_t{64} << 10;

// Writes what fd takes of text now, never waiting: 0, with *done the bytes
// written (fewer than length once the socket is full), or the error of a
// failed write.
int write_some(int fd, const char* text, size_t length, size_t* done) {
  *done = 0;
  while (*done < length) {
    const int64_t n = os::socket_send(fd, text + *done, length - *done, true);
    if (n >= 0) {
      *done += static_cast<size_t>(n);
      continue;
    }
    if (errno == EINTR) continue;
    if (os::would_block(errno)) return 0;
    return errno;
  }
  return 0;
}

// Of the sends and the writer that find s past a limit, the first writes the
// endpoint's time-out line, then the line `then` when given, and removes s;
// true for that one. The lines go before the removal, so that whoever sees
// the client leave finds them written.
bool time_out(core& k, session& s, const message_id* then = nullptr) {
  if (s.timed_out.exchange(true)) return false;
  server_report_send_failure(ETIMEDOUT);
  if (then != nullptr) report(*then);
  k.clients.remove(s);
  return true;
}

message_id failure_line(channel c) {
  return c == channel::request ? MSG_REPLY : MSG_NOTIFY;
}

// Caller holds o.lock: the writer has let the queue go.
void release(outgoing& o) {
  o.with_writer = false;
  if (o.bytes.capacity() > KEPT_CAPACITY) {
    o.drop_all();
  } else {
    o.written_total = o.queued_total;
    o.bytes.clear();
    o.head = 0;
    o.marks.clear();
  }
}

// Caller holds o.lock: done more queued bytes have gone.
void written(outgoing& o, size_t done) {
  o.head += done;
  o.written_total += done;
  while (!o.marks.empty() && o.marks.front().first <= o.written_total)
    o.marks.pop_front();
  if (o.head >= COMPACT_FROM && 2 * o.head >= o.bytes.size()) {
    o.bytes.erase(0, o.head);
    o.head = 0;
  }
}

}  // namespace

send_outcome deliver(core& k, session& s, channel c, const char* text, size_t length) {
  outgoing& o = s.out(c);
  std::unique_lock hold(o.lock);
  if (o.closed) return send_outcome::removed;
  if (o.dead) return send_outcome::dead;
  size_t done = 0;
  if (o.waiting() == 0) {
    const int err = write_some(o.fd, text, length, &done);
    if (err != 0) {
      // A removal under way shuts the connection down: that is no failure of ours.
      if (o.closed) return send_outcome::removed;
      o.dead = true;
      hold.unlock();
      server_report_send_failure(err);
      return send_outcome::failed;
    }
    if (done == length) return send_outcome::sent;
  }
  const size_t rest = length - done;
  const size_t limit = k.settings.send_queue_limit.load();
  if (limit > 0 && o.waiting() + rest > limit) {
    hold.unlock();
    return time_out(k, s) ? send_outcome::timed_out : send_outcome::removed;
  }
  o.bytes.append(text + done, rest);
  o.queued_total += rest;
  o.marks.emplace_back(o.queued_total, clock::now());
  if (!o.with_writer) {
    o.with_writer = true;
    // Lock order: a queue's, then the writer's.
    std::lock_guard hand(k.writer.lock);
    k.writer.handed.emplace_back(s.shared_from_this(), c);
  }
  hold.unlock();
  if (k.writer.wake_fd >= 0) os::wake_signal(k.writer.wake_fd);
  return send_outcome::queued;
}

bool serve_queue(core& k, session& s, channel c, bool writable, clock::time_point now) {
  outgoing& o = s.out(c);
  std::unique_lock hold(o.lock);
  if (o.closed || o.dead) {
    release(o);
    return false;
  }
  if (writable && o.waiting() > 0) {
    size_t done = 0;
    const int err = write_some(o.fd, o.bytes.data() + o.head, o.waiting(), &done);
    written(o, done);
    if (err != 0) {
      const bool closed = o.closed;
      o.dead = true;
      release(o);
      hold.unlock();
      if (!closed) {
        server_report_send_failure(err);
        report(failure_line(c));
      }
      return false;
    }
  }
  if (o.waiting() == 0) {
    release(o);
    return false;
  }
  const int32_t limit = k.settings.send_time_limit_ms.load();
  if (limit > 0 && now - o.marks.front().second >= std::chrono::milliseconds(limit)) {
    release(o);
    hold.unlock();
    const message_id line = failure_line(c);
    time_out(k, s, &line);
    return false;
  }
  return true;
}

clock::time_point queue_deadline(core& k, session& s, channel c) {
  const int32_t limit = k.settings.send_time_limit_ms.load();
  if (limit <= 0) return clock::time_point::max();
  outgoing& o = s.out(c);
  std::lock_guard hold(o.lock);
  if (o.marks.empty()) return clock::time_point::max();
  return o.marks.front().second + std::chrono::milliseconds(limit);
}

}  // namespace qm
