// What one peer may hold of the server: clients per address, the time a
// request may take to arrive, and the descriptors once they run out. Over real
// connections on ports from 0, several 127.x addresses standing for machines.

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "net/server_tcp.hpp"
#include "os/file.hpp"
#include "os/thread.hpp"
#include "server/core.hpp"
#include "server/quillmarigold_server.hpp"
#include "tests/capture.hpp"
#include "tests/server_support.hpp"

namespace qm {
namespace {

using std::chrono::milliseconds;
using std::chrono::steady_clock;

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool SANITIZED = true;
#else
constexpr bool SANITIZED = false;
#endif

struct ports {
  uint16_t request = 0;
  uint16_t notification = 0;
};

// An acceptor of the default instance on two free ports; it runs until the
// process ends, so its endpoints are never freed (not even at the exit).
ports start_acceptor() {
  static auto* const pairs = new std::vector<std::unique_ptr<server_pair>>;
  auto pair = std::make_unique<server_pair>();
  pair->request_server = server_create_tcp();
  pair->notification_server = server_create_tcp();
  if (pair->request_server == nullptr || pair->notification_server == nullptr ||
      pair->request_server->bind_op(pair->request_server, 0) != 1 ||
      pair->notification_server->bind_op(pair->notification_server, 0) != 1)
    return {};
  const ports p{test::local_port(pair->request_server->fd),
                test::local_port(pair->notification_server->fd)};
  os::thread_handle thread = 0;
  if (os::thread_start(tcp_thread, pair.get(), &thread) != 0) return {};
  pairs->push_back(std::move(pair));
  return p;
}

// A client from the machine at address: its request connection, then its
// notification connection, as the clients open them.
std::unique_ptr<test::remote> client_from(const char* address, const ports& p) {
  auto r = std::make_unique<test::remote>();
  r->request = test::tcp_connect_from(test::address_of(address), p.request);
  r->notification = test::tcp_connect_from(test::address_of(address), p.notification);
  return r;
}

class Limits : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    ini_server();
    add_handler("GET", "whoami", test::reply_id);
    add_handler("POST", "echo", test::reply_key);
  }
  void TearDown() override {
    set_clients_per_address(0);
    set_request_time_limit(10000);
  }
};

const std::string REQUEST_FAILED =
    test::core_line(42, "Erreur lors de la reception d'une requete du client");
const std::string ADDRESS_FULL =
    test::core_line(102, "Trop de clients pour cette adresse, connexion refusée");
const std::string NO_DESCRIPTOR =
    test::core_line(103, "Plus de descripteurs disponibles, connexion refusée");
const std::string TOO_SLOW = test::core_line(222, "Requete trop lente, abandonnée");

TEST_F(Limits, AnAddressHoldsItsCapOfClientsWhileOthersAreServed) {
  const ports p = start_acceptor();
  ASSERT_NE(p.request, 0);
  set_clients_per_address(8);
  test::Capture err;
  std::vector<std::unique_ptr<test::remote>> held;
  for (int i = 0; i < 8; ++i) {
    held.push_back(client_from("127.0.0.5", p));
    ASSERT_GE(held.back()->ask_id(), 0) << "client " << i;
  }
  const auto ninth = client_from("127.0.0.5", p);
  EXPECT_TRUE(test::sees_end(ninth->request));
  EXPECT_TRUE(test::sees_end(ninth->notification));
  EXPECT_TRUE(
      test::eventually([&err] { return err.text().find(ADDRESS_FULL) != std::string::npos; }));

  const auto player = client_from("127.0.0.6", p);
  EXPECT_GE(player->ask_id(), 0) << "another machine is served";
  for (const auto& r : held)
    EXPECT_GE(r->ask_id(), 0) << "the clients within the cap go on";

  // Once one has left, the address has room for one again.
  held.front().reset();
  ASSERT_TRUE(test::eventually(
      [] { return default_core().clients.live_from(test::address_of("127.0.0.5")) == 7; }));
  const auto next = client_from("127.0.0.5", p);
  EXPECT_GE(next->ask_id(), 0);
  EXPECT_EQ(test::occurrences(err.text(), ADDRESS_FULL), 1u);
}

