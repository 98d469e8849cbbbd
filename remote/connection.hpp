#pragma once
// A client of a quillmarigold server: the request connection and the
// notification connection from the same local address, requests that wait
// for their one-line reply, and notifications by callback or by waiting.
//
// Threads: two of the library's own per connection, one reading replies and
// one reading notifications (the callback runs on the latter, so it may send
// requests itself). Every operation may be called from any thread; requests
// take turns, one waiting for its reply at a time.

#include <sys/types.h>

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "../json/json_encoder.hpp"
#include "../json/json_parser.hpp"
#include "address.hpp"

namespace qm::remote {

// The longest request the server's reader takes; it fails a longer one.
constexpr size_t MAX_REQUEST = size_t{64} * 1024;
constexpr int32_t CONNECT_TIMEOUT_MS = 2000;

// Two of the texts of end_reason().
constexpr const char* ENDED_BY_SERVER = "the server ended the connection";
constexpr const char* CLOSED_BY_CLIENT = "closed by the client";

// The longest line a reader holds without its newline; a longer one ends the
// connection.
constexpr size_t MAX_LINE = 1 << 20;

// status: 1 a reply came; 0 none came in time (the server answers no failed
// request); -1 the connection has ended or been closed (end_reason() says
// why), or the request is longer than MAX_REQUEST and nothing was sent.
struct reply {
  int32_t status = -1;
  // The reply line without its newline.
  std::string text;
  // The line parsed; none when it does not parse.
  std::unique_ptr<json_parser> body;
};

// status: 1 a notification; 0 none came in time; -1 the notification
// connection has ended or the connection was closed.
struct notification {
  int32_t status = -1;
  std::string method;
  std::string resource;
  // The object line without its newline.
  std::string text;
  std::unique_ptr<json_parser> body;
};

// Called on the connection's notification thread for each notification in
// order, then once with status -1 when the notification connection ends.
// It must not destroy its connection (it may close it).
using notification_callback = std::function<void(const notification&)>;

// What may wait for next_notification. A server can push faster than a game
// takes: a notification that would pass either limit ends the connection, so
// the client is told rather than grown without bound or given gaps. Sizes
// are bytes on the wire, both lines with their newlines.
struct connection_limits {
  size_t max_queued_bytes = 1 << 20;
  size_t max_queued_notifications = 4096;
};

class connection {
 public:
  // Connects to port (requests) and port + 1 (notifications) of host, each
  // within timeout_ms. Usable at once: a request sent before the server has
  // paired the two connections is answered once it has. With a callback,
  // notifications go to it (nothing queues, limits has no use) and
  // next_notification never gives one. None when the host has no address or
  // a connection cannot be made.
  static std::unique_ptr<connection> open(const std::string& host, int32_t port = REQUEST_PORT,
                                          int32_t timeout_ms = CONNECT_TIMEOUT_MS,
                                          notification_callback on_notification = nullptr,
                                          connection_limits limits = {});
  connection(const connection&) = delete;
  connection& operator=(const connection&) = delete;
  // Closes, then waits for the connection's threads.
  ~connection();

  // Sends "METHOD RESOURCE\nBODY" in one write and waits for the reply,
  // timeout_ms covering both. A send not done by then ends the connection
  // (part of the request may have gone) and gives -1. A body is a JSON
  // object text in the server's dialect, or empty (GET).
  reply request(const std::string& method, const std::string& resource, const std::string& body,
                int32_t timeout_ms);
  reply request(const std::string& method, const std::string& resource, const json_encoder& body,
                int32_t timeout_ms);

  // The oldest notification not yet taken, waiting up to timeout_ms for one.
  // Those queued before an end by the server or by a limit are still given,
  // then -1; after close() nothing is.
  notification next_notification(int32_t timeout_ms);

  // Ends both connections and wakes every waiting call; further calls give
  // -1. Any thread, any number of times.
  void close();
  // False once closed or once the server has ended either connection.
  bool is_open() const;
  // Why the connection ended, the first cause only; empty while it is open.
  std::string end_reason() const;
  // Reply lines that came while no request waited: a handler that replied
  // twice, or late, after its request had timed out. Stops at its maximum.
  int64_t dropped_replies() const;
  // The local address both connections come from.
  std::string local_address() const;

 private:
  struct queued {
    notification n;
    size_t bytes;
  };

  connection(int request_fd, int notification_fd, std::string local_address,
             notification_callback on_notification, connection_limits limits);
  void read_replies();
  void read_notifications();
  void take_reply_line(std::string line);
  // False when the notification ended the connection.
  bool deliver(notification n, size_t bytes);
  // Records the reason unless one is already there, and ends both
  // connections so that the server sees the end and every wait wakes.
  void end(const std::string& reason);

  const int request_fd_;
  const int notification_fd_;
  const std::string local_address_;
  const notification_callback on_notification_;
  const connection_limits limits_;

  // One request at a time waits for its reply.
  std::mutex turn_;

  // Guards everything below.
  mutable std::mutex state_;
  std::condition_variable changed_;
  // By close(): nothing more is given.
  bool closed_ = false;
  // By close() or a limit: both connections shut down.
  bool shut_ = false;
  bool requests_ended_ = false;
  bool notifications_ended_ = false;
  bool waiting_ = false;
  bool has_reply_ = false;
  std::string reply_line_;
  std::deque<queued> queue_;
  size_t queued_bytes_ = 0;
  std::string reason_;
  int64_t dropped_ = 0;

  std::thread reply_reader_;
  std::thread notification_reader_;
};

}  // namespace qm::remote
