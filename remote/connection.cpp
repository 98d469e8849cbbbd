#include "remote/connection.hpp"

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <optional>
#include <utility>

#include "util/protocol.hpp"

namespace qm::remote {

const size_t MAX_REQUEST = protocol::MAX_REQUEST;

namespace {

using clock_type = std::chrono::steady_clock;

// A line longer than this without its newline is no reply of a server that
// keeps step; the connection is ended rather than grown without bound.
constexpr size_t MAX_LINE = 1 << 20;

clock_type::time_point deadline_after(int32_t timeout_ms) {
  return clock_type::now() + std::chrono::milliseconds(timeout_ms > 0 ? timeout_ms : 0);
}

sockaddr_in ipv4(in_addr host, int32_t port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr = host;
  return a;
}

// Connects fd within timeout_ms: 0, or -1 with errno set.
int connect_within(int fd, const sockaddr_in& to, int32_t timeout_ms) {
  const int flags = fcntl(fd, F_GETFL);
  if (flags < 0 || fcntl(fd, F_SETFL, flags | O_NONBLOCK) < 0) return -1;
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&to), sizeof to) != 0) {
    if (errno != EINPROGRESS) return -1;
    pollfd p{fd, POLLOUT, 0};
    if (poll(&p, 1, timeout_ms > 0 ? timeout_ms : 0) != 1) {
      errno = ETIMEDOUT;
      return -1;
    }
    int err = 0;
    socklen_t length = sizeof err;
    if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &length) != 0) return -1;
    if (err != 0) {
      errno = err;
      return -1;
    }
  }
  return fcntl(fd, F_SETFL, flags);
}

