/*
 * Keeps a client's two TCP connections to a server: one for requests and their replies, one on the
 * next port for notifications. A reader thread per connection blocks in read_lines and hands its
 * lines on, replies to the one request waiting and notifications to the callback or a bounded
 * queue. state_ guards what readers and callers share, and waiting callers sleep on changed_,
 * notified when a line or an end comes in. The first recorded end fixes the reason; end() shuts
 * both sockets to wake the readers, and the destructor joins them before closing the descriptors.
 */
#include "remote/connection.hpp"

#include <cerrno>
#include <chrono>
#include <limits>
#include <optional>
#include <utility>

#include "os/error.hpp"
#include "os/socket.hpp"
#include "util/protocol.hpp"

namespace qm::remote {

static_assert(MAX_REQUEST == protocol::MAX_REQUEST);

namespace {

using clock_type = std::chrono::steady_clock;

clock_type::time_point deadline_after(int32_t timeout_ms) {
  return clock_type::now() + std::chrono::milliseconds(timeout_ms > 0 ? timeout_ms : 0);
}

// A connected stream socket, from the local address `from` when it is given;
// -1 on failure.
int open_stream(os::ipv4 to, const os::ipv4* from, int32_t timeout_ms) {
  const int fd = os::socket_open(os::socket_type::stream);
  if (fd < 0) return -1;
  const bool bound = from == nullptr || os::socket_bind(fd, *from) == 0;
  if (!bound || os::socket_connect(fd, to, timeout_ms) != 0) {
    os::socket_close(fd);
    return -1;
  }
  return fd;
}

int remaining_ms(clock_type::time_point deadline) {
  // Rounded up: 0.3 ms left gives 1, where rounding down would give 0 and end the wait early.
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - clock_type::now());
  return left.count() > 0 ? static_cast<int>(left.count()) : 0;
}

enum class send_result { sent, timed_out, failed };

// Without blocking past the deadline: a server that stops reading fills the
// socket's buffers, and the reply reader keeps its blocking receive on the
// same socket, so the socket itself stays blocking.
send_result send_within(int fd, const std::string& text, clock_type::time_point deadline) {
  size_t done = 0;
  while (done < text.size()) {
    // May take only part of the text: when 60 of 100 bytes go, done is 60 and the next round
    // offers the other 40.
    const int64_t n = os::socket_send(fd, text.data() + done, text.size() - done, true);
    if (n > 0) {
      done += static_cast<size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n == 0 || !os::would_block(errno)) return send_result::failed;
    os::wait_entry p{fd, os::WAIT_OUT, 0};
    const int ready = os::wait_sockets(&p, 1, remaining_ms(deadline));
    if (ready == 0) return send_result::timed_out;
    if (ready < 0 && errno != EINTR) return send_result::failed;
  }
  return send_result::sent;
}

enum class read_end { peer, too_long, stopped };

// Reads fd and hands over each complete line, without its newline, until the
// peer ends, a read fails, take gives false or a line outgrows MAX_LINE.
template <typename Take>
read_end read_lines(int fd, Take take) {
  std::string pending;
  char buffer[16384];
  for (;;) {
    const int64_t n = os::socket_receive(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return read_end::peer;
    // What was held has no newline: only the new bytes are looked through.
    const size_t held = pending.size();
    pending.append(buffer, static_cast<size_t>(n));
    size_t start = 0;
    // With "ab" held and "c\nde\nf" read, the search starts at 2 and gives "abc", then "de"; "f"
    // stays for the next read.
    for (size_t end = pending.find('\n', held); end != std::string::npos;
         end = pending.find('\n', start)) {
      if (!take(pending.substr(start, end - start))) return read_end::stopped;
      start = end + 1;
    }
    pending.erase(0, start);
    // Measured once the complete lines are gone, so pending never grows past MAX_LINE plus one
    // buffer.
    if (pending.size() > MAX_LINE) return read_end::too_long;
  }
}

const char* const SEND_TIMED_OUT = "a request could not be sent within its timeout";
const char* const SEND_FAILED = "a request could not be sent";

// Wakes the readers, which then end, and lets the socket go at once (see
// os::socket_release).
void release(int fd) {
  os::socket_release(fd);
}

std::string line_too_long() {
  return "a line from the server is longer than " + std::to_string(MAX_LINE) + " bytes";
}

std::string queue_full(const connection_limits& limits) {
  return "the notification queue is full (limit " +
         std::to_string(limits.max_queued_notifications) + " notifications, " +
         std::to_string(limits.max_queued_bytes) + " bytes)";
}

// Null when the text does not parse; the reply or notification then still carries the raw text.
std::unique_ptr<json_parser> parse(const std::string& text) {
  auto body = std::make_unique<json_parser>();
  if (json_parse(body.get(), text.c_str()) != 0) return nullptr;
  return body;
}

}  // namespace

std::unique_ptr<connection> connection::open(const std::string& host, int32_t port,
                                             int32_t timeout_ms,
                                             notification_callback on_notification,
                                             connection_limits limits) {
  const std::optional<ipv4_address> address = resolve_ipv4(host);
  if (!address) return nullptr;
  const int request_fd =
      open_stream(os::ipv4{address->value, static_cast<uint16_t>(port)}, nullptr, timeout_ms);
  if (request_fd < 0) return nullptr;
  // The server pairs the two connections of a client by their local
  // address, so the second leaves from the first one's.
  os::ipv4 local;
  int notification_fd = -1;
  if (os::socket_local(request_fd, &local) == 0) {
    local.port = 0;
    notification_fd =
        open_stream(os::ipv4{address->value, static_cast<uint16_t>(port + 1)}, &local, timeout_ms);
  }
  if (notification_fd < 0) {
    os::socket_close(request_fd);
    return nullptr;
  }
  os::socket_no_delay(request_fd);
  return std::unique_ptr<connection>(new connection(request_fd, notification_fd,
                                                    address_text(ipv4_address{local.address}),
                                                    std::move(on_notification), limits));
}

connection::connection(int request_fd, int notification_fd, std::string local_address,
                       notification_callback on_notification, connection_limits limits)
    : request_fd_(request_fd),
      notification_fd_(notification_fd),
      local_address_(std::move(local_address)),
      on_notification_(std::move(on_notification)),
      limits_(limits) {
  // Started in the body, when the members are all initialised, since the readers use them at once.
  reply_reader_ = std::thread([this] { read_replies(); });
  notification_reader_ = std::thread([this] { read_notifications(); });
}

connection::~connection() {
  // Wakes the readers, or the joins would last as long as the server stays connected and silent.
  // The destructor must not run inside the notification callback, whose own thread it joins.
  close();
  reply_reader_.join();
  notification_reader_.join();
  // Only now: a descriptor closed while a reader still used it could be
  // given to something else in between.
  os::socket_close(request_fd_);
  os::socket_close(notification_fd_);
}

void connection::end(const std::string& reason) {
  {
    std::lock_guard<std::mutex> lock(state_);
    // The first reason stays: when the server has ended the connection and the client then closes
    // it, the server's end is still reported.
    if (reason_.empty()) reason_ = reason;
    if (shut_) return;
    shut_ = true;
  }
  changed_.notify_all();
  for (int fd : {request_fd_, notification_fd_})
    release(fd);
}

void connection::close() {
  {
    std::lock_guard<std::mutex> lock(state_);
    if (closed_) return;
    closed_ = true;
  }
  end(CLOSED_BY_CLIENT);
}

bool connection::is_open() const {
  std::lock_guard<std::mutex> lock(state_);
  // The end of either connection records a reason, so both must be up to count as open.
  return reason_.empty();
}

std::string connection::end_reason() const {
  std::lock_guard<std::mutex> lock(state_);
  return reason_;
}

int64_t connection::dropped_replies() const {
  std::lock_guard<std::mutex> lock(state_);
  return dropped_;
}

std::string connection::local_address() const {
  return local_address_;
}

reply connection::request(const std::string& method, const std::string& resource,
                          const json_encoder& body, int32_t timeout_ms) {
  return request(method, resource, json_encode(&body), timeout_ms);
}

reply connection::request(const std::string& method, const std::string& resource,
                          const std::string& body, int32_t timeout_ms) {
  reply r;
  const std::string text = method + " " + resource + "\n" + body;
  if (text.size() > MAX_REQUEST) return r;
  // One request at a time: a reply line is not matched to its request by anything but the fact
  // that this one is waiting.
  std::lock_guard<std::mutex> turn(turn_);
  // Counted from here, once the turn is had: time spent behind another thread's request does not
  // use up the timeout.
  const auto deadline = deadline_after(timeout_ms);
  {
    std::lock_guard<std::mutex> lock(state_);
    if (shut_ || requests_ended_) return r;
    // Waiting before the send, so that no reply can come in between.
    waiting_ = true;
    has_reply_ = false;
  }
  const send_result sent = send_within(request_fd_, text, deadline);
  std::unique_lock<std::mutex> lock(state_);
  if (sent != send_result::sent) {
    waiting_ = false;
    // Unlocked because end takes state_ itself. The connection has to end: part of the request may
    // be sent, and the server could read the next one as its rest.
    lock.unlock();
    end(sent == send_result::timed_out ? SEND_TIMED_OUT : SEND_FAILED);
    return r;
  }
  changed_.wait_until(lock, deadline, [this] { return has_reply_ || shut_ || requests_ended_; });
  waiting_ = false;
  if (has_reply_) {
    r.status = 1;
    r.text = std::move(reply_line_);
    has_reply_ = false;
    lock.unlock();
    r.body = parse(r.text);
    return r;
  }
  r.status = shut_ || requests_ended_ ? -1 : 0;
  return r;
}

notification connection::next_notification(int32_t timeout_ms) {
  const auto deadline = deadline_after(timeout_ms);
  std::unique_lock<std::mutex> lock(state_);
  changed_.wait_until(lock, deadline,
                      [this] { return !queue_.empty() || shut_ || notifications_ended_; });
  notification n;
  // What was queued before an end is still given out, one per call, unless the client itself
  // closed the connection.
  if (closed_ || queue_.empty()) {
    n.status = shut_ || notifications_ended_ ? -1 : 0;
    return n;
  }
  n = std::move(queue_.front().n);
  // Gives back the same number deliver added, so the count returns to 0 when the queue is empty.
  queued_bytes_ -= queue_.front().bytes;
  queue_.pop_front();
  return n;
}

void connection::take_reply_line(std::string line) {
  {
    std::lock_guard<std::mutex> lock(state_);
    // A line nobody waits for, or a second one before the first is picked up, is counted and let
    // go.
    if (!waiting_ || has_reply_) {
      // A server sending bare newlines reaches any smaller counter's end.
      if (dropped_ < std::numeric_limits<int64_t>::max()) ++dropped_;
      return;
    }
    reply_line_ = std::move(line);
    has_reply_ = true;
  }
  changed_.notify_all();
}

void connection::read_replies() {
  const read_end how = read_lines(request_fd_, [this](std::string line) {
    take_reply_line(std::move(line));
    return true;
  });
  // Called before the server's end is recorded below, so that this reason stands. A plain end of
  // this stream shuts nothing: notifications can still come on the other.
  if (how == read_end::too_long) end(line_too_long());
  {
    std::lock_guard<std::mutex> lock(state_);
    requests_ended_ = true;
    if (reason_.empty()) reason_ = ENDED_BY_SERVER;
  }
  changed_.notify_all();
}

bool connection::deliver(notification n, size_t bytes) {
  if (on_notification_) {
    // Runs on the reader thread without state_ held, so it can make a request; no further
    // notification is read until it returns.
    on_notification_(n);
    return true;
  }
  {
    std::unique_lock<std::mutex> lock(state_);
    if (shut_) return false;
    // queued_bytes_ never passes the limit, so the subtraction cannot wrap.
    if (queue_.size() >= limits_.max_queued_notifications ||
        bytes > limits_.max_queued_bytes - queued_bytes_) {
      // With a limit of 1000 bytes and 900 queued, 100 more fit and 101 land here. The lock goes
      // first, as end takes state_ itself.
      lock.unlock();
      end(queue_full(limits_));
      return false;
    }
    queue_.push_back({std::move(n), bytes});
    queued_bytes_ += bytes;
  }
  changed_.notify_all();
  return true;
}

void connection::read_notifications() {
  // A notification is two lines: "METHOD RESOURCE", then the object.
  std::optional<std::string> head;
  const read_end how = read_lines(notification_fd_, [&](std::string line) {
    if (!head) {
      head = std::move(line);
      return true;
    }
    notification n;
    n.status = 1;
    // The 2 stands for the newlines read_lines cut off: "PUT /a" and "{}" count as 6 + 2 + 2 = 10.
    const size_t bytes = head->size() + line.size() + 2;
    const size_t blank = head->find(' ');
    // Without a blank this takes the whole line as the method, and the resource is not set.
    n.method = head->substr(0, blank);
    if (blank != std::string::npos) n.resource = head->substr(blank + 1);
    n.text = std::move(line);
    n.body = parse(n.text);
    head.reset();
    return deliver(std::move(n), bytes);
  });
  if (how == read_end::too_long) end(line_too_long());
  {
    std::lock_guard<std::mutex> lock(state_);
    notifications_ended_ = true;
    if (reason_.empty()) reason_ = ENDED_BY_SERVER;
  }
  changed_.notify_all();
  // The callback's last call, with a default notification. It comes after the end is recorded, so
  // end_reason already has its answer inside it.
  if (on_notification_) on_notification_(notification{});
}

}  // namespace qm::remote
