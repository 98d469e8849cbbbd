// A game's server and, in the same process, a bare client that sends it one
// request. Exits 0 when the reply is the one the handler wrote.
// Usage: consumer <request port> (notifications on the port above)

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

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) return 2;
  const int port = std::atoi(argv[1]);
  std::printf("%s and %s stay the game's own\n", game::log_name, game::encoder_name);
  // The generated header reaches a game each way it builds.
  std::printf("quillmarigold %s\n", QUILLMARIGOLD_VERSION);

  qm::ini_server();
  qm::add_handler("POST", "hello", hello);
  if (qm::launch_tcp_server(port) == 0) return 1;

  // Request connection first: the two pair in the order they are accepted.
  const int request = connect_to(static_cast<uint16_t>(port));
  const int notification = connect_to(static_cast<uint16_t>(port + 1));
  if (request < 0 || notification < 0) return 1;
  const std::string text = "POST hello\n{\"name\": \"consumer\"}";
  if (send(request, text.data(), text.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(text.size()))
    return 1;
  std::string reply;
  char c;
  while (reply.size() < 256 && read(request, &c, 1) == 1) {
    reply += c;
    if (c == '\n') break;
  }
  std::printf("reply: %s", reply.c_str());
  return reply == "{\"code\": 200, \"name\": \"consumer\"}\n" ? 0 : 1;
}