// A connected stream socket, from the local address `from` when it is given;
// -1 on failure.
int open_stream(const sockaddr_in& to, const sockaddr_in* from, int32_t timeout_ms) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, IPPROTO_TCP);
  if (fd < 0) return -1;
  const bool bound =
      from == nullptr || bind(fd, reinterpret_cast<const sockaddr*>(from), sizeof *from) == 0;
  if (!bound || connect_within(fd, to, timeout_ms) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

bool send_all(int fd, const std::string& text) {
  size_t done = 0;
  while (done < text.size()) {
    const ssize_t n = send(fd, text.data() + done, text.size() - done, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

// Reads fd and hands over each complete line, without its newline, until the
// peer ends, a read fails or a line outgrows MAX_LINE.
template <typename Take>
void read_lines(int fd, Take take) {
  std::string pending;
  char buffer[4096];
  for (;;) {
    const ssize_t n = recv(fd, buffer, sizeof buffer, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    pending.append(buffer, static_cast<size_t>(n));
    size_t start = 0;
    for (size_t end; (end = pending.find('\n', start)) != std::string::npos; start = end + 1)
      take(pending.substr(start, end - start));
    pending.erase(0, start);
    if (pending.size() > MAX_LINE) return;
  }
}

std::unique_ptr<json_parser> parse(const std::string& text) {
  auto body = std::make_unique<json_parser>();
  if (json_parse(body.get(), text.c_str()) != 0) return nullptr;
  return body;
}

}  // namespace

std::unique_ptr<connection> connection::open(const std::string& host, int32_t port,
                                             int32_t timeout_ms,
                                             notification_callback on_notification) {
  const std::optional<in_addr> address = resolve_ipv4(host);
  if (!address) return nullptr;
  const int request_fd = open_stream(ipv4(*address, port), nullptr, timeout_ms);
  if (request_fd < 0) return nullptr;
  // The server pairs the two connections of a client by their local
  // address, so the second leaves from the first one's.
  sockaddr_in local{};
  socklen_t length = sizeof local;
  int notification_fd = -1;
  if (getsockname(request_fd, reinterpret_cast<sockaddr*>(&local), &length) == 0) {
    local.sin_port = 0;
    notification_fd = open_stream(ipv4(*address, port + 1), &local, timeout_ms);
  }
  if (notification_fd < 0) {
    ::close(request_fd);
    return nullptr;
  }
  const int on = 1;
  setsockopt(request_fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  return std::unique_ptr<connection>(
      new connection(request_fd, notification_fd, std::move(on_notification)));
}

connection::connection(int request_fd, int notification_fd, notification_callback on_notification)
    : request_fd_(request_fd),
      notification_fd_(notification_fd),
      on_notification_(std::move(on_notification)) {
  reply_reader_ = std::thread([this] { read_replies(); });
  notification_reader_ = std::thread([this] { read_notifications(); });
}

connection::~connection() {
  close();
  reply_reader_.join();
  notification_reader_.join();
  // Only now: a descriptor closed while a reader still used it could be
  // given to something else in between.
  ::close(request_fd_);
  ::close(notification_fd_);
}

void connection::close() {
  {
    std::lock_guard<std::mutex> lock(state_);
    if (closed_) return;
    closed_ = true;
  }
  changed_.notify_all();
  // Wakes both readers, which then end.
  shutdown(request_fd_, SHUT_RDWR);
  shutdown(notification_fd_, SHUT_RDWR);
}

bool connection::is_open() const {
  std::lock_guard<std::mutex> lock(state_);
  return !closed_ && !requests_ended_ && !notifications_ended_;
}

int32_t connection::dropped_replies() const {
  std::lock_guard<std::mutex> lock(state_);
  return dropped_;
}

std::string connection::local_address() const {
  sockaddr_in local{};
  socklen_t length = sizeof local;
  if (getsockname(request_fd_, reinterpret_cast<sockaddr*>(&local), &length) != 0) return "";
  return address_text(local.sin_addr);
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
  std::lock_guard<std::mutex> turn(turn_);
  {
    std::lock_guard<std::mutex> lock(state_);
    if (closed_ || requests_ended_) return r;
    // Waiting before the send, so that no reply can come in between.
    waiting_ = true;
    has_reply_ = false;
  }
  const bool sent = send_all(request_fd_, text);
  const auto deadline = deadline_after(timeout_ms);
  std::unique_lock<std::mutex> lock(state_);
  if (sent) {
    changed_.wait_until(lock, deadline,
                        [this] { return has_reply_ || closed_ || requests_ended_; });
  }
  waiting_ = false;
  if (has_reply_) {
    r.status = 1;
    r.text = std::move(reply_line_);
    has_reply_ = false;
    lock.unlock();
    r.body = parse(r.text);
    return r;
  }
  r.status = sent && !closed_ && !requests_ended_ ? 0 : -1;
  return r;
}

notification connection::next_notification(int32_t timeout_ms) {
  const auto deadline = deadline_after(timeout_ms);
  std::unique_lock<std::mutex> lock(state_);
  changed_.wait_until(lock, deadline,
                      [this] { return !queue_.empty() || closed_ || notifications_ended_; });
  notification n;
  if (closed_ || queue_.empty()) {
    n.status = closed_ || notifications_ended_ ? -1 : 0;
    return n;
  }
  n = std::move(queue_.front());
  queue_.pop_front();
  return n;
}

void connection::take_reply_line(std::string line) {
  {
    std::lock_guard<std::mutex> lock(state_);
    if (!waiting_ || has_reply_) {
      ++dropped_;
      return;
    }
    reply_line_ = std::move(line);
    has_reply_ = true;
  }
  changed_.notify_all();
}

void connection::read_replies() {
  read_lines(request_fd_, [this](std::string line) { take_reply_line(std::move(line)); });
  {
    std::lock_guard<std::mutex> lock(state_);
    requests_ended_ = true;
  }
  changed_.notify_all();
}

void connection::deliver(notification n) {
  if (on_notification_) {
    on_notification_(n);
    return;
  }
  {
    std::lock_guard<std::mutex> lock(state_);
    queue_.push_back(std::move(n));
  }
  changed_.notify_all();
}

void connection::read_notifications() {
  // A notification is two lines: "METHOD RESOURCE", then the object.
  std::optional<std::string> head;
  read_lines(notification_fd_, [&](std::string line) {
    if (!head) {
      head = std::move(line);
      return;
    }
    notification n;
    n.status = 1;
    const size_t blank = head->find(' ');
    n.method = head->substr(0, blank);
    if (blank != std::string::npos) n.resource = head->substr(blank + 1);
    n.text = std::move(line);
    n.body = parse(n.text);
    head.reset();
    deliver(std::move(n));
  });
  {
    std::lock_guard<std::mutex> lock(state_);
    notifications_ended_ = true;
  }
  changed_.notify_all();
  if (on_notification_) on_notification_(notification{});
}

}  // namespace qm::remote
