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
extern const size_t MAX_REQUEST;
constexpr int32_t CONNECT_TIMEOUT_MS = 2000;

// status: 1 a reply came; 0 none came in time (the server answers no failed
// request); -1 the connection has ended or been closed, or the request is
// longer than MAX_REQUEST, and nothing was sent.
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

class connection {
 public:
  // Connects to port (requests) and port + 1 (notifications) of host, each
  // within timeout_ms. Usable at once: a request sent before the server has
  // paired the two connections is answered once it has. With a callback,
  // notifications go to it and next_notification never gives one. None when
  // the host has no address or a connection cannot be made.
  static std::unique_ptr<connection> open(const std::string& host, int32_t port = REQUEST_PORT,
                                          int32_t timeout_ms = CONNECT_TIMEOUT_MS,
                                          notification_callback on_notification = nullptr);
  connection(const connection&) = delete;
  connection& operator=(const connection&) = delete;
  // Closes, then waits for the connection's threads.
  ~connection();

  // Sends "METHOD RESOURCE\nBODY" in one write and waits up to timeout_ms for
  // the reply. A body is a JSON object text in the server's dialect, or
  // empty (GET).
  reply request(const std::string& method, const std::string& resource, const std::string& body,
                int32_t timeout_ms);
  reply request(const std::string& method, const std::string& resource, const json_encoder& body,
                int32_t timeout_ms);

  // The oldest notification not yet taken, waiting up to timeout_ms for one.
  notification next_notification(int32_t timeout_ms);

  // Ends both connections and wakes every waiting call; further calls give
  // -1. Any thread, any number of times.
  void close();
  // False once closed or once the server has ended either connection.
  bool is_open() const;
  // Reply lines that came while no request waited: a handler that replied
  // twice, or late, after its request had timed out.
  int32_t dropped_replies() const;
  // The local address both connections come from.
  std::string local_address() const;

 private:
  connection(int request_fd, int notification_fd, notification_callback on_notification);
  void read_replies();
  void read_notifications();
  void take_reply_line(std::string line);
  void deliver(notification n);

  const int request_fd_;
  const int notification_fd_;
  const notification_callback on_notification_;

  // One request at a time waits for its reply.
  std::mutex turn_;

  // Guards everything below.
  mutable std::mutex state_;
  std::condition_variable changed_;
  bool closed_ = false;
  bool requests_ended_ = false;
  bool notifications_ended_ = false;
  bool waiting_ = false;
  bool has_reply_ = false;
  std::string reply_line_;
  std::deque<notification> queue_;
  int32_t dropped_ = 0;

  std::thread reply_reader_;
  std::thread notification_reader_;
};

}  // namespace qm::remote
