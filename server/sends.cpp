// Replies and notifications of the default instance, and its send settings.
// A send returns once its message is written or queued: never on a peer.

#include "server/sends.hpp"

#include <cerrno>
#include <new>
#include <string>
#include <string_view>

#include "net/server_tcp.hpp"
#include "os/per_thread.hpp"
#include "server/lifecycle.hpp"
#include "server/messages.hpp"
#include "server/outgoing.hpp"

namespace qm {

namespace {

// Replies and notifications are written from these, kept per thread, so that
// sending allocates nothing once they have grown.
struct message_buffers {
  std::string encoded;
  std::string message;
};

// This thread's buffers, or spare once it has none (at its end, or out of
// memory).
message_buffers& send_buffers(message_buffers& spare) {
  message_buffers* mine = os::per_thread<message_buffers>::get();
  return mine != nullptr ? *mine : spare;
}

// The session of the request this thread serves, and its core: see handler_scope.
thread_local core* serving_core = nullptr;
thread_local session* serving_session = nullptr;

// In buffers, valid until their next use.
const std::string& notification_text(message_buffers& buffers, std::string_view method,
                                     std::string_view resource, const json_encoder& encoder) {
  json_encode_to(&encoder, &buffers.encoded);
  std::string& text = buffers.message;
  text = method;
  text += ' ';
  text += resource;
  text += '\n';
  text += buffers.encoded;
  text += '\n';
  return text;
}

// A notification's first line is "method resource": a blank, a newline, a
// carriage return (or a zero byte) in either would shift the peer's reading
// of the message. A refusal writes the notification's failure line.
bool notification_head_ok(std::string_view method, std::string_view resource) {
  constexpr std::string_view breaks(" \n\r\0", 4);
  for (const std::string_view word : {method, resource}) {
    if (word.find_first_of(breaks) != std::string_view::npos) {
      report(MSG_NOTIFY);
      return false;
    }
  }
  return true;
}

// deliver, and the writer started for what it queued. A writer that cannot
// be started would leave the queue unwritten for ever: the client goes then,
// as for a send past its limit.
send_outcome send_text(core& k, session& s, channel c, const std::string& text) {
  const send_outcome outcome = deliver(k, s, c, text.data(), text.size());
  if (outcome != send_outcome::queued || start_writer(k)) return outcome;
  if (s.timed_out.exchange(true)) return send_outcome::removed;
  server_report_send_failure(ETIMEDOUT);
  k.clients.remove(s);
  return send_outcome::timed_out;
}

bool delivered(send_outcome outcome) {
  return outcome == send_outcome::sent || outcome == send_outcome::queued;
}

}  // namespace

void set_send_time_limit(int32_t milliseconds) {
  set_client_send_time_limit(milliseconds);
}

void set_client_send_time_limit(int32_t milliseconds) {
  default_core().settings.send_time_limit_ms = milliseconds > 0 ? milliseconds : 0;
}

void set_send_queue_limit(size_t bytes) {
  default_core().settings.send_queue_limit = bytes;
}

int32_t reply_to(core& k, session& s, const json_encoder& body) {
  send_outcome outcome = send_outcome::failed;
  try {
    message_buffers spare;
    std::string& reply = send_buffers(spare).encoded;
    json_encode_to(&body, &reply);
    reply += '\n';
    outcome = send_text(k, s, channel::request, reply);
  } catch (const std::bad_alloc&) {
    outcome = send_outcome::failed;
  }
  if (delivered(outcome)) return 1;
  if (outcome != send_outcome::dead) report(MSG_REPLY);
  return 0;
}

handler_scope::handler_scope(core& k, session& s)
    : outer_core_(serving_core), outer_session_(serving_session) {
  serving_core = &k;
  serving_session = &s;
}

handler_scope::~handler_scope() {
  serving_core = outer_core_;
  serving_session = outer_session_;
}

int32_t send_client(core& k, int32_t id, const json_encoder& body) {
  // The served session is held by its serving thread; once removed, the
  // lookup gives none, as it would have for any other.
  if (serving_core == &k && serving_session->entered && serving_session->view.client_id == id &&
      !serving_session->removed)
    return reply_to(k, *serving_session, body);
  const std::shared_ptr<session> s = k.clients.get(id);
  if (s == nullptr) {
    report(MSG_NO_CLIENT_REPLY);
    return 0;
  }
  return reply_to(k, *s, body);
}

int32_t notify_session(core& k, session& s, std::string_view method, std::string_view resource,
                       const json_encoder& body) {
  if (!notification_head_ok(method, resource)) return 0;
  send_outcome outcome = send_outcome::failed;
  try {
    message_buffers spare;
    const std::string& text = notification_text(send_buffers(spare), method, resource, body);
    outcome = send_text(k, s, channel::notification, text);
  } catch (const std::bad_alloc&) {
    outcome = send_outcome::failed;
  }
  if (delivered(outcome)) return 1;
  if (outcome != send_outcome::dead) report(MSG_NOTIFY);
  return 0;
}

int32_t notify_all(core& k, std::string_view method, std::string_view resource,
                   const json_encoder& body) {
  if (!notification_head_ok(method, resource)) return 0;
  try {
    message_buffers spare;
    const std::string& text = notification_text(send_buffers(spare), method, resource, body);
    int32_t result = 1;
    for (const std::shared_ptr<session>& s : k.clients.live()) {
      const send_outcome outcome = send_text(k, *s, channel::notification, text);
      if (delivered(outcome) || outcome == send_outcome::removed) continue;
      if (outcome != send_outcome::dead) report(MSG_NOTIFY);
      result = 0;
    }
    return result;
  } catch (const std::bad_alloc&) {
    report(MSG_NOTIFY);
    return 0;
  }
}

int32_t send_client(int32_t client_id, json_encoder* encoder) {
  return send_client(default_core(), client_id, *encoder);
}

int32_t notify_client(client* c, const char* method, const char* resource, json_encoder* encoder) {
  if (c == nullptr) return 0;
  if (method == nullptr || resource == nullptr) {
    report(MSG_NOTIFY);
    return 0;
  }
  return notify_session(default_core(), own_session_of(c), method, resource, *encoder);
}

int32_t notify_all(const char* method, const char* resource, json_encoder* encoder) {
  if (method == nullptr || resource == nullptr) {
    report(MSG_NOTIFY);
    return 0;
  }
  return notify_all(default_core(), method, resource, *encoder);
}

}  // namespace qm