TEST_F(Limits, WithoutACapOneAddressHoldsAnyNumber) {
  const ports p = start_acceptor();
  ASSERT_NE(p.request, 0);
  test::Capture err;
  std::vector<std::unique_ptr<test::remote>> held;
  for (int i = 0; i < 24; ++i) {
    held.push_back(client_from("127.0.0.7", p));
    ASSERT_GE(held.back()->ask_id(), 0) << "client " << i;
  }
  EXPECT_EQ(err.text().find(ADDRESS_FULL), std::string::npos);
}

// A request trickling in a byte every 400 ms never goes quiet: it fails at
// its time limit, its bytes dropped to the end of its line, and the client
// goes on.
TEST_F(Limits, ATricklingRequestFailsAtItsTimeLimit) {
  constexpr int LIMIT_MS = 1200;
  constexpr auto GAP = milliseconds(400);
  const ports p = start_acceptor();
  ASSERT_NE(p.request, 0);
  set_request_time_limit(LIMIT_MS);
  const auto c = client_from("127.0.0.8", p);
  test::Capture err;
  const auto start = steady_clock::now();
  ASSERT_TRUE(test::send_text(c->request, "POST echo\n{\"key\": \""));
  auto failed_at = steady_clock::time_point::max();
  for (int byte = 0; byte < 20 && failed_at == steady_clock::time_point::max(); ++byte) {
    const auto next = steady_clock::now() + GAP;
    while (steady_clock::now() < next) {
      if (err.text().find(TOO_SLOW) != std::string::npos) {
        failed_at = steady_clock::now();
        break;
      }
      std::this_thread::sleep_for(milliseconds(5));
    }
    ASSERT_TRUE(test::send_text(c->request, "a"));
  }
  ASSERT_NE(failed_at, steady_clock::time_point::max()) << err.text();
  const auto took = std::chrono::duration_cast<milliseconds>(failed_at - start);
  EXPECT_GE(took.count(), LIMIT_MS);
  EXPECT_LE(took.count(), LIMIT_MS + (SANITIZED ? 3000 : 300));
  EXPECT_FALSE(test::has_data(c->request, 0)) << "no reply for the failed request";

  ASSERT_TRUE(test::send_text(c->request, "aa\"}\nPOST echo\n{\"key\": \"after\"}"));
  EXPECT_EQ(test::read_line(c->request), "{\"key\": \"after\"}\n");
  const std::string text = err.text();
  // Then the lines of an overlong request (other clients' lines may come between).
  EXPECT_EQ(test::occurrences(text, TOO_SLOW), 1u) << text;
  EXPECT_EQ(test::occurrences(text, "ligne 219"), 1u) << text;
  const size_t overlong = text.find(test::core_line(219, "Impossible de parser le JSON"));
  EXPECT_LT(text.find(TOO_SLOW), overlong) << text;
  EXPECT_NE(text.find(REQUEST_FAILED, overlong), std::string::npos) << text;
}

// Within the limit a slow request is served, and an incomplete POST that goes
// quiet is still served after the quiet time.
TEST_F(Limits, ARequestWholeInTimeOrGoneQuietIsServed) {
  struct slow_case {
    const char* name;
    std::vector<std::string> pieces;
    std::string reply;
  };
  const slow_case cases[] = {
      {"in pieces 300 ms apart",
       {"POST echo\n", "{\"key\": ", "\"slow\"}"},
       "{\"key\": \"slow\"}\n"},
      {"gone quiet", {"POST echo\n{\"key\": \"abc\""}, "{\"key\": \"abc\"}\n"},
  };
  const ports p = start_acceptor();
  ASSERT_NE(p.request, 0);
  set_request_time_limit(1200);
  test::Capture err;
  for (const slow_case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto r = client_from("127.0.0.9", p);
    for (const std::string& piece : c.pieces) {
      if (&piece != &c.pieces.front()) std::this_thread::sleep_for(milliseconds(300));
      ASSERT_TRUE(test::send_text(r->request, piece));
    }
    EXPECT_EQ(test::read_line(r->request), c.reply);
  }
  EXPECT_EQ(err.text().find(TOO_SLOW), std::string::npos);
}

