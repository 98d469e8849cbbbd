// The request framing alone: the same byte streams fed whole, cut at every
// position and byte by byte must give the same requests.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "server/request_reader.hpp"

namespace qm {
namespace {

using namespace std::string_literals;

// What the reader gave, one entry per request or failure; skipped bytes give
// none. A request reads "R:<text>", a failure "F<fault>:<bytes>".
struct fed {
  std::vector<std::string> out;
  // Offsets in the stream where each entry's bytes begin and end.
  std::vector<std::pair<size_t, size_t>> spans;
};

void drain(request_stream* s, fed* f, size_t* taken, bool quiet) {
  for (;;) {
    frame fr = next_frame(s);
    if (fr.kind == frame_kind::need_more && quiet) fr = quiet_frame(s);
    if (fr.kind == frame_kind::need_more) return;
    const size_t at = *taken;
    if (fr.kind == frame_kind::request) {
      f->out.push_back("R:" + std::string(stream_front(s, fr), fr.length));
      f->spans.emplace_back(at, at + fr.length);
    } else if (fr.kind == frame_kind::failed) {
      f->out.push_back("F" + std::to_string(static_cast<int>(fr.fault)) + ":" +
                       std::string(s->bytes.get() + s->begin, fr.length));
      f->spans.emplace_back(at, at + fr.length);
    }
    stream_take(s, fr);
    *taken += fr.length;
  }
}

// Feeds the pieces one after the other, taking what each makes; once all are
// in, the stream goes quiet.
fed feed(const std::vector<std::string>& pieces) {
  request_stream s;
  fed f;
  size_t taken = 0;
  for (const std::string& piece : pieces) {
    for (size_t done = 0; done < piece.size();) {
      size_t room;
      char* space = stream_space(&s, &room);
      const size_t n = std::min(room, piece.size() - done);
      std::memcpy(space, piece.data() + done, n);
      stream_received(&s, n);
      done += n;
      drain(&s, &f, &taken, false);
    }
  }
  drain(&s, &f, &taken, true);
  EXPECT_EQ(stream_pending(&s), 0u);
  return f;
}

std::string R(const std::string& text) {
  return "R:" + text;
}

const std::string METHOD = "F1:";
const std::string TOO_LONG = "F2:";
const std::string TOO_SLOW = "F3:";

struct stream_case {
  const char* name;
  std::string stream;
  std::vector<std::string> expected;
};

const stream_case CASES[] = {
    {"back to back",
     "POST aze/rty\n{\"key\": \"one\"}POST aze/rty\n{\"key\": \"two\"}",
     {R("POST aze/rty\n{\"key\": \"one\"}"), R("POST aze/rty\n{\"key\": \"two\"}")}},
    {"ten lines", "GET a\nGET a\nGET a\nGET a\nGET a\nGET a\nGET a\nGET a\nGET a\nGET a\n",
     std::vector<std::string>(10, R("GET a\n"))},
    {"braces in strings and nesting",
     "POST a\n{\"k\": \"}{\", \"o\": {\"p\": {\"q\": 1}}, \"z\": \"{\"}\r\n\t GET b\n",
     {R("POST a\n{\"k\": \"}{\", \"o\": {\"p\": {\"q\": 1}}, \"z\": \"{\"}"), R("GET b\n")}},
    {"escaped quotes and backslashes in strings",
     "POST a\n{\"k\": \"a \\\" } b\", \"p\": \"c:\\\\\"}GET b\n",
     {R("POST a\n{\"k\": \"a \\\" } b\", \"p\": \"c:\\\\\"}"), R("GET b\n")}},
    {"text after a body",
     "POST a\n{\"key\": \"x\"} and more\nPUT c\n{}\nGET b\n",
     {R("POST a\n{\"key\": \"x\"}"), METHOD + "and more\n", R("PUT c\n{}"), R("GET b\n")}},
    {"junk right after a body",
     "POST aze/rty\n{\"key\": \"a\"}XYZ",
     {R("POST aze/rty\n{\"key\": \"a\"}"), METHOD + "XYZ"}},
    {"a trailing newline is no request",
     "POST aze/rty\n{\"key\": \"a\"}\n",
     {R("POST aze/rty\n{\"key\": \"a\"}")}},
    {"every line after a request is read from its byte 0",
     "GET a\nget x\nDELETE x\n \t\r\nXYZ foo\nGET\n",
     {R("GET a\n"), METHOD + "get x\n", METHOD + "DELETE x\n", METHOD + "XYZ foo\n", R("GET\n")}},
    {"blanks after a failure are skipped", "xyz\n\r\n\tGET a\n", {METHOD + "xyz\n", R("GET a\n")}},
    {"unclosed body",
     "GET a\nPOST a\n{\"key\": \"abc\"",
     {R("GET a\n"), R("POST a\n{\"key\": \"abc\"")}},
    {"method line alone", "POST a", {R("POST a")}},
    {"body that is no object", "POST a\nxyz\nGET b\n", {R("POST a\nxyz\n"), R("GET b\n")}},
    {"blanks before the body",
     "POST a\n \r\n{\"k\": 1}GET b\n",
     {R("POST a\n \r\n{\"k\": 1}"), R("GET b\n")}},
    {"unknown method first", "DELETE x\nGET a\n", {METHOD + "DELETE x\n", R("GET a\n")}},
    {"any P word is POST", "PUT a\n{}GET b\n", {R("PUT a\n{}"), R("GET b\n")}},
    {"word begun when quiet", "GET a\nPOS", {R("GET a\n"), R("POS")}},
    {"zero bytes are carried",
     "GET a\0b\nPOST c\n{\"k\": \"\0\"}"s,
     {R("GET a\0b\n"s), R("POST c\n{\"k\": \"\0\"}"s)}},
};

// A cut inside a GET line or a failed line is excepted: without its newline
// such a line ends with the bytes received.
bool cut_excepted(const fed& whole, size_t cut) {
  for (size_t i = 0; i < whole.out.size(); ++i) {
    const bool line = whole.out[i].starts_with("R:G") || whole.out[i].starts_with("F1:");
    if (line && whole.spans[i].first < cut && cut < whole.spans[i].second) return true;
  }
  return false;
}

TEST(RequestReader, StreamsGiveTheirRequestsWhateverTheCuts) {
  for (const stream_case& c : CASES) {
    SCOPED_TRACE(c.name);
    const fed whole = feed({c.stream});
    ASSERT_EQ(whole.out, c.expected);
    for (size_t cut = 1; cut < c.stream.size(); ++cut) {
      if (cut_excepted(whole, cut)) continue;
      SCOPED_TRACE("cut at " + std::to_string(cut));
      EXPECT_EQ(feed({c.stream.substr(0, cut), c.stream.substr(cut)}).out, c.expected);
    }
    bool has_line = false;
    for (const std::string& e : c.expected)
      has_line |= e.starts_with("R:G") || e.starts_with("F1:");
    if (has_line) continue;
    std::vector<std::string> bytes;
    for (char ch : c.stream)
      bytes.emplace_back(1, ch);
    EXPECT_EQ(feed(bytes).out, c.expected) << "byte by byte";
  }
}

// Without a newline, a GET line or a failed line ends with the bytes received;
// blanks are skipped and the next byte starts a new request, so junk in
// pieces fails once per piece.
TEST(RequestReader, LinesWithoutNewlineEndWithTheRead) {
  EXPECT_EQ(feed({"GET a", "GET b\n"}).out, (std::vector{R("GET a"), R("GET b\n")}));
  EXPECT_EQ(feed({"xyz", "GET b"}).out, (std::vector{METHOD + "xyz", R("GET b")}));
  EXPECT_EQ(feed({"GET a", "\nGET b"}).out, (std::vector{R("GET a"), R("GET b")}));
  EXPECT_EQ(feed({"GET a\nXY", "Z foo\n"}).out,
            (std::vector{R("GET a\n"), METHOD + "XY", METHOD + "Z foo\n"}));
  // Only the connection's first byte is not preceded by skipped blanks.
  EXPECT_EQ(feed({"\nGET a\n"}).out, (std::vector{METHOD + "\n", R("GET a\n")}));
}

TEST(RequestReader, RequestsUpTo64KiBAndNoLonger) {
  const std::string head = "POST a\n{\"k\": \"";
  const std::string tail = "\"}";
  const std::string fits = head + std::string(MAX_REQUEST - head.size() - tail.size(), 'x') + tail;
  ASSERT_EQ(fits.size(), MAX_REQUEST);
  // The newline keeps the read's cut, one byte after the request, out of the
  // GET line.
  EXPECT_EQ(feed({fits + "\nGET b\n"}).out, (std::vector{R(fits), R("GET b\n")}));

  // One byte more: it fails, what is held of it is dropped, the rest of its
  // line is skipped, and the next request is served.
  const std::string over = head + std::string(MAX_REQUEST - head.size() - tail.size() + 1, 'x');
  const fed f = feed({over + tail + "\nGET b\n"});
  ASSERT_EQ(f.out.size(), 2u);
  EXPECT_TRUE(f.out[0].starts_with(TOO_LONG + head));
  EXPECT_EQ(f.out[0].size(), TOO_LONG.size() + MAX_REQUEST + 1);
  EXPECT_EQ(f.out[1], R("GET b\n"));

  // A first line that never ends fails the same way; the rest of the line,
  // whatever it holds, goes with it.
  const fed line = feed({"POST " + std::string(MAX_REQUEST + 10, 'r') + " XYZ\nGET b\n"});
  ASSERT_EQ(line.out.size(), 2u);
  EXPECT_TRUE(line.out[0].starts_with(TOO_LONG + "POST rrr"));
  EXPECT_EQ(line.out[1], R("GET b\n"));
}

// A stream holds SMALL bytes but while a longer request is held: it grows
// for one, keeps what it held across the growth, and goes back once the
// request is taken.
TEST(RequestReader, BufferGrowsOnlyWhileALongRequestIsHeld) {
  request_stream s;
  EXPECT_EQ(s.size, request_stream::SMALL);
  const std::string small = "GET a\n";
  const std::string head = "POST b\n{\"k\": \"";
  const std::string big = head + std::string(5 * request_stream::SMALL, 'x') + "\"}";
  fed f;
  size_t taken = 0;
  size_t largest = 0;
  for (const std::string& piece : {small, big, small}) {
    for (size_t done = 0; done < piece.size();) {
      size_t room;
      char* space = stream_space(&s, &room);
      largest = std::max(largest, s.size);
      ASSERT_GT(room, 0u);
      const size_t n = std::min(room, piece.size() - done);
      std::memcpy(space, piece.data() + done, n);
      stream_received(&s, n);
      done += n;
      drain(&s, &f, &taken, false);
      if (piece == small) {
        EXPECT_EQ(s.size, request_stream::SMALL);
      }
    }
  }
  EXPECT_EQ(f.out, (std::vector{R(small), R(big), R(small)}));
  EXPECT_GE(largest, big.size());
  EXPECT_LE(largest, 2 * big.size());
  size_t room;
  stream_space(&s, &room);
  EXPECT_EQ(s.size, request_stream::SMALL);
  EXPECT_EQ(room, request_stream::SMALL);
}

// The terminator a dispatch needs covers the next request's first byte only
// while the request is out.
TEST(RequestReader, FrontTextIsTerminatedAndTheNextByteComesBack) {
  request_stream s;
  const std::string two = "GET a\nGET b\n";
  size_t room;
  std::memcpy(stream_space(&s, &room), two.data(), two.size());
  stream_received(&s, two.size());
  const frame first = next_frame(&s);
  ASSERT_EQ(first.kind, frame_kind::request);
  EXPECT_STREQ(stream_front(&s, first), "GET a\n");
  stream_take(&s, first);
  const frame second = next_frame(&s);
  ASSERT_EQ(second.kind, frame_kind::request);
  EXPECT_STREQ(stream_front(&s, second), "GET b\n");
}

// What a reader of the request as a zero-ended text finds in it: the
// resource from byte 5 (POST) or 4 (GET) to the next newline, and the body
// after that newline; "-" for none.
std::pair<std::string, std::string> read_as_text(std::string text) {
  const size_t length = std::strlen(text.c_str());
  const size_t start = text[0] == 'P' ? 5 : 4;
  if (start >= length || text[start] == '\n') return {"-", "-"};
  const char* first = text.c_str() + start;
  const void* newline = std::memchr(first, '\n', length - start);
  if (newline == nullptr) return {first, "-"};
  const size_t at = static_cast<size_t>(static_cast<const char*>(newline) - text.c_str());
  return {text.substr(start, at - start), std::string(text.c_str() + at + 1)};
}

// The parts the framer hands over read as a zero-ended text does, for every
// request its first frame makes, zero bytes and short method words included.
TEST(RequestReader, HandsOverTheRequestsPartsAsTheTextReads) {
  const std::string cases[] = {
      "GET a\n",
      "GET aze/rty",
      "GET \n",
      "GET ",
      "GET a\0b\n"s,
      "GE\0T a\n"s,
      "GET\n",
      "POST a\n{\"k\": 1}",
      "POST a",
      "POST a\n",
      "POST \n{}",
      "POST a\0b\n{}"s,
      "POST ab\n{\"k\": \"x\0\"}"s,
      "P\nabc\n",
      "POS\nxy z\n{}",
      "POST\n a\n{}",
      "PO\0ST a\n{}"s,
      "POST a\nxyz\n",
      "POST a b\n  {\"k\": {}}",
  };
  for (const std::string& text : cases) {
    SCOPED_TRACE(text);
    request_stream s;
    size_t room;
    std::memcpy(stream_space(&s, &room), text.data(), text.size());
    stream_received(&s, text.size());
    frame f = next_frame(&s);
    if (f.kind == frame_kind::need_more) f = quiet_frame(&s);
    ASSERT_EQ(f.kind, frame_kind::request);
    const std::string framed(s.bytes.get() + s.begin, f.length);
    const request_view v = stream_request(&s, f);
    EXPECT_EQ(v.method, text[0]);
    const std::pair<std::string, std::string> got{v.resource ? v.resource : "-",
                                                  v.body ? v.body : "-"};
    EXPECT_EQ(got, read_as_text(framed));
    stream_take(&s, f);
    EXPECT_EQ(std::string(s.bytes.get(), text.size()), text) << "the bytes come back";
  }
}

// A request whose time is up fails with every byte held and the rest of its
// line; what follows is read as after an overlong one.
TEST(RequestReader, ARequestOutOfTimeFailsWithTheRestOfItsLine) {
  struct expiry_case {
    const char* name;
    std::string before;  // held when the time is up
    std::string after;   // what comes next, then quiet
    std::vector<std::string> expected;
  };
  const expiry_case cases[] = {
      {"inside the body",
       "POST a\n{\"key\": \"ab",
       "c\"}\nPOST a\n{\"k\": 1}",
       {TOO_SLOW + "POST a\n{\"key\": \"ab", R("POST a\n{\"k\": 1}")}},
      {"inside the method word", "PO", "ST x\nGET y\n", {TOO_SLOW + "PO", R("GET y\n")}},
      {"right after the method line: its body is read as a request",
       "POST a\n",
       "{\"k\": 1}",
       {TOO_SLOW + "POST a\n", METHOD + "{\"k\": 1}"}},
      {"nothing held", "", "GET y\n", {R("GET y\n")}},
  };
  for (const expiry_case& c : cases) {
    SCOPED_TRACE(c.name);
    request_stream s;
    fed f;
    size_t taken = 0;
    const auto put = [&s](const std::string& text) {
      size_t room;
      std::memcpy(stream_space(&s, &room), text.data(), text.size());
      stream_received(&s, text.size());
    };
    put(c.before);
    drain(&s, &f, &taken, false);
    const frame expired = expired_frame(&s);
    if (expired.kind == frame_kind::failed) {
      f.out.push_back("F" + std::to_string(static_cast<int>(expired.fault)) + ":" +
                      std::string(s.bytes.get() + s.begin, expired.length));
    } else {
      EXPECT_EQ(expired.kind, frame_kind::need_more);
    }
    stream_take(&s, expired);
    put(c.after);
    drain(&s, &f, &taken, true);
    EXPECT_EQ(f.out, c.expected);
    EXPECT_EQ(stream_pending(&s), 0u);
  }
}

}  // namespace
}  // namespace qm
