// The discovery service over real UDP sockets. Ports from 0.

#include <gtest/gtest.h>

#include <string>

#include "os/socket.hpp"
#include "server/quillmarigold_server.hpp"
#include "tests/capture.hpp"
#include "tests/server_support.hpp"

namespace qm {
namespace {

using namespace std::string_literals;

const std::string PHRASE = "looking for quillmarigold servers";
const std::string ANSWER = "i'm a quillmarigold server";

class Discovery : public ::testing::Test {
 protected:
  // Each test has a discovery service of its own.
  void SetUp() override {
    ASSERT_EQ(launch_udp_server(0), 1);
    port_ = static_cast<uint16_t>(bound_discovery_port());
    fd_ = test::udp_peer();
  }
  void TearDown() override { os::socket_close(fd_); }

  void send_datagram(const std::string& data) const {
    ASSERT_EQ(
        os::socket_send_to(fd_, data.data(), data.size(), os::ipv4{os::loopback_address(), port_}),
        static_cast<int64_t>(data.size()));
  }

  // The next datagram and the port it came from; "<none>" when none comes.
  std::string receive(uint16_t* from = nullptr) const {
    if (!test::readable(fd_, 2000)) return "<none>";
    char buffer[4096];
    os::ipv4 a;
    const int64_t n = os::socket_receive_from(fd_, buffer, sizeof buffer, &a);
    if (from != nullptr) *from = a.port;
    return n < 0 ? "<error>" : std::string(buffer, static_cast<size_t>(n));
  }

  uint16_t port_ = 0;
  int fd_ = -1;
};

TEST_F(Discovery, AnswersThePhraseToItsSender) {
  send_datagram(PHRASE);
  uint16_t from = 0;
  EXPECT_EQ(receive(&from), ANSWER);
  EXPECT_EQ(from, port_);

  // A second sender gets its own answer.
  int other = test::udp_peer();
  ASSERT_EQ(os::socket_send_to(other, "looking", 7, os::ipv4{os::loopback_address(), port_}), 7);
  ASSERT_TRUE(test::readable(other, 2000));
  char buffer[64];
  EXPECT_EQ(os::socket_receive(other, buffer, sizeof buffer), 26);
  os::socket_close(other);
  EXPECT_FALSE(test::readable(fd_, 50));
}

// Each datagram is followed by the whole phrase, so exactly one answer comes
// when the datagram itself is dropped, and two when it is answered.
TEST_F(Discovery, AnswersExactlyTheInitialPiecesOfThePhrase) {
  struct {
    std::string datagram;
    bool answered;
  } cases[] = {
      {"", true},
      {"looking for", true},
      {"l", true},
      {PHRASE + "\0trailing bytes"s, true},
      {PHRASE + "\n", false},
      {PHRASE + " now", false},
      {"Looking for quillmarigold servers", false},
      {"looking for other servers", false},
      {"x", false},
      {std::string(2048, 'l'), false},
      {PHRASE + std::string(4000, 'x'), false},
  };
  test::Capture err;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.datagram.substr(0, 40));
    send_datagram(c.datagram);
    send_datagram(PHRASE);
    EXPECT_EQ(receive(), ANSWER);
    if (c.answered) {
      EXPECT_EQ(receive(), ANSWER);
    } else {
      EXPECT_FALSE(test::readable(fd_, 100));
    }
  }
  EXPECT_EQ(err.text(), "");  // dropped silently
}

TEST_F(Discovery, TakenPortIsReportedAfterTheEndpointsOwnLine) {
  const int holder = os::socket_open(os::socket_type::datagram);
  ASSERT_EQ(os::socket_bind(holder, os::ipv4{os::ANY_ADDRESS, 0}), 0);
  test::Capture err;
  EXPECT_EQ(launch_udp_server(test::local_port(holder)), 0);
  const std::string text = err.text();
  EXPECT_EQ(
      text.find("Erreur dans le fichier server_udp ligne 31, Impossible de bind la socket : "), 0u)
      << text;
  EXPECT_TRUE(text.ends_with(
      test::core_line(136, "Impossible de bind le serveur UDP : Erreur lors du bind de la socket")))
      << text;
  EXPECT_EQ(test::occurrences(text, "\n"), 2u);
  os::socket_close(holder);
}

}  // namespace
}  // namespace qm
