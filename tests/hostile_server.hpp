#pragma once
// A server that keeps to the protocol only as far as a test needs, to show
// what a client does against one that means harm: it floods, stops reading,
// sends what it likes on either connection, and answers discovery for
// addresses it does not own. Plain sockets only (the platform seam's), so
// the tool's tests use it as well as the library's.

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>

#include "os/socket.hpp"
#include "tests/platform.hpp"
#include "tests/socket_support.hpp"

namespace qm::test {

// Whether a connection the client lets go is reset, so that a flood fails
// at once: not under Wine, which keeps a connection shut down for receiving
// as it is where Windows resets it when more data comes. There a flood only
// stalls until its time limit.
inline bool release_resets() {
  return !under_wine();
}

// Text repeated count times: a flood written in large pieces is the same
// bytes as one written a piece at a time, in far fewer calls (which Wine
// makes slow).
inline std::string repeated(const std::string& text, size_t count) {
  std::string all;
  all.reserve(text.size() * count);
  for (size_t i = 0; i < count; ++i)
    all += text;
  return all;
}

class hostile_server {
 public:
  // A request port and the one above it on 127.0.0.1, both free (the kernel
  // picks the first; a few tries find one whose neighbour is free). A
  // receive buffer above 0 is fixed on the request port before any accept,
  // so a server that stops reading takes little.
  explicit hostile_server(int request_rcvbuf = 0) {
    for (int attempt = 0; attempt < 32 && port_ == 0; ++attempt) {
      listeners_[0] = listen_on(0, request_rcvbuf);
      const uint16_t first = bound_port(listeners_[0]);
      if (first != 0 && first < 65535) listeners_[1] = listen_on(first + 1, 0);
      if (listeners_[1] >= 0) {
        port_ = first;
      } else {
        close_fd(listeners_[0]);
      }
    }
  }
  hostile_server(const hostile_server&) = delete;
  hostile_server& operator=(const hostile_server&) = delete;
  ~hostile_server() {
    for (int* fd : {&listeners_[0], &listeners_[1], &request_, &notification_})
      close_fd(*fd);
  }

  // 0 when no pair of ports could be had.
  uint16_t port() const { return port_; }
  int request() const { return request_; }
  int notification() const { return notification_; }

  // Accepts one client's two connections, waiting up to 5 s for each.
  bool accept_pair() {
    request_ = accept_within(listeners_[0]);
    notification_ = accept_within(listeners_[1]);
    return request_ >= 0 && notification_ >= 0;
  }

  // Ends both connections at once, as a server that goes away.
  void hang_up() {
    close_fd(request_);
    close_fd(notification_);
  }

  struct flood_result {
    uint64_t bytes = 0;
    // The client ended the connection (a write failed).
    bool peer_gone = false;
  };

  // Writes text to fd again and again until a write fails, max_bytes are
  // written, or max_ms pass; never blocks past that.
  static flood_result flood(int fd, const std::string& text, int max_ms,
                            uint64_t max_bytes = UINT64_MAX) {
    using clock_type = std::chrono::steady_clock;
    const auto until = clock_type::now() + std::chrono::milliseconds(max_ms);
    flood_result r;
    size_t at = 0;
    while (r.bytes < max_bytes && clock_type::now() < until) {
      const size_t want = std::min<uint64_t>(text.size() - at, max_bytes - r.bytes);
      const int64_t n = os::socket_send(fd, text.data() + at, want, true);
      if (n > 0) {
        r.bytes += static_cast<uint64_t>(n);
        at = (at + static_cast<size_t>(n)) % text.size();
        continue;
      }
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wlogical-op"
#endif
      // g++ calls this test redundant where EWOULDBLOCK equals EAGAIN (Linux); on Windows they
      // differ.
      const bool later = errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR;
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif
      if (n < 0 && later) {
        os::wait_entry e{fd, os::WAIT_OUT, 0};
        os::wait_sockets(&e, 1, 10);
        continue;
      }
      r.peer_gone = true;
      break;
    }
    return r;
  }

  // Writes the whole text within max_ms, however long it is.
  static bool write_all(int fd, const std::string& text, int max_ms = 5000) {
    return text.empty() || flood(fd, text, max_ms, text.size()).bytes == text.size();
  }

  // True when the client ends fd within timeout_ms, whatever it sent before.
  static bool sees_client_end(int fd, int timeout_ms = 5000) {
    using clock_type = std::chrono::steady_clock;
    const auto until = clock_type::now() + std::chrono::milliseconds(timeout_ms);
    char buffer[65536];
    while (clock_type::now() < until) {
      os::wait_entry e{fd, os::WAIT_IN, 0};
      if (os::wait_sockets(&e, 1, 50) != 1) continue;
      if (os::socket_receive(fd, buffer, sizeof buffer) <= 0) return true;
    }
    return false;
  }

 private:
  static void close_fd(int& fd) {
    if (fd >= 0) os::socket_close(fd);
    fd = -1;
  }

  static int listen_on(uint16_t port, int rcvbuf) {
    const int fd = os::socket_open(os::socket_type::stream);
    if (fd < 0) return -1;
    if (rcvbuf > 0) set_socket_buffers(fd, rcvbuf, 0);
    if (os::socket_bind(fd, os::ipv4{os::loopback_address(), port}) != 0 ||
        os::socket_listen(fd, 4) != 0) {
      os::socket_close(fd);
      return -1;
    }
    return fd;
  }

  static uint16_t bound_port(int fd) {
    return fd < 0 ? 0 : local_port(fd);
  }

  static int accept_within(int listener) {
    os::wait_entry e{listener, os::WAIT_IN, 0};
    if (listener < 0 || os::wait_sockets(&e, 1, 5000) != 1) return -1;
    return os::socket_accept(listener, nullptr);
  }

  int listeners_[2] = {-1, -1};
  int request_ = -1;
  int notification_ = -1;
  uint16_t port_ = 0;
};

}  // namespace qm::test
