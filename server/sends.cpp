#include "server/sends.hpp"

#include <cerrno>
#include <chrono>
#include <cstring>
#include <new>
#include <string>

#include "net/server_tcp.hpp"
#include "server/messages.hpp"

namespace qm {

namespace {

// Holds a writer's turn for one scope.
class turn {
 public:
  turn(channel_guard& guard, std::chrono::steady_clock::time_point deadline)
      : guard_(guard), held_(guard.take_turn(deadline)) {}
  ~turn() {
    if (held_) guard_.end_turn();
  }
  turn(const turn&) = delete;
  turn& operator=(const turn&) = delete;
  bool held() const { return held_; }

 private:
  channel_guard& guard_;
  bool held_;
};

// Replies and notifications are written from these, kept per thread, so that
// sending allocates nothing once they have grown.
struct message_buffers {
  std::string encoded;
  std::string message;
};
thread_local message_buffers send_buffers;

// In this thread's buffers, valid until its next send.
const std::string& notification_text(const char* method, const char* resource,
                                     json_encoder* encoder) {
  json_encode_to(encoder, &send_buffers.encoded);
  std::string& text = send_buffers.message;
  text = method;
  text += ' ';
  text += resource;
  text += '\n';
  text += send_buffers.encoded;
  text += '\n';
  return text;
}

// A notification's first line is "method resource": a blank, a newline or a
// carriage return in either would shift the peer's reading of the message.
// A refusal writes the notification's failure line.
bool notification_head_ok(const char* method, const char* resource) {
  for (const char* word : {method, resource}) {
    if (word == nullptr || std::strpbrk(word, " \n\r") != nullptr) {
      report(MSG_NOTIFY);
      return false;
    }
  }
  return true;
}

}  // namespace

send_outcome send_text(core& k, session& s, channel c, const char* text) {
  using clock = std::chrono::steady_clock;
  channel_guard& guard = s.guard(c);
  const int32_t limit = k.settings.send_time_limit_ms.load();
  const clock::time_point deadline =
      limit > 0 ? clock::now() + std::chrono::milliseconds(limit) : clock::time_point::max();
  int32_t sent = -1;
  turn writer(guard, deadline);
  if (writer.held()) {
    if (guard.closed) return send_outcome::removed;
    if (guard.dead) return send_outcome::dead;
    sent = server_send_tcp_until(s.endpoint(c), text, deadline);
    if (sent == 1) return send_outcome::sent;
  }
  // A removal under way shuts the connection down: that is no failure of ours.
  if (guard.closed) return send_outcome::removed;
  if (sent == -1) {
    // Out of time, for the socket or for another writer's turn. Of the sends
    // that wait on this client, one writes the lines; the others give up.
    if (s.timed_out.exchange(true)) return send_outcome::removed;
    server_report_send_failure(ETIMEDOUT);
    k.clients.remove(s);
    return send_outcome::timed_out;
  }
  server_report_send_failure(errno);
  guard.dead = true;
  return send_outcome::failed;
}

void set_send_time_limit(int32_t milliseconds) {
  set_client_send_time_limit(milliseconds);
}

void set_client_send_time_limit(int32_t milliseconds) {
  default_core().settings.send_time_limit_ms = milliseconds > 0 ? milliseconds : 0;
}

int32_t send_client(int32_t client_id, json_encoder* encoder) {
  core& k = default_core();
  const std::shared_ptr<session> s = k.clients.get(client_id);
  if (s == nullptr) {
    report(MSG_NO_CLIENT_REPLY);
    return 0;
  }
  send_outcome outcome;
  try {
    std::string& reply = send_buffers.encoded;
    json_encode_to(encoder, &reply);
    reply += '\n';
    outcome = send_text(k, *s, channel::request, reply.c_str());
  } catch (const std::bad_alloc&) {
    outcome = send_outcome::failed;
  }
  if (outcome == send_outcome::sent) return 1;
  if (outcome != send_outcome::dead) report(MSG_REPLY);
  return 0;
}

int32_t notify_client(client* c, const char* method, const char* resource, json_encoder* encoder) {
  if (c == nullptr) return 0;
  if (!notification_head_ok(method, resource)) return 0;
  send_outcome outcome;
  try {
    const std::string& text = notification_text(method, resource, encoder);
    outcome = send_text(default_core(), own_session_of(c), channel::notification, text.c_str());
  } catch (const std::bad_alloc&) {
    outcome = send_outcome::failed;
  }
  if (outcome == send_outcome::sent) return 1;
  if (outcome != send_outcome::dead) report(MSG_NOTIFY);
  return 0;
}

int32_t notify_all(const char* method, const char* resource, json_encoder* encoder) {
  if (!notification_head_ok(method, resource)) return 0;
  core& k = default_core();
  try {
    const std::string& text = notification_text(method, resource, encoder);
    int32_t result = 1;
    for (const std::shared_ptr<session>& s : k.clients.live()) {
      const send_outcome outcome = send_text(k, *s, channel::notification, text.c_str());
      if (outcome == send_outcome::sent || outcome == send_outcome::removed) continue;
      if (outcome != send_outcome::dead) report(MSG_NOTIFY);
      result = 0;
    }
    return result;
  } catch (const std::bad_alloc&) {
    report(MSG_NOTIFY);
    return 0;
  }
}

}  // namespace qm
