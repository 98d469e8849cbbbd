#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <functional>
#include <string>
#include <thread>

#include "net/server_tcp.hpp"
#include "net/server_udp.hpp"
#include "os/file.hpp"
#include "os/socket.hpp"
#include "tests/capture.hpp"
#include "tests/platform.hpp"
#include "tests/socket_support.hpp"

namespace qm {
namespace {

// Every test binds its ports from 0: ctest may run them at once.

using test::bound_in_time;
using test::local_port;
using test::loopback;
using test::tcp_connect;
using test::udp_peer;

void send_to(int fd, uint16_t port, const std::string& data) {
  ASSERT_EQ(
      os::socket_send_to(fd, data.data(), data.size(), os::ipv4{os::loopback_address(), port}),
      static_cast<int64_t>(data.size()));
}

// -1 on every call where the platform cannot count them.
int open_fds() {
  return test::open_descriptor_count();
}

bool fd_open(int fd) {
  return test::socket_number_taken(fd);
}

// The error of a call on a socket number that names none.
const int BAD_SOCKET = test::bad_socket_error();

std::string report(const char* module, int line, const char* text, int err) {
  char description[256];
  return "Erreur dans le fichier " + std::string(module) + " ligne " + std::to_string(line) + ", " +
         text + ": " + os::error_text(err, description, sizeof description) + "\n";
}

socket_server* create(int32_t kind) {
  return kind == SERVER_UDP ? server_create_udp() : server_create_tcp();
}

// A UDP endpoint bound to port, its receives bounded in time.
socket_server* bound_udp(uint16_t port) {
  socket_server* s = server_create_udp();
  if (s == nullptr || !s->bind_op(s, port)) return nullptr;
  bound_in_time(s->fd);
  return s;
}

// A TCP endpoint listening on port (0: one the system picks) with one
// accepted connection from peer.
struct tcp_link {
  socket_server* server = nullptr;
  int peer = -1;

