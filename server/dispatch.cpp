#include "server/dispatch.hpp"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <optional>

#include "net/server_tcp.hpp"
#include "os/socket.hpp"
#include "server/messages.hpp"
#include "server/sends.hpp"

namespace qm {

namespace {

// Each read of a request connection. The stream counts what it holds, so a
// TCP endpoint's read skips the clearing; another endpoint's receive clears
// what it is given, which this keeps short of the whole stream buffer. The
// stream always leaves room for a whole read.
constexpr size_t READ_LENGTH = request_stream::SMALL;

// The lines of a failed request, and with error replies on, its reply
// {"code": code, "etat": "<the line's text>"} (none for code 0): so a client
// gets one reply per request. Gives 0, the request's result.
int32_t refuse(core& k, session& s, message_id m, int32_t code) {
  report(m);
  if (code != 0 && k.settings.error_replies) {
    json_encoder why;
    add_integer(&why, "code", code);
    add_string(&why, "etat", message_text(m));
    reply_to(k, s, why);
  }
  return 0;
}

constexpr int32_t NOT_FOUND = 404;
constexpr int32_t BAD_REQUEST = 400;
constexpr int32_t HANDLER_FAILED = 500;

// The handler filed for the request, in k's tables or its own handlers.
handler_result call_handler(core& k, session& s, char method, const char* resource,
                            json_parser* body) {
  if (k.handlers != nullptr) return k.handlers->call(k, s, method, resource, body);
  arraylist* table = method == 'G' ? &k.get : &k.post;
  return arraylist_call(table, resource, s.view.client_id, body) == -1 ? handler_result::failed
                                                                       : handler_result::served;
}

// The checks, lines and handler calls of one request; the body is parsed into
// the session's record, so a request allocates nothing once it has grown.
int32_t dispatch(core& k, session& s, const request_view& r) {
  if (r.method != 'P' && r.method != 'G') return refuse(k, s, MSG_METHOD, NOT_FOUND);
  if (r.resource == nullptr) return refuse(k, s, MSG_NO_RESOURCE, NOT_FOUND);
  json_parser* body = nullptr;
  if (r.method == 'P') {
    if (r.body == nullptr) return refuse(k, s, MSG_NO_BODY, BAD_REQUEST);
    // A failed parse leaves the record empty.
    if (json_parse(&s.body, r.body) != 0) return refuse(k, s, MSG_BAD_JSON, BAD_REQUEST);
    body = &s.body;
  }
  handler_result outcome;
  {
    const handler_scope serving(k, s);
    outcome = call_handler(k, s, r.method, r.resource, body);
  }
  switch (outcome) {
    case handler_result::served:
      return 1;
    case handler_result::not_filed:
      return refuse(k, s, MSG_HANDLER, NOT_FOUND);
    case handler_result::failed:
      return refuse(k, s, MSG_HANDLER, HANDLER_FAILED);
    case handler_result::failed_replied:
      break;
  }
  return refuse(k, s, MSG_HANDLER, 0);
}

// Takes what f names off the stream: a request is dispatched and a failed one
// reported, giving the result of serve_request; skipped bytes give none.
std::optional<int32_t> take_frame(core& k, session& s, const frame& f) {
  request_stream* stream = &s.stream;
  std::optional<int32_t> result;
  switch (f.kind) {
    case frame_kind::request:
      result = dispatch(k, s, stream_request(stream, f));
      break;
    case frame_kind::failed:
      if (f.fault == frame_fault::too_slow) report(MSG_TOO_SLOW);
      result = f.fault == frame_fault::method ? refuse(k, s, MSG_METHOD, NOT_FOUND)
                                              : refuse(k, s, MSG_BAD_JSON, BAD_REQUEST);
      break;
    case frame_kind::skip:
    case frame_kind::need_more:
      break;
  }
  stream_take(stream, f);
  // What is left came by now: the next request's time runs from here.
  if (stream_pending(stream) > 0) s.request_since = std::chrono::steady_clock::now();
  return result;
}

enum class wait_end { bytes, quiet, expired };

// Waits for more bytes (or the end) on channel for the quiet time, or less
// when the time limit of the request held ends first. Only an incomplete
// request waits here; a poll that fails reads at once.
wait_end wait_for_bytes(const core& k, const session& s, const socket_server* channel) {
  int32_t wait_ms = k.settings.quiet_time_ms.load();
  bool limit_first = false;
  if (const int32_t limit_ms = k.settings.request_time_limit_ms.load(); limit_ms > 0) {
    const auto left =
        s.request_since + std::chrono::milliseconds(limit_ms) - std::chrono::steady_clock::now();
    const auto left_ms = std::chrono::ceil<std::chrono::milliseconds>(left).count();
    if (left_ms <= 0) return wait_end::expired;
    if (left_ms < wait_ms) {
      wait_ms = static_cast<int32_t>(left_ms);
      limit_first = true;
    }
  }
  os::wait_entry p{channel->client_fd, os::WAIT_IN, 0};
  int ready;
  do {
    ready = os::wait_sockets(&p, 1, wait_ms);
  } while (ready < 0 && errno == EINTR);
  if (ready != 0) return wait_end::bytes;
  return limit_first ? wait_end::expired : wait_end::quiet;
}

// wait_for_bytes for a loop, which never waits: whether the quiet time of the
// request held (s.quiet_until, set by the read that found nothing) or its
// time limit has run out; bytes when neither has, and a read is to be tried.
wait_end loop_wait(const core& k, const session& s) {
  const auto now = std::chrono::steady_clock::now();
  if (const int32_t limit_ms = k.settings.request_time_limit_ms.load();
      limit_ms > 0 && now >= s.request_since + std::chrono::milliseconds(limit_ms))
    return wait_end::expired;
  return s.quiet_set && now >= s.quiet_until ? wait_end::quiet : wait_end::bytes;
}

// A loop's read into space: what a read gives, or none when nothing has come
// (the quiet time of the bytes held then starts running). Never waits.
std::optional<ssize_t> loop_read(core& k, session& s, char* space, size_t length) {
  if (s.ended) return 0;  // a read past the end finds the end again
  ssize_t n = -1;
  errno = EWOULDBLOCK;
  // A read shorter than asked emptied the socket: until the loop sees more
  // arrive, another would only find nothing. Not once the peer's end has
  // been seen: it may wait behind the bytes, with no news to come.
  if (!s.drained) {
    do {
      n = static_cast<ssize_t>(os::socket_receive(s.request_out.fd, space, length, true));
    } while (n < 0 && errno == EINTR);
    s.drained = n > 0 && static_cast<size_t>(n) < length && !s.peer_ending;
  }
  if (n < 0 && errno == EWOULDBLOCK) {
    if (stream_pending(&s.stream) > 0 && !s.quiet_set) {
      // The loop serves s again at the end of its quiet time, or of its
      // time limit when that comes first.
      s.quiet_set = true;
      s.quiet_until = std::chrono::steady_clock::now() +
                      std::chrono::milliseconds(k.settings.quiet_time_ms.load());
      if (const int32_t limit_ms = k.settings.request_time_limit_ms.load(); limit_ms > 0)
        s.quiet_until =
            std::min(s.quiet_until, s.request_since + std::chrono::milliseconds(limit_ms));
    }
    return std::nullopt;
  }
  if (n == 0) s.ended = true;
  return n;
}

// What the incomplete request held makes once the wait for more of it ends:
// need_more when bytes (or the end) came.
frame after_wait(core& k, session& s, bool from_loop) {
  request_stream* stream = &s.stream;
  switch (from_loop ? loop_wait(k, s) : wait_for_bytes(k, s, s.view.request_channel)) {
    case wait_end::quiet:
      return quiet_frame(stream);
    case wait_end::expired:
      return expired_frame(stream);
    case wait_end::bytes:
      break;
  }
  return frame{};
}

// The one way through for both modes. Blocking (a client's own thread, or a
// caller's): the quiet time is waited here and every read waits. From a
// loop: reads never wait, the quiet time runs in s.quiet_until, and
// REQUEST_WAITS comes back whenever the next step needs bytes not there yet.
int32_t serve(core& k, session& s, bool on_own_thread, bool from_loop) {
  request_stream* stream = &s.stream;
  socket_server* channel = s.view.request_channel;
  const auto gone = [&s, on_own_thread] { return on_own_thread && s.removed; };
  for (;;) {
    if (gone()) return 0;
    frame f = next_frame(stream);
    if (f.kind == frame_kind::need_more && stream_pending(stream) > 0)
      f = after_wait(k, s, from_loop);
    if (f.kind != frame_kind::need_more) {
      s.quiet_set = false;
      const std::optional<int32_t> result = take_frame(k, s, f);
      if (result) return *result;
      continue;
    }
    size_t room;
    char* space = stream_space(stream, &room);
    const size_t length = std::min(room, READ_LENGTH);
    ssize_t n;
    if (from_loop) {
      const std::optional<ssize_t> read = loop_read(k, s, space, length);
      if (!read) return REQUEST_WAITS;
      n = *read;
    } else {
      n = s.reads_tcp ? server_read_tcp_unreported(channel, space, length)
                      : channel->receive_op(channel, space, length);
    }
    // A removal (a stop among them) shuts the connection down, and the peer
    // may reset it then: no failure of the peer's, so no line.
    if (gone()) return 0;
    if (n < 0) {
      s.ended = true;
      if (s.reads_tcp) server_report_receive_failure(errno);
      report_socket(MSG_READ);
      return 0;
    }
    if (n > 0) {
      s.quiet_set = false;
      if (stream_pending(stream) == 0) s.request_since = std::chrono::steady_clock::now();
      stream_received(stream, static_cast<size_t>(n));
      continue;
    }
    // The connection has ended: what it left is taken as it stands, and a
    // read that finds nothing fails as an empty request.
    s.ended = true;
    f = quiet_frame(stream);
    if (f.kind != frame_kind::need_more) {
      const std::optional<int32_t> result = take_frame(k, s, f);
      if (result) return *result;
    }
    report(MSG_METHOD);
    return 0;
  }
}

}  // namespace

int32_t serve_request(core& k, session& s, bool on_own_thread) {
  return serve(k, s, on_own_thread, false);
}

int32_t serve_ready_request(core& k, session& s) {
  return serve(k, s, true, true);
}

}  // namespace qm
