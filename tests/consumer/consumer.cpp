// A game's servers and, in the same process, a bare client that sends each
// one request: one server of the free functions, one object with a closure.
// Exits 0 when the replies are the ones the handlers wrote.
// Usage: consumer <request port> (notifications on the port above; 0: a
// free pair)

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

// Alone first, so that its own includes are the first to reach json/ and log/
// names, which the game also has.
#include <quillmarigold/server/quillmarigold_server.hpp>
// The same for the object API's own header.
#include <quillmarigold/server.hpp>

#include <quillmarigold/quillmarigold.hpp>

#include "json/json_encoder.hpp"
#include "log/error.hpp"

namespace {

int32_t hello(int32_t client_id, qm::json_parser* body) {
  qm::json_encoder reply;
  qm::add_integer(&reply, "code", 200);
  qm::add_string(&reply, "name", qm::get_value(body, "name").value_or("nobody").c_str());
  return qm::send_client(client_id, &reply) ? 1 : -1;
}

// A loopback connection whose reads give up after five seconds, or -1.
int connect_to(uint16_t port) {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return -1;
  timeval limit{5, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(port);
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(fd, reinterpret_cast<const sockaddr*>(&to), sizeof to) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

// One request to the server on port and the line it replies, or "".
std::string ask(int port, const std::string& text) {
  // Request connection first: the two pair in the order they are accepted.
  const int request = connect_to(static_cast<uint16_t>(port));
  const int notification = connect_to(static_cast<uint16_t>(port + 1));
  std::string reply;
  if (request >= 0 && notification >= 0 &&
      send(request, text.data(), text.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(text.size())) {
    char c;
    while (reply.size() < 256 && read(request, &c, 1) == 1) {
      reply += c;
      if (c == '\n') break;
    }
  }
  if (request >= 0) close(request);
  if (notification >= 0) close(notification);
  return reply;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) return 2;
  std::printf("%s and %s stay the game's own\n", game::log_name, game::encoder_name);
  // The generated header reaches a game each way it builds.
  std::printf("quillmarigold %s\n", QUILLMARIGOLD_VERSION);

  qm::ini_server();
  qm::add_handler("POST", "hello", hello);
  if (qm::launch_tcp_server(std::atoi(argv[1])) == 0) return 1;
  std::string reply = ask(qm::bound_request_port(), "POST hello\n{\"name\": \"consumer\"}");
  std::printf("reply: %s", reply.c_str());
  if (reply != "{\"code\": 200, \"name\": \"consumer\"}\n") return 1;

  qm::server_options options;
  options.discovery_port = 0;
  options.request_port = 0;
  qm::server object(options);
  const std::string greeting = "hello from the object";
  object.on("GET", "greet", [&greeting](qm::request& r) {
    qm::json_encoder e;
    qm::add_string(&e, "text", greeting.c_str());
    return r.reply(e);
  });
  if (!object.start()) return 1;
  reply = ask(object.request_port(), "GET greet\n");
  std::printf("object's reply: %s", reply.c_str());
  return reply == "{\"text\": \"hello from the object\"}\n" ? 0 : 1;
}
