#include "server/request_reader.hpp"

#include <algorithm>
#include <cstring>

namespace qm {

namespace {

enum body_state { BODY_BEFORE, BODY_OBJECT, BODY_LINE };

bool is_blank(char c) {
  return c == ' ' || c == '\t' || c == '\r' || c == '\n';
}

frame need_more() {
  return {frame_kind::need_more, 0, frame_fault::none, ahead::request};
}

// A request that is complete once its length bytes are taken; an overlong
// one fails, and what it left of its line goes with it.
// line_end: the offset of its first newline, or its length without one.
frame request(size_t length, bool complete, size_t line_end) {
  if (length > MAX_REQUEST)
    return {frame_kind::failed, length, frame_fault::too_long,
            complete ? ahead::blanks : ahead::line_end};
  return {frame_kind::request, length, frame_fault::none, ahead::blanks, line_end};
}

// Up to and including the first newline, or all of the held bytes.
size_t line_length(const char* p, size_t held) {
  const void* newline = std::memchr(p, '\n', held);
  return newline == nullptr ? held : static_cast<const char*>(newline) - p + 1;
}

// Resumes the scan of the POST at the front where the last call stopped.
frame scan_post(request_stream* s, const char* p, size_t held) {
  if (!s->line_done) {
    const void* newline = std::memchr(p + s->scanned, '\n', held - s->scanned);
    if (newline == nullptr) {
      s->scanned = held;
    } else {
      s->line_end = static_cast<size_t>(static_cast<const char*>(newline) - p);
      s->scanned = s->line_end + 1;
      s->line_done = true;
    }
  }
  for (; s->line_done && s->scanned < held; ++s->scanned) {
    const char c = p[s->scanned];
    switch (s->body_state) {
      case BODY_BEFORE:
        if (is_blank(c)) break;
        if (c == '{') {
          s->body_state = BODY_OBJECT;
          s->depth = 1;
          break;
        }
        s->body_state = BODY_LINE;
        [[fallthrough]];
      case BODY_LINE:
        if (c == '\n') return request(s->scanned + 1, true, s->line_end);
        break;
      case BODY_OBJECT:
        // A string's escaped byte, \" above all, never ends it.
        if (s->escaped) {
          s->escaped = false;
        } else if (s->in_string && c == '\\') {
          s->escaped = true;
        } else if (c == '"') {
          s->in_string = !s->in_string;
        } else if (!s->in_string) {
          if (c == '{') ++s->depth;
          if (c == '}' && --s->depth == 0) return request(s->scanned + 1, true, s->line_end);
        }
        break;
    }
  }
  if (held > MAX_REQUEST) return request(held, false, s->line_end);
  return need_more();
}

void reset_scan(request_stream* s) {
  s->scanned = 0;
  s->line_done = false;
  s->line_end = 0;
  s->body_state = BODY_BEFORE;
  s->depth = 0;
  s->in_string = false;
  s->escaped = false;
}

}  // namespace

namespace {

// A buffer of size data bytes (and the terminator's) holding the bytes held.
void resize(request_stream* s, size_t size) {
  auto bytes = std::make_unique_for_overwrite<char[]>(size + 1);
  std::memcpy(bytes.get(), s->bytes.get() + s->begin, s->end - s->begin);
  s->end -= s->begin;
  s->begin = 0;
  s->bytes = std::move(bytes);
  s->size = size;
}

}  // namespace

char* stream_space(request_stream* s, size_t* length) {
  constexpr size_t SMALL = request_stream::SMALL;
  if (s->begin == s->end) {
    s->begin = s->end = 0;
    if (s->size > SMALL) resize(s, SMALL);
  } else if (s->size - s->end < SMALL) {
    // Every read may take SMALL bytes wherever the bytes held stand: where
    // reads cut a line decides how a GET or a junk line with no newline yet
    // is taken, so the buffer's size must not add cuts of its own.
    const size_t held = s->end - s->begin;
    size_t size = s->size;
    while (size - held < SMALL && size < request_stream::CAPACITY)
      size = std::min(2 * size, request_stream::CAPACITY);
    if (size != s->size) {
      resize(s, size);
    } else if (s->begin > 0) {
      std::memmove(s->bytes.get(), s->bytes.get() + s->begin, held);
      s->end = held;
      s->begin = 0;
    }
  }
  *length = s->size - s->end;
  return s->bytes.get() + s->end;
}

void stream_received(request_stream* s, size_t n) {
  s->end += n;
}

size_t stream_pending(const request_stream* s) {
  return s->end - s->begin;
}

frame next_frame(request_stream* s) {
  const char* p = s->bytes.get() + s->begin;
  const size_t held = s->end - s->begin;
  if (held == 0) return need_more();
  if (s->next == ahead::line_end) {
    const size_t length = line_length(p, held);
    return {frame_kind::skip, length, frame_fault::none,
            p[length - 1] == '\n' ? ahead::blanks : ahead::line_end};
  }
  if (s->next == ahead::blanks) {
    size_t blanks = 0;
    while (blanks < held && is_blank(p[blanks]))
      ++blanks;
    if (blanks > 0) return {frame_kind::skip, blanks, frame_fault::none, ahead::blanks};
    s->next = ahead::request;
  }
  switch (p[0]) {
    case 'G': {
      const size_t length = line_length(p, held);
      // Without a newline the line ends with the bytes held.
      const bool ended = p[length - 1] == '\n';
      return request(length, ended, ended ? length - 1 : length);
    }
    case 'P':
      return scan_post(s, p, held);
    default:
      return {frame_kind::failed, line_length(p, held), frame_fault::method, ahead::blanks};
  }
}

frame quiet_frame(request_stream* s) {
  const size_t held = s->end - s->begin;
  if (held == 0) return need_more();
  // Blanks and a dropped line's rest never wait; only an incomplete POST does.
  if (s->next != ahead::request) return {frame_kind::skip, held, frame_fault::none, s->next};
  return request(held, true, s->line_done ? s->line_end : held);
}

frame expired_frame(const request_stream* s) {
  const size_t held = s->end - s->begin;
  if (held == 0) return need_more();
  if (s->next != ahead::request) return {frame_kind::skip, held, frame_fault::none, s->next};
  const bool line_ended = s->bytes[s->end - 1] == '\n';
  return {frame_kind::failed, held, frame_fault::too_slow,
          line_ended ? ahead::blanks : ahead::line_end};
}

char* stream_front(request_stream* s, const frame& f) {
  char* p = s->bytes.get() + s->begin;
  s->saved = p[f.length];
  s->covered = true;
  p[f.length] = '\0';
  return p;
}

request_view stream_request(request_stream* s, const frame& f) {
  char* const p = stream_front(s, f);
  request_view v{p[0], nullptr, nullptr};
  size_t start = 0;
  if (p[0] == 'P') {
    start = 5;
  } else if (p[0] == 'G') {
    start = 4;
  } else {
    return v;
  }
  // Where the text would end for a reader of zero-ended text, and the
  // newline after the resource's start (end when none).
  size_t end = 0;
  size_t newline = 0;
  if (f.line_end >= start) {
    const void* zero = std::memchr(p, '\0', f.line_end);
    end = zero == nullptr ? f.length : static_cast<size_t>(static_cast<const char*>(zero) - p);
    newline = zero == nullptr && f.line_end < f.length ? f.line_end : end;
  } else {
    // A method word cut short by a newline: the newline that counts comes
    // later (only ever in a failing request).
    end = std::strlen(p);
    const void* found = start < end ? std::memchr(p + start, '\n', end - start) : nullptr;
    newline = found == nullptr ? end : static_cast<size_t>(static_cast<const char*>(found) - p);
  }
  if (start >= end || p[start] == '\n') return v;
  v.resource = p + start;
  if (newline < end) {
    p[newline] = '\0';
    v.body = p + newline + 1;
    s->split = true;
    s->split_at = newline;
  }
  return v;
}

void stream_take(request_stream* s, const frame& f) {
  if (s->covered) {
    s->bytes[s->begin + f.length] = s->saved;
    s->covered = false;
  }
  if (s->split) {
    s->bytes[s->begin + s->split_at] = '\n';
    s->split = false;
  }
  s->begin += f.length;
  s->next = f.then;
  reset_scan(s);
}

}  // namespace qm
