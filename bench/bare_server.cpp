// The least a server can do for the protocol, to compare the library against:
// a discovery answer, connections paired in order of acceptance, and a thread
// per client doing one read and one write of a fixed reply per request. It
// parses nothing, so every request gets the reply the demonstration gives.
//
//   bare_server REQUEST_PORT DISCOVERY_PORT   (notifications on REQUEST_PORT + 1)
//
// Runs until it is killed.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>

namespace {

constexpr char phrase[] = "looking for quillmarigold servers";
constexpr char answer[] = "i'm a quillmarigold server";
constexpr char reply[] = "{\"code\": 200, \"etat\": \"ok\"}\n";
constexpr size_t receive_length = 2048;

int listen_on(int type, int port) {
  const int fd = socket(AF_INET, type, 0);
  if (fd < 0) return -1;
  const int on = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_ANY);
  if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
      (type == SOCK_STREAM && listen(fd, SOMAXCONN) != 0)) {
    close(fd);
    return -1;
  }
  return fd;
}

void discovery(int fd) {
  char buffer[receive_length + 1];
  for (;;) {
    sockaddr_in from{};
    socklen_t from_length = sizeof from;
    const ssize_t n =
        recvfrom(fd, buffer, receive_length, 0, reinterpret_cast<sockaddr*>(&from), &from_length);
    if (n < 0) continue;
    if (static_cast<size_t>(n) > sizeof phrase - 1 || std::memcmp(buffer, phrase, n) != 0) continue;
    sendto(fd, answer, sizeof answer - 1, 0, reinterpret_cast<sockaddr*>(&from), from_length);
  }
}

// Every read is one request; the connection ends at the peer's close.
void serve(int requests, int notifications) {
  char buffer[receive_length];
  while (read(requests, buffer, sizeof buffer) > 0) {
    if (write(requests, reply, sizeof reply - 1) != static_cast<ssize_t>(sizeof reply - 1)) break;
  }
  close(requests);
  close(notifications);
}

int accept_one(int listener) {
  for (;;) {
    const int fd = accept(listener, nullptr, nullptr);
    if (fd >= 0) {
      const int on = 1;
      setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
      return fd;
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: %s REQUEST_PORT DISCOVERY_PORT\n", argv[0]);
    return 2;
  }
  std::signal(SIGPIPE, SIG_IGN);
  const int request_port = std::atoi(argv[1]);
  const int udp = listen_on(SOCK_DGRAM, std::atoi(argv[2]));
  const int request_listener = listen_on(SOCK_STREAM, request_port);
  const int notification_listener = listen_on(SOCK_STREAM, request_port + 1);
  if (udp < 0 || request_listener < 0 || notification_listener < 0) {
    std::perror("bare_server: a port cannot be taken");
    return 1;
  }
  std::thread(discovery, udp).detach();
  for (;;) {
    const int requests = accept_one(request_listener);
    const int notifications = accept_one(notification_listener);
    std::thread(serve, requests, notifications).detach();
  }
}
