// The demonstration's own handler in an in-process server: the forms game
// engines and web tools write of one body all print the same line.
// Ports from 0.

#include <unistd.h>

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "server/demonstration.hpp"
#include "server/quillmarigold_server.hpp"
#include "tests/capture.hpp"
#include "tests/server_support.hpp"
#include "util/line_writer.hpp"

namespace qm {
namespace {

// Replies the caller's own id as a string, for example {"id": "0"}. A request that carries a body
// is refused with -1 and gets no reply from here.
int32_t whoami(int32_t client_id, json_parser* body) {
  if (body != nullptr) return -1;
  json_encoder e;
  add_string(&e, "id", std::to_string(client_id).c_str());
  send_client(client_id, &e);
  return 1;
}

TEST(Demonstration, EveryFormOfABodyPrintsTheSameLine) {
  // Captures standard output, where the handler's lines go; it has to be in place before the first
  // request is served.
  test::Capture out(STDOUT_FILENO);
  test::Capture err;  // the server's own lines, kept out of the output
  ASSERT_TRUE(out.ok());
  ini_server();
  add_handler("POST", "aze/rty", demonstration::handler);
  add_handler("GET", "whoami", whoami);
  ASSERT_EQ(launch_tcp_server(0), 1);
  const auto port = static_cast<uint16_t>(bound_request_port());
  {
    test::remote r;
    r.request = test::tcp_connect(port);
    r.notification = test::tcp_connect(port + 1);
    // The handler starts its line with the client's id, so the test asks for the id instead of
    // assuming one.
    r.id = r.ask_id();
    ASSERT_GE(r.id, 0);
    const std::string line = "Handler : " + std::to_string(r.id) + " - ";
    const struct {
      const char* body;
      const char* printed;
    } cases[] = {
        {R"({"key": "abc", "x": 1, "ok": true})", "abc"},
        {R"({"key":"abc","x":1,"ok":true})", "abc"},
        {"{\n\t\"key\": \"abc\",\n\t\"x\": 1,\n\t\"ok\": true\n}", "abc"},
        {"{\"x\":\t1,\r\n\"ok\":\ttrue,\r\n\"key\":\t\"abc\"}", "abc"},
        {R"({"none": null, "x": 1, "key": "abc"})", "abc"},
        {R"({"list":[[1],[2]],"key":"abc"})", "abc"},
        {R"({"keyboard": 1, "key": "abc"})", "abc"},
        {R"({"name": "Zo\u00eb", "key": "Zo\u00eb"})", "Zo\xC3\xAB"},
        {R"({"keyboard": "qwerty"})", "qwerty"},
        {R"({"other": "abc"})", "(null)"},
    };
    std::string expected;
    for (const auto& c : cases) {
      SCOPED_TRACE(c.body);
      // No line end follows the body, so the server has to find the request's end from the JSON
      // itself.
      ASSERT_TRUE(test::send_text(r.request, std::string("POST aze/rty\n") + c.body));
      const std::string reply = "{\"code\": 200, \"etat\": \"ok\"}\n";
      // Waiting for the reply keeps one request under way at a time, so the lines are printed in
      // the order of the cases.
      EXPECT_EQ(test::read_count(r.request, reply.size()), reply);
      expected += line + c.printed + "\n";
    }
    // The handler's output goes through a line writer, which must be flushed before the capture is
    // compared.
    line_writer_flush(demonstration::standard_output());
    EXPECT_EQ(out.text(), expected);
  }
  stop_server();
}

}  // namespace
}  // namespace qm
