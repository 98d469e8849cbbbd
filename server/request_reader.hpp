#pragma once
// Framing of a client's request stream: requests are cut out of the bytes
// received so far, whatever way the stream was split into reads. Pure: no
// sockets, no clock; the caller reads, waits and dispatches.
//
// A request starts at the first byte of the stream or where the previous one
// ended. Byte 0 'G': a line, complete at its newline or, without one, at the
// end of the bytes held. Byte 0 'P': a first line, then one JSON object,
// complete when its outermost brace closes (braces inside strings do not
// count); a body that does not open with a brace runs to its newline. Any
// other byte 0 fails at once and takes its line, or every byte held when no
// newline has come. After any request, served or failed, blanks are skipped
// and the next byte is byte 0 again; only a request cut short at 64 KiB has
// the rest of its line dropped first.

#include <cstddef>
#include <cstdint>
#include <memory>

#include "util/protocol.hpp"

namespace qm {

// The longest request taken; a longer one fails.
constexpr size_t MAX_REQUEST = protocol::MAX_REQUEST;

enum class frame_kind {
  need_more,  // nothing to take yet; bytes may be held (see stream_pending)
  request,    // a request of `length` bytes at the front
  failed,     // a failed request: drop `length` bytes, report `fault`
  skip,       // bytes between requests: drop `length` bytes silently
};

// What the stream reads next.
enum class ahead {
  request,   // byte 0 of a request
  blanks,    // blanks, then byte 0 of a request
  line_end,  // the rest of a line, dropped, then blanks
};

enum class frame_fault {
  none,
  method,    // byte 0 is neither 'P' nor 'G'
  too_long,  // grew past MAX_REQUEST
  too_slow,  // still incomplete when its time was up
};

struct frame {
  frame_kind kind = frame_kind::need_more;
  size_t length = 0;
  frame_fault fault = frame_fault::none;
  // How what follows it is read.
  ahead then = ahead::request;
  // A request's first line: the offset of its first newline, or its length
  // when it has none.
  size_t line_end = 0;
};

// A request as the dispatcher takes it, read in place from the stream: valid
// until stream_take, which restores every byte the terminators covered.
struct request_view {
  char method;     // byte 0: 'P' for POST, 'G' for GET
  char* resource;  // ended by a zero byte; none when the request names none
  // POST: the text after the resource's newline, ended by a zero byte; none
  // when no newline ends the resource.
  char* body;
};

// One client's stream. The buffer starts at one read's length, grows
// (doubling, up to CAPACITY) only while the bytes held leave less room than
// a read, and goes back to its first size once every byte held has been
// taken, so an idle client holds SMALL bytes. It is never cleared: only the terminator written for
// a dispatch matters. Scanning a POST resumes where the previous call stopped, so a request
// trickling in costs linear time.
struct request_stream {
  // MAX_REQUEST + 1 bytes of data, so that growing past the limit shows, and
  // one byte for a terminator.
  static constexpr size_t CAPACITY = MAX_REQUEST + 1;
  // The longest read: the server reads at most this much at a time.
  static constexpr size_t SMALL = 4096;
  // size bytes of data and one for a terminator.
  size_t size = SMALL;
  std::unique_ptr<char[]> bytes = std::make_unique_for_overwrite<char[]>(SMALL + 1);
  size_t begin = 0;  // first byte not taken
  size_t end = 0;    // one past the last byte received
  ahead next = ahead::request;
  // Scan of the POST at the front, in offsets from begin.
  size_t scanned = 0;
  bool line_done = false;
  size_t line_end = 0;  // once line_done
  int body_state = 0;
  size_t depth = 0;
  bool in_string = false;
  bool escaped = false;
  // The byte under the terminator that stream_front wrote, while it stands.
  bool covered = false;
  char saved = 0;
  // The newline that stream_request ended the resource at, as an offset from
  // begin, while it stands.
  bool split = false;
  size_t split_at = 0;
};

// Where the next read goes and how many bytes it may take (at least 1 unless
// a whole MAX_REQUEST + 1 bytes are held). Moves held bytes to the front when
// that makes room, and grows or shrinks the buffer (std::bad_alloc when it
// cannot grow).
char* stream_space(request_stream* s, size_t* length);
// Counts n bytes read into the space just given.
void stream_received(request_stream* s, size_t n);
// Bytes held and not taken.
size_t stream_pending(const request_stream* s);

// What the front of the held bytes makes.
frame next_frame(request_stream* s);
// What the front makes once no more bytes will come for now (the quiet time
// passed, or the connection ended): an incomplete POST is a request as it
// stands; otherwise need_more.
frame quiet_frame(request_stream* s);
// What the front makes once its time is up while it is still incomplete: the
// request fails as an overlong one does, taking every byte held and the rest
// of its line (none when they end with a newline); need_more when nothing is
// held.
frame expired_frame(const request_stream* s);

// The front request of f.length bytes as a text ended by a zero byte, which
// covers the byte after it until stream_take.
char* stream_front(request_stream* s, const frame& f);
// The front request of f cut into its parts, as a text ending at the first
// zero byte reads: the resource runs from byte 5 (POST) or 4 (GET) to the
// newline after it. Only the first line is looked at again, for a zero byte.
request_view stream_request(request_stream* s, const frame& f);
// Drops the f.length front bytes (restoring what stream_front covered) and
// sets the state for what follows.
void stream_take(request_stream* s, const frame& f);

}  // namespace qm
