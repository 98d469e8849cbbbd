#pragma once
// Test helpers for the server core: loopback peers, bounded reads, and waits
// for what background threads write.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "json/json_encoder.hpp"
#include "json/json_parser.hpp"
#include "os/socket.hpp"
#include "server/quillmarigold_server.hpp"
#include "tests/platform.hpp"
#include "tests/ports.hpp"
#include "tests/socket_support.hpp"

namespace qm::test {

// Event loops to serve the clients on (QM_TEST_IO_THREADS), 0 for a thread
// per client. CTest runs the binaries of the served behaviour in both modes.
inline int32_t io_threads_of_run() {
  const char* n = std::getenv("QM_TEST_IO_THREADS");
  return n == nullptr ? 0 : static_cast<int32_t>(std::strtol(n, nullptr, 10));
}

inline bool loop_mode() {
  return io_threads_of_run() > 0;
}

// The fixed ports of a test, moved apart in loop mode, where its twin of the
// other mode may run at the same time.
inline uint16_t mode_port(uint16_t port) {
  return loop_mode() ? static_cast<uint16_t>(port - ports::LOOP_MODE_SHIFT) : port;
}

// base + 2 * the running test's place in its suite: ctest runs the tests of
// one binary in processes of their own at the same time, so each test needs
// ports of its own.
inline uint16_t test_port(uint16_t base) {
  const auto* unit = ::testing::UnitTest::GetInstance();
  const ::testing::TestSuite* suite = unit->current_test_suite();
  for (int i = 0; suite != nullptr && i < suite->total_test_count(); ++i) {
    if (suite->GetTestInfo(i) == unit->current_test_info())
      return static_cast<uint16_t>(base + 2 * i);
  }
  return base;
}

// Connects a socket made beforehand, as when no descriptor is left to make one.
inline bool connect_loopback(int fd, uint16_t port) {
  return os::socket_connect(fd, os::ipv4{os::loopback_address(), port}, 2000) == 0;
}

// The peer's ends of one client's two connections, closed with it.
struct client_ends {
  int request = -1;
  int notification = -1;
  int32_t id = -1;
  client_ends() = default;
  client_ends(const client_ends&) = delete;
  client_ends& operator=(const client_ends&) = delete;
  ~client_ends() {
    if (request >= 0) os::socket_close(request);
    if (notification >= 0) os::socket_close(notification);
  }
};

// Closes with a reset, so the server's next write there fails at once.
inline void close_with_reset(int fd) {
  reset_on_close(fd);
  os::socket_close(fd);
}

inline bool send_text(int fd, const std::string& text) {
  return os::socket_send(fd, text.data(), text.size()) == static_cast<int64_t>(text.size());
}

// True when something (data or the end) can be read within timeout_ms.
inline bool readable(int fd, int timeout_ms) {
  os::wait_entry p{fd, os::WAIT_IN, 0};
  return os::wait_sockets(&p, 1, timeout_ms) == 1;
}

// True when data (not only the end) arrives within timeout_ms.
inline bool has_data(int fd, int timeout_ms) {
  return readable(fd, timeout_ms) && peek_byte(fd);
}

// Reads until the text ends with a newline, the peer ends, or 2 s pass.
inline std::string read_line(int fd) {
  std::string text;
  char c;
  while (readable(fd, 2000) && os::socket_receive(fd, &c, 1) == 1) {
    text += c;
    if (c == '\n') break;
  }
  return text;
}

// Reads exactly count bytes, fewer if the peer ends or 2 s pass.
inline std::string read_count(int fd, size_t count) {
  std::string text;
  char buffer[4096];
  while (text.size() < count && readable(fd, 2000)) {
    size_t want = std::min(sizeof buffer, count - text.size());
    const int64_t n = os::socket_receive(fd, buffer, want);
    if (n <= 0) break;
    text.append(buffer, static_cast<size_t>(n));
  }
  return text;
}

// The client side of one pair of connections, and the id the server gave it.
struct remote : client_ends {
  // The id a "GET whoami" handler replying {"id": "<id>"} reports for this
  // request connection, or -1.
  int32_t ask_id() const {
    if (!send_text(request, "GET whoami")) return -1;
    const std::string line = read_line(request);
    if (!line.starts_with("{\"id\": \"")) return -1;
    return std::stoi(line.substr(8));
  }
};

// A client of the server listening on port (notifications on the next one),
// its connections opened in that order, with their receive buffers at buffer
// bytes when given; its id asked.
inline std::unique_ptr<remote> connect_remote(uint16_t port, int buffer = 0) {
  auto r = std::make_unique<remote>();
  r->request = tcp_connect(port, buffer);
  r->notification = tcp_connect(static_cast<uint16_t>(port + 1), buffer);
  r->id = r->ask_id();
  return r;
}

// Fixes the server's send buffer of one connection at size (fix the peer's
// receive buffer when it connects); gives what a writer can hand over there
// before it blocks on a peer that reads nothing.
inline size_t fix_buffers(int server_fd, int peer_fd, int size) {
  set_socket_buffers(server_fd, 0, size);
  return static_cast<size_t>(socket_buffer(server_fd, true)) +
         static_cast<size_t>(socket_buffer(peer_fd, false));
}

// True when the peer has ended the connection within 2 s: pending data is
// read past, then the read gives 0 or a reset.
inline bool sees_end(int fd) {
  char buffer[256];
  for (int i = 0; i < 1000 && readable(fd, 2000); ++i) {
    const int64_t n = os::socket_receive(fd, buffer, sizeof buffer);
    if (n <= 0) return true;
  }
  return false;
}

// Polls until done() holds, for at most timeout_ms.
inline bool eventually(const std::function<bool()>& done, int timeout_ms = 3000) {
  auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  while (!done()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

inline size_t occurrences(const std::string& text, const std::string& piece) {
  size_t count = 0;
  for (size_t at = text.find(piece); at != std::string::npos; at = text.find(piece, at + 1))
    ++count;
  return count;
}

// Replies {"key": "text"} to the client, as a test handler does.
inline void reply_string(int32_t client_id, const char* key, const std::string& text) {
  json_encoder e;
  ini_encoder(&e);
  add_string(&e, key, text.c_str());
  send_client(client_id, &e);
  clean_json_encoder(&e);
}

// Handlers: the client's id as {"id": "<id>"}, and the body's "key" back as
// {"key": "<value>"} ("" when it has none).
inline int32_t reply_id(int32_t client_id, json_parser*) {
  reply_string(client_id, "id", std::to_string(client_id));
  return 1;
}
inline int32_t reply_key(int32_t client_id, json_parser* body) {
  reply_string(client_id, "key", get_value(body, "key").value_or(""));
  return 1;
}

// The size of the member reply_big sends, set by the test before it asks.
inline std::atomic<size_t> big_reply_size{0};

// Handler: {"fill": "xxx..."}, big_reply_size bytes of it, more than a peer
// that does not read can take in.
inline int32_t reply_big(int32_t client_id, json_parser*) {
  reply_string(client_id, "fill", std::string(big_reply_size.load(), 'x'));
  return 1;
}

// The server core's line for a message number and text.
inline std::string core_line(int line, const std::string& text) {
  return "Erreur dans le fichier quillmarigold_server ligne " + std::to_string(line) + ", " + text +
         "\n";
}

}  // namespace qm::test
