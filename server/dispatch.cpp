#include "server/dispatch.hpp"

#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <optional>

#include "net/server_tcp.hpp"
#include "server/messages.hpp"

namespace qm {

namespace {

// Each read of a request connection. The stream counts what it holds, so a
// TCP endpoint's read skips the clearing; another endpoint's receive clears
// what it is given, which this keeps short of the whole stream buffer.
constexpr size_t READ_LENGTH = 4096;

// The checks, lines and handler calls of one request; the body is parsed into
// the session's record, so a request allocates nothing once it has grown.
int32_t dispatch(core& k, session& s, const request_view& r) {
  if (r.method != 'P' && r.method != 'G') {
    report(MSG_METHOD);
    return 0;
  }
  if (r.resource == nullptr) {
    report(MSG_NO_RESOURCE);
    return 0;
  }
  const int32_t id = s.view.client_id;
  if (r.method == 'G') {
    if (arraylist_call(&k.get, r.resource, id, nullptr) == -1) {
      report(MSG_HANDLER);
      return 0;
    }
    return 1;
  }
  if (r.body == nullptr) {
    report(MSG_NO_BODY);
    return 0;
  }
  // A failed parse leaves the record empty.
  if (json_parse(&s.body, r.body) != 0) {
    report(MSG_BAD_JSON);
    return 0;
  }
  if (arraylist_call(&k.post, r.resource, id, &s.body) == -1) {
    report(MSG_HANDLER);
    return 0;
  }
  return 1;
}

// Takes what f names off the stream: a request is dispatched and a failed one
// reported, giving the result of serve_request; skipped bytes give none.
std::optional<int32_t> take_frame(core& k, session& s, const frame& f) {
  request_stream* stream = s.stream.get();
  std::optional<int32_t> result;
  switch (f.kind) {
    case frame_kind::request:
      result = dispatch(k, s, stream_request(stream, f));
      break;
    case frame_kind::failed:
      report(f.fault == frame_fault::method ? MSG_METHOD : MSG_BAD_JSON);
      result = 0;
      break;
    case frame_kind::skip:
    case frame_kind::need_more:
      break;
  }
  stream_take(stream, f);
  return result;
}

// Whether more bytes (or the end) come on channel within the quiet time.
// Only an incomplete request waits here; a poll that fails reads at once.
bool bytes_within_quiet_time(const socket_server* channel, int32_t quiet_time_ms) {
  pollfd p{channel->client_fd, POLLIN, 0};
  int ready;
  do {
    ready = poll(&p, 1, quiet_time_ms);
  } while (ready < 0 && errno == EINTR);
  return ready != 0;
}

// Whether the incomplete request held is to be taken as it stands: its
// quiet time has passed (waited here, or from a loop, run out).
bool quiet_passed(core& k, const session& s, bool from_loop) {
  if (from_loop) return s.quiet_set && std::chrono::steady_clock::now() >= s.quiet_until;
  return !bytes_within_quiet_time(s.view.request_channel, k.settings.quiet_time_ms.load());
}

// A loop's read into space: what a read gives, or none when nothing has come
// (the quiet time of the bytes held then starts running). Never waits.
std::optional<ssize_t> loop_read(core& k, session& s, char* space, size_t length) {
  if (s.ended) return 0;  // a read past the end finds the end again
  ssize_t n = -1;
  errno = EAGAIN;
  // A read shorter than asked emptied the socket: until the loop sees more
  // arrive, another would only find nothing. Not once the peer's end has
  // been seen: it may wait behind the bytes, with no news to come.
  if (!s.drained) {
    do {
      n = recv(s.view.request_channel->client_fd, space, length, MSG_DONTWAIT);
    } while (n < 0 && errno == EINTR);
    s.drained = n > 0 && static_cast<size_t>(n) < length && !s.peer_ending;
  }
  if (n < 0 && errno == EAGAIN) {
    if (stream_pending(s.stream.get()) > 0 && !s.quiet_set) {
      s.quiet_set = true;
      s.quiet_until = std::chrono::steady_clock::now() +
                      std::chrono::milliseconds(k.settings.quiet_time_ms.load());
    }
    return std::nullopt;
  }
  if (n == 0) s.ended = true;
  return n;
}

// The one way through for both modes. Blocking (a client's own thread, or a
// caller's): the quiet time is waited here and every read waits. From a
// loop: reads never wait, the quiet time runs in s.quiet_until, and
// REQUEST_WAITS comes back whenever the next step needs bytes not there yet.
int32_t serve(core& k, session& s, bool on_own_thread, bool from_loop) {
  if (s.stream == nullptr) s.stream = std::make_unique<request_stream>();
  request_stream* stream = s.stream.get();
  socket_server* channel = s.view.request_channel;
  const auto gone = [&s, on_own_thread] { return on_own_thread && s.removed; };
  for (;;) {
    if (gone()) return 0;
    frame f = next_frame(stream);
    if (f.kind == frame_kind::need_more && stream_pending(stream) > 0 &&
        quiet_passed(k, s, from_loop))
      f = quiet_frame(stream);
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
      if (s.reads_tcp) server_report_receive_failure(errno);
      report_socket(MSG_READ);
      return 0;
    }
    if (n > 0) {
      s.quiet_set = false;
      stream_received(stream, static_cast<size_t>(n));
      continue;
    }
    // The connection has ended: what it left is taken as it stands, and a
    // read that finds nothing fails as an empty request.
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
