// Feeds arbitrary bytes to the request framing whole and cut at arbitrary
// positions, and checks that the same requests come out. Cuts inside a line
// that the end of a read may end (a GET line, a failed line, skipped text)
// are left out: such a line ends with the bytes received.
//
// Input: byte 0 gives the number of cuts (low four bits), then two bytes per
// cut (a position, taken modulo the stream's length), then the stream.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "server/request_reader.hpp"

namespace {

using namespace qm;

struct outcome {
  frame_kind kind;
  std::string text;
  size_t from, to;  // its bytes in the stream
};

// The requests and failures, in order; skipped text is not compared.
std::vector<std::string> taken_out(const std::vector<outcome>& all) {
  std::vector<std::string> kept;
  for (const outcome& o : all)
    if (o.kind != frame_kind::skip) kept.push_back(std::to_string(int(o.kind)) + o.text);
  return kept;
}

void drain(request_stream* s, std::vector<outcome>* out, size_t* taken, bool quiet) {
  for (;;) {
    frame f = next_frame(s);
    if (f.kind == frame_kind::need_more && quiet) f = quiet_frame(s);
    if (f.kind == frame_kind::need_more) return;
    if (f.length == 0 || f.length > stream_pending(s)) std::abort();
    const char* front =
        f.kind == frame_kind::request ? stream_front(s, f) : s->bytes.get() + s->begin;
    out->push_back({f.kind, std::string(front, f.length), *taken, *taken + f.length});
    stream_take(s, f);
    *taken += f.length;
  }
}

std::vector<outcome> feed(const char* data, size_t size, const std::vector<size_t>& cuts) {
  request_stream s;
  std::vector<outcome> out;
  size_t taken = 0, done = 0;
  std::vector<size_t> ends = cuts;
  ends.push_back(size);
  for (size_t end : ends) {
    while (done < end) {
      size_t room;
      char* space = stream_space(&s, &room);
      const size_t n = std::min(room, end - done);
      std::memcpy(space, data + done, n);
      stream_received(&s, n);
      done += n;
      drain(&s, &out, &taken, false);
    }
  }
  drain(&s, &out, &taken, true);
  if (stream_pending(&s) != 0 || taken != size) std::abort();
  return out;
}

// Only a POST request ends by what it holds, never by the end of a read.
bool cut_inside_a_line(const std::vector<outcome>& whole, size_t cut) {
  for (const outcome& o : whole) {
    const bool post = o.kind == frame_kind::request && o.text[0] == 'P';
    if (!post && o.from < cut && cut < o.to) return true;
  }
  return false;
}

}  // namespace

// libFuzzer's entry, declared by no header of its own.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const size_t count = data[0] & 15u;
  if (size < 1 + 2 * count) return 0;
  const char* stream = reinterpret_cast<const char*>(data + 1 + 2 * count);
  const size_t length = size - 1 - 2 * count;
  const std::vector<outcome> whole = feed(stream, length, {});
  std::vector<size_t> cuts;
  for (size_t i = 0; i < count && length > 0; ++i) {
    const size_t cut = (data[1 + 2 * i] | size_t(data[2 + 2 * i]) << 8) % length;
    if (!cut_inside_a_line(whole, cut)) cuts.push_back(cut);
  }
  std::sort(cuts.begin(), cuts.end());
  if (taken_out(feed(stream, length, cuts)) != taken_out(whole)) std::abort();
  return 0;
}
