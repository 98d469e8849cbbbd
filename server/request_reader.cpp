#include "server/request_reader.hpp"

#include <cstring>

namespace qm {

namespace {

enum body_state { BODY_BEFORE, BODY_OBJECT, BODY_LINE };

constexpr char POST_WORD[] = "POST ";
constexpr char GET_WORD[] = "GET ";

bool is_blank(char c) {
  return c == ' ' || c == '\t' || c == '\r' || c == '\n';
}

frame need_more() {
  return {frame_kind::need_more, 0, frame_fault::none, false};
}

frame request(size_t length, bool then_between, size_t line_end) {
  if (length > MAX_REQUEST) return {frame_kind::failed, length, frame_fault::too_long, true};
  return {frame_kind::request, length, frame_fault::none, then_between, line_end};
}

// Up to and including the first newline, or all of the held bytes.
size_t line_length(const char* p, size_t held) {
  const void* newline = std::memchr(p, '\n', held);
  return newline == nullptr ? held : static_cast<const char*>(newline) - p + 1;
}

// 1 when p starts with word, 0 when it still could once more bytes come,
// -1 when it cannot.
int starts_with(const char* p, size_t held, const char* word, size_t word_length) {
  const size_t n = held < word_length ? held : word_length;
  if (std::memcmp(p, word, n) != 0) return -1;
  return n == word_length ? 1 : 0;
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
  if (held > MAX_REQUEST) return {frame_kind::failed, held, frame_fault::too_long, true};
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

char* stream_space(request_stream* s, size_t* length) {
  if (s->begin == s->end) {
    s->begin = s->end = 0;
  } else if (s->begin > 0 && s->end == request_stream::CAPACITY) {
    std::memmove(s->bytes.get(), s->bytes.get() + s->begin, s->end - s->begin);
    s->end -= s->begin;
    s->begin = 0;
  }
  *length = request_stream::CAPACITY - s->end;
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
  if (s->between) {
    size_t blanks = 0;
    while (blanks < held && is_blank(p[blanks]))
      ++blanks;
    if (blanks > 0) return {frame_kind::skip, blanks, frame_fault::none, true};
    const int post = starts_with(p, held, POST_WORD, sizeof POST_WORD - 1);
    const int get = starts_with(p, held, GET_WORD, sizeof GET_WORD - 1);
    if (post == 0 || get == 0) return need_more();
    if (post < 0 && get < 0)
      return {frame_kind::skip, line_length(p, held), frame_fault::none, true};
    s->between = false;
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
      return {frame_kind::failed, line_length(p, held), frame_fault::method, false};
  }
}

frame quiet_frame(request_stream* s) {
  const size_t held = s->end - s->begin;
  if (held == 0) return need_more();
  if (s->between) return {frame_kind::skip, held, frame_fault::none, true};
  // Only an incomplete POST is ever held outside "between".
  return request(held, false, s->line_done ? s->line_end : held);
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
  size_t start;
  if (p[0] == 'P') {
    start = 5;
  } else if (p[0] == 'G') {
    start = 4;
  } else {
    return v;
  }
  // Where the text would end for a reader of zero-ended text, and the
  // newline after the resource's start (end when none).
  size_t end;
  size_t newline;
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
    s->split = true;
    s->split_at = newline;
    v.body = p + newline + 1;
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
  s->between = f.then_between;
  reset_scan(s);
}

}  // namespace qm