  explicit tcp_link(uint16_t port = 0, int peer_rcvbuf = 0) {
    server = server_create_tcp();
    if (server == nullptr || !server->bind_op(server, port)) {
      server = nullptr;
      return;
    }
    peer = tcp_connect(local_port(server->fd), peer_rcvbuf);
    if (peer >= 0 && !server->accept_op(server)) {
      os::socket_close(peer);
      peer = -1;
    }
  }
  ~tcp_link() {
    if (peer >= 0) os::socket_close(peer);
    if (server == nullptr) return;
    if (server->client_fd >= 0) server_close_client(server);
    server_close(server);
  }
  bool ok() const { return server != nullptr && peer >= 0; }
};

TEST(SocketRecord, CreationFillsTheKindsSlots) {
  struct slots {
    int32_t kind;
    decltype(socket_server::bind_op) bind;
    decltype(socket_server::receive_op) receive;
    decltype(socket_server::send_op) send;
    decltype(socket_server::accept_op) accept;
    int type;  // as test::socket_kind gives it
  };
  const slots cases[] = {
      {SERVER_UDP, server_bind, server_receive_udp, server_send_udp, nullptr, 2},
      {SERVER_TCP, server_bind_tcp, server_receive_tcp, server_send_tcp, server_accept_tcp, 1},
  };
  const sockaddr_in zero{};
  for (const slots& c : cases) {
    SCOPED_TRACE(c.kind);
    socket_server* s = create(c.kind);
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(s->kind, c.kind);
    EXPECT_EQ(s->bind_op, c.bind);
    EXPECT_EQ(s->receive_op, c.receive);
    EXPECT_EQ(s->send_op, c.send);
    EXPECT_EQ(s->accept_op, c.accept);
    EXPECT_EQ(s->client_fd, -1);
    EXPECT_EQ(s->peer_addr_len, 16u);
    EXPECT_EQ(std::memcmp(&s->local_addr, &zero, sizeof zero), 0);
    EXPECT_EQ(std::memcmp(&s->peer_addr, &zero, sizeof zero), 0);
    EXPECT_EQ(test::socket_kind(s->fd), c.type);
    server_close(s);
  }
}

TEST(SocketRecord, BindToATakenPortReportsAndReleases) {
  struct bind_case {
    int32_t kind;
    const char* module;
  };
  const bind_case cases[] = {{SERVER_UDP, "server_udp"}, {SERVER_TCP, "server_tcp"}};
  for (const bind_case& c : cases) {
    SCOPED_TRACE(c.module);
    socket_server* holder = create(c.kind);
    ASSERT_NE(holder, nullptr);
    ASSERT_EQ(holder->bind_op(holder, 0), 1);
    const uint16_t port = local_port(holder->fd);

    test::Capture err;
    int before = open_fds();
    socket_server* s = create(c.kind);
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(s->bind_op(s, port), 0);
    int after = open_fds();
    err.restore();
    EXPECT_EQ(serrno.load(), 2);
    EXPECT_EQ(err.text(), report(c.module, 31, "Impossible de bind la socket ", EADDRINUSE));
    EXPECT_EQ(after, before);  // the record's socket is closed; LSan checks the record
    server_close(holder);
  }
}

TEST(SocketRecord, PortIsTakenModulo65536) {
  for (const int32_t kind : {SERVER_UDP, SERVER_TCP}) {
    SCOPED_TRACE(kind);
    // A port that was free a moment ago.
    socket_server* probe = create(kind);
    ASSERT_NE(probe, nullptr);
    ASSERT_EQ(probe->bind_op(probe, 0), 1);
    const uint16_t port = local_port(probe->fd);
    server_close(probe);
    socket_server* s = create(kind);
    ASSERT_NE(s, nullptr);
    ASSERT_EQ(s->bind_op(s, 3 * 65536 + port), 1);
    EXPECT_EQ(s->local_addr.sin_port, htons(port));
    EXPECT_EQ(s->local_addr.sin_family, AF_INET);
    EXPECT_EQ(s->local_addr.sin_addr.s_addr, htonl(INADDR_ANY));
    EXPECT_EQ(local_port(s->fd), port);
    server_close(s);
  }
}

TEST(SocketRecord, CloneIsAnIndependentFieldCopy) {
  socket_server* s = server_create_tcp();
  ASSERT_NE(s, nullptr);
  s->client_fd = os::socket_open(os::socket_type::stream);  // stands for an accepted connection
  s->peer_addr = loopback(21004);                           // a value in the record, never bound
  socket_server* c = server_clone(s);
  ASSERT_NE(c, nullptr);
  ASSERT_NE(c, s);
  EXPECT_EQ(std::memcmp(c, s, sizeof *s), 0);

  socket_server before = *s;
  c->client_fd = 7;
  c->peer_addr.sin_port = 0;
  c->send_op = nullptr;
  EXPECT_EQ(std::memcmp(s, &before, sizeof *s), 0);
  s->fd = -2;
  EXPECT_NE(c->fd, -2);
  s->fd = before.fd;

  delete c;  // a clone is freed alone: its fd belongs to the source
  EXPECT_TRUE(fd_open(s->fd));
  // Closing the listening record leaves the connection to its clones.
  const int listener = s->fd;
  const int connection = s->client_fd;
  server_close(s);
  EXPECT_FALSE(fd_open(listener));
  EXPECT_TRUE(fd_open(connection));
  os::socket_close(connection);
}

// A creation that finds no descriptor left for its socket.
socket_server* create_without_descriptors(int32_t kind) {
  const int64_t saved = test::descriptor_limit();
  const int lowest_free = os::file_duplicate(os::STANDARD_ERROR);
  os::file_close(lowest_free);
  test::set_descriptor_limit(lowest_free);
  socket_server* s = create(kind);
  test::set_descriptor_limit(saved);
  return s;
}

struct failure {
  const char* name;
  std::function<int64_t()> call;
  int64_t result;
  int32_t code;
  std::string line;
};

// The failing operation sets its code and writes exactly its line.
void expect_failure(const failure& c) {
  SCOPED_TRACE(c.name);
  serrno = 0;
  test::Capture err;
  EXPECT_EQ(c.call(), c.result);
  err.restore();
  EXPECT_EQ(serrno.load(), c.code);
  EXPECT_EQ(err.text(), c.line);
}

TEST(SocketRecord, CreationWithoutDescriptorsWritesItsLine) {
  if (test::descriptor_limit() < 0) GTEST_SKIP() << "no descriptor limit to lower on Windows";
  const failure cases[] = {
      {"udp create", [] { return int64_t{create_without_descriptors(SERVER_UDP) != nullptr}; }, 0,
       1, report("server_udp", 81, "Impossible de créer la socket ", EMFILE)},
      {"tcp create", [] { return int64_t{create_without_descriptors(SERVER_TCP) != nullptr}; }, 0,
       1, report("server_tcp", 97, "Impossible de créer la socket ", EMFILE)},
  };
  for (const failure& c : cases)
    expect_failure(c);
}

TEST(SocketRecord, FailuresWriteTheirLine) {
  socket_server* udp = server_create_udp();
  socket_server* tcp = server_create_tcp();
  ASSERT_NE(udp, nullptr);
  ASSERT_NE(tcp, nullptr);
  char buffer[8];
  std::memset(buffer, 'x', sizeof buffer);

  const failure cases[] = {
      {"udp send before any receive: no destination yet",
       [&] { return static_cast<int64_t>(server_send_udp(udp, "a")); }, 0, 5,
       report("server_udp", 63, "Impossible d'envoyer les données ", EINVAL)},
      {"udp receive",
       [&] {
         socket_server dead = *udp;
         dead.fd = -1;
         return server_receive_udp(&dead, buffer, sizeof buffer);
       },
       -1, 4, report("server_udp", 47, "Impossible de récupèrer les données ", BAD_SOCKET)},
      {"udp send",
       [&] {
         socket_server dead = *udp;
         dead.fd = -1;
         return static_cast<int64_t>(server_send_udp(&dead, "a"));
       },
       0, 5, report("server_udp", 63, "Impossible d'envoyer les données ", BAD_SOCKET)},
      {"udp close",
       [&] {
         socket_server* s = server_create_udp();
         os::socket_close(s->fd);
         server_close(s);  // still frees the record
         return int64_t{0};
       },
       0, 6, report("server_udp", 104, "Impossible de fermer la socket ", BAD_SOCKET)},
      {"tcp listen",
       [&] {
         // bind succeeds on a datagram socket, listen does not
         socket_server* s = server_create_udp();
         return static_cast<int64_t>(server_bind_tcp(s, 0));
       },
       0, 2, report("server_tcp", 40, "Impossible d'ecouter ", EOPNOTSUPP)},
      {"tcp accept on a socket not listening",
       [&] {
         tcp->client_fd = 12345;  // a stale connection number, overwritten
         return static_cast<int64_t>(tcp->accept_op(tcp));
       },
       0, 3, report("server_tcp", 52, "Impossible d'accepter ", EINVAL)},
      {"tcp receive", [&] { return server_receive_tcp(tcp, buffer, sizeof buffer); }, -1, 4,
       report("server_tcp", 66, "Impossible de récupèrer les données ", BAD_SOCKET)},
      {"tcp read", [&] { return server_read_tcp(tcp, buffer, sizeof buffer); }, -1, 4,
       report("server_tcp", 66, "Impossible de récupèrer les données ", BAD_SOCKET)},
      {"tcp send", [&] { return static_cast<int64_t>(server_send_tcp(tcp, "a")); }, 0, 5,
       report("server_tcp", 78, "Impossible d'envoyer les données ", BAD_SOCKET)},
      {"tcp close client", [&] { return static_cast<int64_t>(server_close_client(tcp)); }, 0, 6,
       report("server_tcp", 137, "Impossible de fermer la socket ", BAD_SOCKET)},
  };
  for (const failure& c : cases)
    expect_failure(c);
  EXPECT_EQ(tcp->client_fd, -1);  // the failed accept
  EXPECT_EQ(std::string(buffer, sizeof buffer), std::string(sizeof buffer, '\0'));
  server_close(udp);
  server_close(tcp);
}

TEST(SocketRecord, CloseClientOnAUdpRecordClosesNothing) {
  socket_server* s = server_create_udp();
  ASSERT_NE(s, nullptr);
  s->client_fd = os::socket_open(os::socket_type::datagram);  // would be closed by mistake
  socket_server before = *s;
  test::Capture err;
  EXPECT_EQ(server_close_client(s), 0);
  err.restore();
  EXPECT_EQ(serrno.load(), 7);
  EXPECT_EQ(err.text(),
            "Erreur dans le fichier server_tcp ligne 130, Type de la socket incorrect\n");
  EXPECT_EQ(std::memcmp(s, &before, sizeof *s), 0);
  EXPECT_TRUE(fd_open(s->fd));
  EXPECT_TRUE(fd_open(s->client_fd));
  os::socket_close(s->client_fd);
  server_close(s);
}

TEST(UdpEndpoint, ReceiveZeroesRecordsTheSenderAndCuts) {
  socket_server* s = bound_udp(0);
  ASSERT_NE(s, nullptr);
  const uint16_t port = local_port(s->fd);
  int peer = udp_peer();

  const struct {
    std::string datagram;
    size_t length;
    std::string expected;  // the buffer's first length bytes
  } cases[] = {
      {"hello", 8, std::string("hello\0\0\0", 8)},
      {"exactly8", 8, "exactly8"},
      {"longer than eight", 8, "longer t"},
      {"", 4, std::string(4, '\0')},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.datagram);
    char buffer[16];
    std::memset(buffer, 'x', sizeof buffer);
    std::memset(&s->peer_addr, 0, sizeof s->peer_addr);
    serrno = 6;  // an earlier failure, kept by the success
    send_to(peer, port, c.datagram);
    EXPECT_EQ(s->receive_op(s, buffer, c.length),
              static_cast<ssize_t>(std::min(c.datagram.size(), c.length)));
    EXPECT_EQ(std::string(buffer, c.length), c.expected);
    EXPECT_EQ(buffer[c.length], 'x');  // nothing written past the length
    EXPECT_EQ(ntohs(s->peer_addr.sin_port), local_port(peer));
    EXPECT_EQ(s->peer_addr.sin_addr.s_addr, htonl(INADDR_LOOPBACK));
    EXPECT_EQ(serrno.load(), 6);
  }
  os::socket_close(peer);
  server_close(s);
}

TEST(UdpEndpoint, SendAnswersTheLatestSenderWithoutTheZeroByte) {
  socket_server* s = bound_udp(0);
  ASSERT_NE(s, nullptr);
  const uint16_t port = local_port(s->fd);
  int first = udp_peer();
  int second = udp_peer();
  char buffer[32];

  for (const char* answer : {"pong", ""}) {
    SCOPED_TRACE(answer);
    send_to(first, port, "ping");
    ASSERT_EQ(s->receive_op(s, buffer, sizeof buffer), 4);
    send_to(second, port, "ping");
    ASSERT_EQ(s->receive_op(s, buffer, sizeof buffer), 4);
    EXPECT_EQ(s->send_op(s, answer), 1);
    std::memset(buffer, 'x', sizeof buffer);
    EXPECT_EQ(os::socket_receive(second, buffer, sizeof buffer),
              static_cast<int64_t>(std::strlen(answer)));
    EXPECT_EQ(std::string(buffer, std::strlen(answer)), answer);
    EXPECT_EQ(buffer[std::strlen(answer)], 'x');
    EXPECT_EQ(os::socket_receive(first, buffer, sizeof buffer, true), -1);  // nothing for the first
  }
  os::socket_close(first);
  os::socket_close(second);
  server_close(s);
}

TEST(TcpEndpoint, AcceptReceiveSendAndHandOverTheConnection) {
  tcp_link link;
  ASSERT_TRUE(link.ok());
  socket_server* s = link.server;
  EXPECT_GE(s->client_fd, 0);
  EXPECT_NE(s->client_fd, s->fd);
  serrno = 6;  // an earlier failure, kept by every success below

  ASSERT_EQ(os::socket_send(link.peer, "GET a/b", 7), 7);
  char buffer[16];
  std::memset(buffer, 'x', sizeof buffer);
  ASSERT_EQ(s->receive_op(s, buffer, 12), 7);
  EXPECT_EQ(std::string(buffer, 12), std::string("GET a/b\0\0\0\0\0", 12));
  EXPECT_EQ(buffer[12], 'x');

  // The read without clearing leaves what lies past the bytes read.
  ASSERT_EQ(os::socket_send(link.peer, "ab", 2), 2);
  std::memset(buffer, 'x', sizeof buffer);
  ASSERT_EQ(server_read_tcp(s, buffer, 12), 2);
  EXPECT_EQ(std::string(buffer, 13), "abxxxxxxxxxxx");

  ASSERT_EQ(os::socket_send(link.peer, "0123456789", 10), 10);
  std::memset(buffer, 'x', sizeof buffer);
  ASSERT_EQ(s->receive_op(s, buffer, 4), 4);  // exactly full: no zero byte
  EXPECT_EQ(std::string(buffer, 5), "0123x");

  // An empty text writes nothing: the peer sees only the next message.
  EXPECT_EQ(s->send_op(s, ""), 1);
  EXPECT_EQ(s->send_op(s, "{}\n"), 1);
  char got[8] = {};
  EXPECT_EQ(os::socket_receive(link.peer, got, sizeof got), 3);
  EXPECT_STREQ(got, "{}\n");

  // A clone carries the connection away and ends it; the listener stays.
  socket_server* clone = server_clone(s);
  ASSERT_NE(clone, nullptr);
  s->client_fd = -1;
  EXPECT_EQ(clone->receive_op(clone, buffer, sizeof buffer), 6);  // the rest of the digits
  EXPECT_EQ(server_close_client(clone), 1);
  delete clone;
  EXPECT_EQ(os::socket_receive(link.peer, got, sizeof got), 0);
  EXPECT_TRUE(fd_open(s->fd));
  EXPECT_EQ(serrno.load(), 6);
}

// The server can start again on its ports while the connections of the
// previous listener are still closing.
TEST(TcpEndpoint, PortIsBoundAgainWhileConnectionsClose) {
  uint16_t port = 0;
  {
    tcp_link link;
    ASSERT_TRUE(link.ok());
    port = local_port(link.server->fd);
    ASSERT_EQ(server_close_client(link.server), 1);  // our side closes first
    link.server->client_fd = -1;
    char c;
    ASSERT_EQ(os::socket_receive(link.peer, &c, 1), 0);  // the peer has seen it
  }
  socket_server* again = server_create_tcp();
  ASSERT_NE(again, nullptr);
  test::Capture err;
  EXPECT_EQ(again->bind_op(again, port), 1);
  err.restore();
  EXPECT_EQ(err.text(), "");
  server_close(again);
}

TEST(TcpEndpoint, PeerCloseGivesZeroAndKeepsSerrno) {
  tcp_link link;
  ASSERT_TRUE(link.ok());
  os::socket_close(link.peer);
  link.peer = -1;
  serrno = 3;
  char buffer[8];
  test::Capture err;
  EXPECT_EQ(link.server->receive_op(link.server, buffer, sizeof buffer), 0);
  err.restore();
  EXPECT_EQ(serrno.load(), 3);
  EXPECT_EQ(err.text(), "");
}

TEST(TcpEndpoint, SendAfterPeerResetFailsWithoutSignal) {
  tcp_link link;
  ASSERT_TRUE(link.ok());
  test::reset_on_close(link.peer);
  os::socket_close(link.peer);
  link.peer = -1;
  os::wait_entry p{link.server->client_fd, os::WAIT_IN, 0};
  ASSERT_EQ(os::wait_sockets(&p, 1, 2000), 1);  // the reset has arrived

  // The first send meets the reset, the next one the shut connection (EPIPE).
  for (int attempt = 0; attempt < 2; ++attempt) {
    SCOPED_TRACE(attempt);
    serrno = 0;
    test::Capture err;
    EXPECT_EQ(link.server->send_op(link.server, "lost"), 0);
    err.restore();
    EXPECT_EQ(serrno.load(), 5);
    const std::string prefix =
        "Erreur dans le fichier server_tcp ligne 78, Impossible d'envoyer les données : ";
    std::string text = err.text();
    EXPECT_EQ(text.rfind(prefix, 0), 0u) << text;
    EXPECT_TRUE(text == report("server_tcp", 78, "Impossible d'envoyer les données ", ECONNRESET) ||
                text == report("server_tcp", 78, "Impossible d'envoyer les données ", EPIPE))
        << text;
  }
}

// Interrupting signals break a blocking send into partial writes and EINTR;
// the peer must still get every byte, in order. (Where there are no such
// signals, the send still meets a slow reader.)
TEST(TcpEndpoint, LargeMessageReachesASlowReaderWhole) {
  tcp_link link(0, 4096);
  ASSERT_TRUE(link.ok());
  test::set_socket_buffers(link.server->client_fd, 0, 4096);
  bound_in_time(link.server->client_fd);  // a send stuck on a dead reader fails instead

  constexpr size_t size = 4 << 20;
  std::string message(size, '\0');
  for (size_t i = 0; i < size; ++i)
    message[i] = static_cast<char>('a' + (i * 7 + i / 4096) % 26);

  std::string received;
  std::thread reader([&] {
    char chunk[8192];
    for (int reads = 0; received.size() < size && reads < 100000; ++reads) {
      const int64_t n = os::socket_receive(link.peer, chunk, sizeof chunk);
      if (n <= 0) break;
      received.append(chunk, static_cast<size_t>(n));
      if (reads % 64 == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  });
  const std::function<void()> stop_interrupting = test::interrupt_calling_thread();
  const int32_t result = link.server->send_op(link.server, message.c_str());
  if (stop_interrupting) stop_interrupting();
  reader.join();

  EXPECT_EQ(result, 1);
  ASSERT_EQ(received.size(), size);
  EXPECT_TRUE(received == message);
}

// A peer that reads a little, but far too little: room comes back during the
// wait, yet never enough to be signalled. The send waited out its time and
// fails, though its last piece would fit now. (A local stream pair frees its
// room exactly as its reader takes the bytes.)
TEST(TcpEndpoint, SendThatWaitsOutItsTimeFailsEvenIfItsLastPieceThenFits) {
  using clock = std::chrono::steady_clock;
  int ends[2];
  if (!test::local_stream_pair(ends)) GTEST_SKIP() << "no Unix socket pair on Windows";
  test::set_socket_buffers(ends[0], 0, 16 << 10);
  const std::string piece(1024, 'p');
  for (int i = 0; i < 1000 && os::socket_send(ends[0], piece.data(), piece.size(), true) > 0; ++i) {
  }
  socket_server s{};
  s.kind = SERVER_TCP;
  s.client_fd = ends[0];
  std::thread reader([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    char taken[2048];
    EXPECT_GT(os::socket_receive(ends[1], taken, sizeof taken), 0);
  });
  const auto start = clock::now();
  const int32_t result = server_send_tcp_until(&s, std::string(100, 'x').c_str(),
                                               start + std::chrono::milliseconds(300));
  const auto took = clock::now() - start;
  reader.join();
  EXPECT_EQ(result, -1);
  EXPECT_GE(took, std::chrono::milliseconds(300));
  os::socket_close(ends[0]);
  os::socket_close(ends[1]);
}

}  // namespace
}  // namespace qm
