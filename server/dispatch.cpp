#include "server/dispatch.hpp"

#include <poll.h>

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
      if (f.fault == frame_fault::too_slow) report(MSG_TOO_SLOW);
      report(f.fault == frame_fault::method ? MSG_METHOD : MSG_BAD_JSON);
      result = 0;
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
  pollfd p{channel->client_fd, POLLIN, 0};
  int ready;
  do {
    ready = poll(&p, 1, wait_ms);
  } while (ready < 0 && errno == EINTR);
  if (ready != 0) return wait_end::bytes;
  return limit_first ? wait_end::expired : wait_end::quiet;
}

}  // namespace

int32_t serve_request(core& k, session& s, bool on_own_thread) {
  if (s.stream == nullptr) s.stream = std::make_unique<request_stream>();
  request_stream* stream = s.stream.get();
  socket_server* channel = s.view.request_channel;
  const auto gone = [&s, on_own_thread] { return on_own_thread && s.removed; };
  for (;;) {
    if (gone()) return 0;
    frame f = next_frame(stream);
    if (f.kind == frame_kind::need_more && stream_pending(stream) > 0) {
      switch (wait_for_bytes(k, s, channel)) {
        case wait_end::bytes:
          break;
        case wait_end::quiet:
          f = quiet_frame(stream);
          break;
        case wait_end::expired:
          f = expired_frame(stream);
          break;
      }
    }
    if (f.kind != frame_kind::need_more) {
      const std::optional<int32_t> result = take_frame(k, s, f);
      if (result) return *result;
      continue;
    }
    size_t room;
    char* space = stream_space(stream, &room);
    const size_t length = std::min(room, READ_LENGTH);
    const ssize_t n = s.reads_tcp ? server_read_tcp_unreported(channel, space, length)
                                  : channel->receive_op(channel, space, length);
    // A removal (a stop among them) shuts the connection down, and the peer
    // may reset it then: no failure of the peer's, so no line.
    if (gone()) return 0;
    if (n < 0) {
      if (s.reads_tcp) server_report_receive_failure(errno);
      report_socket(MSG_READ);
      return 0;
    }
    if (n > 0) {
      if (stream_pending(stream) == 0) s.request_since = std::chrono::steady_clock::now();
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

}  // namespace qm