// Fills the descriptor table: the soft limit is lowered to limit and every
// free descriptor below it taken, until the object goes.
class full_table {
 public:
  explicit full_table(int64_t limit) {
    saved_ = test::descriptor_limit();
    if (saved_ < 0) return;
    const int base = os::file_open_spare();  // /dev/null
    if (base < 0) return;
    if (!test::set_descriptor_limit(limit)) {
      os::file_close(base);
      return;
    }
    lowered_ = true;
    taken_.push_back(base);
    for (int64_t i = 0; i < limit; ++i) {
      const int fd = os::file_duplicate(base);
      if (fd < 0) break;
      taken_.push_back(fd);
    }
    full_ = errno == EMFILE;
  }
  full_table(const full_table&) = delete;
  full_table& operator=(const full_table&) = delete;
  ~full_table() { release(); }

  bool full() const { return lowered_ && full_; }
  // Frees one descriptor: the next one made takes its number.
  int give_back_one() {
    const int fd = taken_.back();
    os::file_close(fd);
    taken_.pop_back();
    return fd;
  }
  void release() {
    for (const int fd : taken_)
      os::file_close(fd);
    taken_.clear();
    if (lowered_) test::set_descriptor_limit(saved_);
    lowered_ = false;
  }

 private:
  int64_t saved_ = -1;
  bool lowered_ = false;
  bool full_ = false;
  std::vector<int> taken_;
};

// A socket made while descriptors are left (connecting takes none).
int unconnected_socket() {
  const int fd = os::socket_open(os::socket_type::stream);
  if (fd >= 0) test::bound_in_time(fd);
  return fd;
}

// Whether the server ends the connection within timeout_ms, with nothing sent.
bool ended_within(int fd, int timeout_ms) {
  char c;
  return test::readable(fd, timeout_ms) && os::socket_receive(fd, &c, 1, true) <= 0;
}

// Out of descriptors, an excess connection is refused at once with the spare
// descriptor, and so is the waiting half it would have paired with: the
// client sees both connections end rather than a connect that hangs, and
// leaves no half behind for its next attempt.
TEST_F(Limits, OutOfDescriptorsTheExcessConnectionIsRefusedAtOnce) {
  struct famine_case {
    const char* name;
    bool request_accepted;  // one descriptor is left for the request connection
    size_t refusals;
  };
  if (test::descriptor_limit() < 0) GTEST_SKIP() << "no descriptor limit to lower here";
  const famine_case cases[] = {
      {"no descriptor for either", false, 2},
      {"a descriptor for the request connection alone", true, 1},
  };
  const ports p = start_acceptor();
  ASSERT_NE(p.request, 0);
  // Kept to the end: a client that leaves frees its descriptors later, on
  // its own thread, which would make room in a table filled meanwhile. The
  // clients of tests before this one have gone first.
  ASSERT_TRUE(test::eventually([] { return default_core().clients.live().empty(); }));
  std::vector<std::unique_ptr<test::remote>> players;
  players.push_back(client_from("127.0.0.10", p));
  ASSERT_GE(players.back()->ask_id(), 0) << "the acceptor runs, with its spare";
  const int bound_ms = SANITIZED ? 3000 : 500;
  for (const famine_case& c : cases) {
    SCOPED_TRACE(c.name);
    test::Capture err;
    test::client_ends excess;
    excess.request = unconnected_socket();
    excess.notification = unconnected_socket();
    ASSERT_GE(excess.notification, 0);
    full_table table(64);
    ASSERT_TRUE(table.full());
    if (c.request_accepted) {
      const int left = table.give_back_one();
      ASSERT_TRUE(test::connect_loopback(excess.request, p.request));
      ASSERT_TRUE(test::eventually([left] { return test::descriptor_open(left); }))
          << "the request connection is accepted";
    } else {
      ASSERT_TRUE(test::connect_loopback(excess.request, p.request));
    }
    const auto start = steady_clock::now();
    ASSERT_TRUE(test::connect_loopback(excess.notification, p.notification));
    EXPECT_TRUE(ended_within(excess.notification, bound_ms)) << err.text();
    EXPECT_TRUE(ended_within(excess.request, bound_ms)) << err.text();
    EXPECT_LE(std::chrono::duration_cast<milliseconds>(steady_clock::now() - start).count(),
              bound_ms);
    table.release();

    EXPECT_TRUE(test::eventually([&err, &c] {
      return test::occurrences(err.text(), NO_DESCRIPTOR) == c.refusals;
    })) << err.text();
    players.push_back(client_from("127.0.0.10", p));
    EXPECT_GE(players.back()->ask_id(), 0) << "served again once descriptors are back";
  }
}

}  // namespace
}  // namespace qm
