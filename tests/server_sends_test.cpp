// Sends under pressure, through the acceptor and real client threads: peers
// that stop reading, removals during a broadcast, a reset registry, and a log
// flood. Ports from 0.

#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "json/json_encoder.hpp"
#include "json/json_parser.hpp"
#include "log/error.hpp"
#include "net/server_udp.hpp"
#include "server/client.hpp"
#include "server/quillmarigold_server.hpp"
#include "tests/capture.hpp"
#include "tests/log_lines.hpp"
#include "tests/run_mode.hpp"
#include "tests/server_support.hpp"

namespace qm {
namespace {

using test::big_reply_size;
using test::core_line;
using test::fix_buffers;
using test::remote;
using test::reply_string;

constexpr int32_t DEFAULT_LIMIT_MS = 5000;
constexpr size_t DEFAULT_QUEUE_LIMIT = 1 << 20;
// ETIMEDOUT in the system's words ("Connection timed out" on Linux).
std::string timed_out_text() {
  char text[256];
  return os::error_text(ETIMEDOUT, text, sizeof text);
}
const std::string TIMED_OUT_LINE =
    "Erreur dans le fichier server_tcp ligne 78, Impossible d'envoyer les données : " +
    timed_out_text() + "\n";

// Replies, then counts as a failed request.
int32_t replies_and_fails(int32_t client_id, json_parser*) {
  reply_string(client_id, "failed", "yes");
  return -1;
}

// Replies to its own client until a reply fails (its peer reads nothing, so
// the queue passes its limit and the client is removed), then once more.
std::atomic<int> replies_before_removal{-1};
std::atomic<int32_t> reply_after_removal{-1};
int32_t replies_past_removal(int32_t client_id, json_parser*) {
  json_encoder e;
  add_string(&e, "fill", std::string(16 << 10, 'q').c_str());
  int sent = 0;
  while (sent < 1000 && send_client(client_id, &e) == 1)
    ++sent;
  replies_before_removal = sent;
  reply_after_removal = send_client(client_id, &e);
  return 1;
}

std::atomic<int> leaves{0};
// One client whose leave a test times.
std::atomic<int32_t> watched_id{-1};
std::atomic<int> watched_leaves{0};
std::atomic<std::chrono::steady_clock::rep> watched_left_at{0};

void count_leave(int32_t id) {
  ++leaves;
  if (id == watched_id) {
    watched_left_at = std::chrono::steady_clock::now().time_since_epoch().count();
    ++watched_leaves;
  }
}

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool SANITIZED = true;
#else
constexpr bool SANITIZED = false;
#endif

class Sends : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    set_client_events(nullptr, count_leave);
    ini_server();
    add_handler("GET", "whoami", test::reply_id);
    add_handler("GET", "fail", replies_and_fails);
    add_handler("GET", "big", test::reply_big);
    add_handler("GET", "overflow", replies_past_removal);
  }
  void SetUp() override {
    clean_clientlist();
    ASSERT_EQ(launch_tcp_server(0), 1);
    request_port = static_cast<uint16_t>(bound_request_port());
  }
  void TearDown() override {
    stop_server();
    set_send_time_limit(DEFAULT_LIMIT_MS);
    set_send_queue_limit(DEFAULT_QUEUE_LIMIT);
  }

  std::unique_ptr<remote> connect_remote(int buffer = 0) const {
    return test::connect_remote(request_port, buffer);
  }

  uint16_t request_port = 0;
};

// Reads whole notifications of one size until told to stop, counting them.
class reader {
 public:
  reader(int fd, size_t message_size)
      : fd_(fd), thread_([this, fd, message_size] {
          std::string stream;
          char buffer[65536];
          while (!stop_ && test::readable(fd, 5000)) {
            const int64_t n = os::socket_receive(fd, buffer, sizeof buffer);
            if (n <= 0) break;
            stream.append(buffer, static_cast<size_t>(n));
            messages_ += stream.size() / message_size;
            stream.erase(0, stream.size() / message_size * message_size);
          }
        }) {}
  ~reader() {
    stop_ = true;
    test::shutdown_reading(fd_);  // wakes the wait
    thread_.join();
  }
  size_t messages() const { return messages_; }

 private:
  int fd_;
  std::atomic<bool> stop_{false};
  std::atomic<size_t> messages_{0};
  std::thread thread_;
};

TEST_F(Sends, PeerThatStopsReadingIsRemovedWhileOthersGetEveryBroadcast) {
  constexpr int READERS = 3;
  constexpr int MAX_BROADCASTS = 400;
  set_send_time_limit(200);
  std::vector<std::unique_ptr<remote>> readers_ends;
  for (int i = 0; i < READERS; ++i)
    readers_ends.push_back(connect_remote());
  auto slow = connect_remote(16 << 10);
  ASSERT_GE(slow->id, 0);
  std::shared_ptr<client> slow_record = get_client(slow->id);
  ASSERT_NE(slow_record, nullptr);
  fix_buffers(slow_record->notification_channel->client_fd, slow->notification, 16 << 10);
  slow_record.reset();

  json_encoder message;
  add_string(&message, "fill", std::string(32 << 10, 'b').c_str());
  const size_t message_size = ("POST all\n" + json_encode(&message) + "\n").size();
  std::vector<std::unique_ptr<reader>> readers;
  for (const auto& r : readers_ends)
    readers.push_back(std::make_unique<reader>(r->notification, message_size));

  test::Capture err;
  size_t broadcasts = 0, failed = 0;
  while (broadcasts < MAX_BROADCASTS && get_client(slow->id) != nullptr) {
    failed += notify_all("POST", "all", &message) == 0 ? 1 : 0;
    ++broadcasts;
  }
  ASSERT_EQ(get_client(slow->id), nullptr) << "still a client after " << broadcasts;
  EXPECT_EQ(failed, 1u);
  for (int i = 0; i < 5; ++i, ++broadcasts)
    EXPECT_EQ(notify_all("POST", "all", &message), 1);
  for (const auto& r : readers)
    EXPECT_TRUE(test::eventually([&] { return r->messages() == broadcasts; }, 5000))
        << r->messages() << " of " << broadcasts;
  EXPECT_TRUE(test::sees_end(slow->request));
  EXPECT_EQ(err.text(), TIMED_OUT_LINE + core_line(276, "Impossible de notifier le client"));
}

// Keeps every byte that arrives on fd until told to stop.
class collector {
 public:
  explicit collector(int fd)
      : fd_(fd), thread_([this, fd] {
          char buffer[65536];
          while (!stop_ && test::readable(fd, 5000)) {
            const int64_t n = os::socket_receive(fd, buffer, sizeof buffer);
            if (n <= 0) break;
            std::lock_guard hold(lock_);
            bytes_.append(buffer, static_cast<size_t>(n));
          }
        }) {}
  ~collector() {
    stop_ = true;
    test::shutdown_reading(fd_);  // wakes the wait
    thread_.join();
  }
  size_t size() {
    std::lock_guard hold(lock_);
    return bytes_.size();
  }
  std::string bytes() {
    std::lock_guard hold(lock_);
    return bytes_;
  }

 private:
  int fd_;
  std::atomic<bool> stop_{false};
  std::mutex lock_;
  std::string bytes_;
  std::thread thread_;
};

// Reads at most `step` bytes of fd every 100 ms until told to stop: a peer
// far slower than the broadcasts, whose socket still takes a little now and
// then; 0 reads nothing, a frozen peer.
class trickle {
 public:
  trickle(int fd, size_t step)
      : thread_([this, fd, step] {
          std::vector<char> buffer(step + 1);
          while (!stop_) {
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
            if (step > 0 && test::readable(fd, 0) &&
                os::socket_receive(fd, buffer.data(), step) <= 0)
              break;
          }
        }) {}
  ~trickle() {
    stop_ = true;
    thread_.join();
  }

 private:
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// Two threads broadcast in a loop while one client reads nothing, or far too
// little: each thread is held up about one time limit, once; that client is
// removed within the limit of its buffers filling; the others get every
// message whole, in order.
TEST_F(Sends, PeerThatFallsBehindCostsTwoBroadcastingThreadsOneLimitOnce) {
  using clock = std::chrono::steady_clock;
  using std::chrono::milliseconds;
  constexpr int32_t LIMIT_MS = 1000;
  constexpr int THREADS = 2;
  constexpr int READERS = 2;
  constexpr int MAX_BROADCASTS = 2000;
  // Past a normal call's cost, and what a thread may lose in all beyond it.
  const auto normal = milliseconds(100);
  const auto allowed = milliseconds(SANITIZED ? 4 * LIMIT_MS + 5000 : LIMIT_MS + 1000);
  set_send_time_limit(LIMIT_MS);
  // The time limit is what this measures: two threads broadcasting flat out
  // may run a loaded machine's readers a megabyte behind for a moment.
  set_send_queue_limit(size_t{64} << 20);

  // Messages of one size, numbered per thread, so that a reader can check
  // each one whole and in order.
  const std::string fill(3000, 'f');
  auto fill_message = [&](json_encoder* e, int thread, int n) {
    char number[32];
    std::snprintf(number, sizeof number, "%d-%06d", thread, n);
    add_string(e, "n", number);
    add_string(e, "fill", fill.c_str());
  };
  auto text_of = [&](int thread, int n) {
    json_encoder e;
    fill_message(&e, thread, n);
    return "POST all\n" + json_encode(&e) + "\n";
  };
  const size_t message_size = text_of(0, 0).size();

  const struct {
    const char* name;
    size_t step;
  } cases[] = {{"frozen", 0}, {"10 KB/s", 1024}, {"200 KB/s", 20 << 10}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::unique_ptr<remote>> others;
    for (int i = 0; i < READERS; ++i) {
      others.push_back(connect_remote());
      ASSERT_GE(others.back()->id, 0);
    }
    auto behind = connect_remote(16 << 10);
    ASSERT_GE(behind->id, 0);
    {
      // A large send buffer: the room a send waits for comes only long after
      // its limit, while a little of it comes within.
      std::shared_ptr<client> record = get_client(behind->id);
      ASSERT_NE(record, nullptr);
      fix_buffers(record->notification_channel->client_fd, behind->notification, 256 << 10);
    }
    watched_leaves = 0;
    watched_id = behind->id;
    trickle slow(behind->notification, c.step);
    std::vector<std::unique_ptr<collector>> collectors;
    for (const auto& r : others)
      collectors.push_back(std::make_unique<collector>(r->notification));

    test::Capture err;
    std::atomic<bool> done{false};
    struct spent {
      clock::duration past_normal{};
      clock::time_point first_slow_start{};
      int sent = 0;
    };
    std::array<spent, THREADS> spending{};
    const clock::time_point began = clock::now();
    std::vector<std::thread> threads;
    for (int t = 0; t < THREADS; ++t) {
      threads.emplace_back([&, t] {
        spent& mine = spending[static_cast<size_t>(t)];
        for (int n = 0; n < MAX_BROADCASTS && !done; ++n) {
          json_encoder e;
          fill_message(&e, t, n);
          const auto start = clock::now();
          notify_all("POST", "all", &e);
          const auto took = clock::now() - start;
          ++mine.sent;
          if (took > normal) {
            mine.past_normal += took - normal;
            if (mine.first_slow_start == clock::time_point{}) mine.first_slow_start = start;
          }
        }
      });
    }
    // Until that client has left, then a little longer.
    EXPECT_TRUE(test::eventually([] { return watched_leaves > 0; }, 4 * LIMIT_MS + 5000));
    std::this_thread::sleep_for(milliseconds(200));
    done = true;
    for (std::thread& t : threads)
      t.join();

    const clock::time_point left{clock::duration(watched_left_at.load())};
    clock::time_point filled = clock::time_point::max();
    for (int t = 0; t < THREADS; ++t) {
      const spent& mine = spending[static_cast<size_t>(t)];
      SCOPED_TRACE("thread " + std::to_string(t));
      EXPECT_LE(mine.past_normal, allowed)
          << std::chrono::duration_cast<milliseconds>(mine.past_normal).count() << " ms";
      if (mine.first_slow_start != clock::time_point{})
        filled = std::min(filled, mine.first_slow_start);
    }
    // Sends that never wait leave no broadcast slow: the client's buffers
    // fill soon after the broadcasts begin, which bounds the removal instead.
    if (filled == clock::time_point::max()) filled = began;
    ASSERT_EQ(watched_leaves, 1);
    EXPECT_LE(left - filled, allowed)
        << std::chrono::duration_cast<milliseconds>(left - filled).count() << " ms";
    EXPECT_EQ(get_client(behind->id), nullptr);
    EXPECT_EQ(err.text(), TIMED_OUT_LINE + core_line(276, "Impossible de notifier le client"));

    const size_t expected_bytes =
        static_cast<size_t>(spending[0].sent + spending[1].sent) * message_size;
    for (size_t i = 0; i < collectors.size(); ++i) {
      SCOPED_TRACE("reader " + std::to_string(i));
      collector& got = *collectors[i];
      EXPECT_TRUE(test::eventually([&] { return got.size() >= expected_bytes; }, 5000))
          << got.size() << " of " << expected_bytes;
      const std::string bytes = got.bytes();
      ASSERT_EQ(bytes.size(), expected_bytes);
      std::array<int, THREADS> next{};
      for (size_t at = 0; at < bytes.size(); at += message_size) {
        const std::string message = bytes.substr(at, message_size);
        const int t = message[sizeof "POST all\n{\"n\": \"" - 1] - '0';
        ASSERT_TRUE(t >= 0 && t < THREADS) << message.substr(0, 40);
        ASSERT_EQ(message, text_of(t, next[static_cast<size_t>(t)]++)) << "at " << at;
      }
    }
    watched_id = -1;
    for (const auto& r : others)
      remove_client(r->id);
  }
  set_send_queue_limit(size_t{1} << 20);
}

// A handler that replies to a peer that does not read blocks that client's
// thread alone, until the time limit removes the client.
TEST_F(Sends, ReplyToAPeerThatDoesNotReadDelaysNoOtherClient) {
  constexpr int32_t LIMIT_MS = 1500;
  set_send_time_limit(LIMIT_MS);
  auto stuck = connect_remote(16 << 10);
  auto other = connect_remote();
  ASSERT_GE(stuck->id, 0);
  ASSERT_GE(other->id, 0);
  std::shared_ptr<client> stuck_record = get_client(stuck->id);
  big_reply_size =
      4 * fix_buffers(stuck_record->request_channel->client_fd, stuck->request, 16 << 10);
  stuck_record.reset();

  test::Capture err;
  const auto sent_at = std::chrono::steady_clock::now();
  ASSERT_TRUE(test::send_text(stuck->request, "GET big"));
  ASSERT_TRUE(test::readable(stuck->request, 2000));  // the reply has begun
  for (int i = 0; i < 20; ++i)
    ASSERT_EQ(other->ask_id(), other->id);
  // Served while the stuck reply was still within its limit.
  if (std::chrono::steady_clock::now() - sent_at < std::chrono::milliseconds(LIMIT_MS)) {
    EXPECT_NE(get_client(stuck->id), nullptr);
  }
  EXPECT_TRUE(test::eventually([&] { return get_client(stuck->id) == nullptr; }, 2 * LIMIT_MS));
  EXPECT_TRUE(test::sees_end(stuck->notification));
  EXPECT_EQ(other->ask_id(), other->id);
  EXPECT_EQ(err.text(),
            TIMED_OUT_LINE + core_line(254, "Impossible de repondre à la requete du client"));
}

// Broadcasts from one thread while another removes clients: every client
// gets only whole messages, and those still connected get every one.
TEST_F(Sends, NotifyAllWhileClientsAreRemoved) {
  constexpr int CLIENTS = 24;
  constexpr int BROADCASTS = 200;
  std::vector<std::unique_ptr<remote>> remotes;
  for (int i = 0; i < CLIENTS; ++i) {
    remotes.push_back(connect_remote());
    ASSERT_GE(remotes.back()->id, 0);
  }
  json_encoder message;
  add_string(&message, "all", "1");
  const std::string expected = "POST all\n" + json_encode(&message) + "\n";
  std::vector<std::unique_ptr<reader>> readers;
  for (const auto& r : remotes)
    readers.push_back(std::make_unique<reader>(r->notification, expected.size()));

  std::thread remover([&] {
    for (int i = 0; i < CLIENTS; i += 2) {
      remove_client(remotes[static_cast<size_t>(i)]->id);
      std::this_thread::sleep_for(std::chrono::microseconds(300));
    }
  });
  test::Capture err;
  for (int i = 0; i < BROADCASTS; ++i)
    EXPECT_EQ(notify_all("POST", "all", &message), 1);
  remover.join();
  for (int i = 1; i < CLIENTS; i += 2) {
    EXPECT_TRUE(test::eventually([&] {
      return readers[static_cast<size_t>(i)]->messages() == BROADCASTS;
    })) << i;
  }
  for (int i = 0; i < CLIENTS; i += 2)
    EXPECT_LE(readers[static_cast<size_t>(i)]->messages(), static_cast<size_t>(BROADCASTS));
  EXPECT_EQ(err.text(), "");
}

// The thread of a client of the registry before a reset must not remove the
// client that was given its id afterwards.
TEST_F(Sends, OldClientThreadLeavesTheNewClientOfItsIdAlone) {
  auto old = connect_remote();
  ASSERT_EQ(old->id, 0);
  leaves = 0;
  test::Capture err;
  clean_clientlist();
  auto next = connect_remote();
  ASSERT_EQ(next->id, 0);
  EXPECT_TRUE(test::sees_end(old->request));
  EXPECT_TRUE(test::eventually([] { return leaves == 1; }));
  EXPECT_NE(get_client(0), nullptr);
  EXPECT_EQ(next->ask_id(), 0);
  // The old thread's client was removed by the reset: it wrote no line.
  EXPECT_EQ(err.text(), "");
}

// One peer alternating failing and good requests as fast as it can: each kind
// of line is written at most 100 times in a second; the rest is counted.
TEST_F(Sends, AFloodOfFailedRequestsIsCountedNotWritten) {
  constexpr int ROUNDS = 1000;
  auto r = connect_remote();
  ASSERT_GE(r->id, 0);
  // Start at a fresh clock second, so no earlier line shares its budget.
  flush_omitted_lines();
  const auto second = std::time(nullptr);
  while (std::time(nullptr) == second)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));

  // Each reply read whole at once, not a byte at a time: under Wine, whose
  // socket calls are slow, the latter would bring fewer than 100 failures a
  // second.
  const std::string failed_reply = "{\"failed\": \"yes\"}\n";
  const std::string id_reply = "{\"id\": \"" + std::to_string(r->id) + "\"}\n";
  test::Capture err;
  const auto started = std::time(nullptr);
  for (int i = 0; i < ROUNDS; ++i) {
    ASSERT_TRUE(test::send_text(r->request, "GET fail"));
    ASSERT_EQ(test::read_count(r->request, failed_reply.size()), failed_reply);
    ASSERT_TRUE(test::send_text(r->request, "GET whoami"));
    ASSERT_EQ(test::read_count(r->request, id_reply.size()), id_reply);
  }
  // The lines of the last request are written before its thread reads again.
  ASSERT_EQ(r->ask_id(), r->id);
  const auto seconds = std::time(nullptr) - started + 1;
  flush_omitted_lines();

  const struct {
    int number;
    std::string line;
  } kinds[] = {
      {227, core_line(227, "Impossible d'executer le callback")},
      {42, core_line(42, "Erreur lors de la reception d'une requete du client")},
  };
  const std::string text = err.text();
  for (const auto& kind : kinds) {
    SCOPED_TRACE(kind.number);
    const std::string count_tail = " lignes omises (fichier quillmarigold_server ligne " +
                                   std::to_string(kind.number) + ") -----\n";
    long written = 0, omitted = 0;
    size_t first_count = std::string::npos;
    for (const std::string& line : qm_test::split_lines(text)) {
      if (line + "\n" == kind.line) {
        ++written;
      } else if (line.starts_with("----- ") && (line + "\n").ends_with(count_tail)) {
        omitted += std::stol(line.substr(6));
        if (first_count == std::string::npos) first_count = static_cast<size_t>(written);
      }
    }
    EXPECT_EQ(written + omitted, ROUNDS);
    // Only a flood past the budget of its seconds must lose lines (under a
    // busy Wine it may come slower).
    if (ROUNDS > 100 * seconds) {
      EXPECT_GT(omitted, 0);
    }
    EXPECT_LE(written, 100 * seconds);
    EXPECT_GE(first_count, 100u);  // the first 100 lines are all written
  }
  // Nothing but those lines and their counts.
  EXPECT_EQ(test::occurrences(text, "Erreur dans le fichier") + test::occurrences(text, "-----\n"),
            test::occurrences(text, "\n"));
}

// Checks that fd carries the texts in order, each whole, until told to stop
// or the peer ends; counts those that came.
class ordered_reader {
 public:
  ordered_reader(int fd, const std::vector<std::string>& texts)
      : thread_([this, fd, &texts] {
          std::string held;
          char buffer[65536];
          while (!stop_ && good_ < texts.size() && test::readable(fd, 5000)) {
            const ssize_t n = recv(fd, buffer, sizeof buffer, 0);
            if (n <= 0) break;
            held.append(buffer, static_cast<size_t>(n));
            size_t at = 0;
            while (good_ < texts.size() && held.size() - at >= texts[good_].size()) {
              const std::string& next = texts[good_];
              if (held.compare(at, next.size(), next) != 0) {
                wrong_ = true;
                return;
              }
              at += next.size();
              ++good_;
            }
            held.erase(0, at);
          }
        }) {}
  ~ordered_reader() {
    stop_ = true;
    thread_.join();
  }
  size_t good() const { return good_; }
  bool wrong() const { return wrong_; }

 private:
  std::atomic<bool> stop_{false};
  std::atomic<size_t> good_{0};
  std::atomic<bool> wrong_{false};
  std::thread thread_;
};

// Numbered messages of one size.
std::string numbered(int n, size_t fill) {
  json_encoder e;
  char number[16];
  std::snprintf(number, sizeof number, "%06d", n);
  add_string(&e, "n", number);
  add_string(&e, "fill", std::string(fill, 'f').c_str());
  return json_encode(&e);
}

// A broadcast loop while one client never reads and one reads 10 KB/s: no
// call waits on them, the queue limit removes both (the frozen one also
// well within the time limit of its buffers filling), and every other
// client gets every message, whole and in order.
TEST_F(Sends, BroadcastsNeverWaitOnAFrozenOrASlowPeer) {
  using clock = std::chrono::steady_clock;
  using std::chrono::milliseconds;
  // Under Wine every socket call costs a few hundred microseconds (a round
  // trip to its server): 640,000 sends would take many minutes. There fewer
  // clients and messages, and a smaller queue limit, which both queues still
  // pass early on; the bound on the frozen one's removal is loose there, as
  // under the sanitizers.
  const bool wine = test::under_wine();
  const int CLIENTS = wine ? 16 : 64;
  // Fewer under the sanitizers, whose sends cost ten times as much: as many
  // would take minutes. Either way each queue passes its limit early on.
  const int MESSAGES = wine ? 1000 : SANITIZED ? 2000 : 10000;
  if (wine) set_send_queue_limit(128 << 10);
  constexpr size_t FILL = 1000;
  const auto longest_allowed = milliseconds(SANITIZED || wine ? 1000 : 50);
  std::vector<std::string> texts;
  for (int n = 0; n < MESSAGES; ++n)
    texts.push_back("POST all\n" + numbered(n, FILL) + "\n");

  std::vector<std::unique_ptr<remote>> readers_ends;
  for (int i = 0; i < CLIENTS - 2; ++i) {
    readers_ends.push_back(connect_remote());
    ASSERT_GE(readers_ends.back()->id, 0);
  }
  auto frozen = connect_remote(16 << 10);
  auto slow = connect_remote(16 << 10);
  ASSERT_GE(frozen->id, 0);
  ASSERT_GE(slow->id, 0);
  for (const remote* r : {frozen.get(), slow.get()}) {
    std::shared_ptr<client> record = get_client(r->id);
    ASSERT_NE(record, nullptr);
    fix_buffers(record->notification_channel->client_fd, r->notification, 16 << 10);
  }
  std::vector<std::unique_ptr<ordered_reader>> readers;
  for (const auto& r : readers_ends)
    readers.push_back(std::make_unique<ordered_reader>(r->notification, texts));
  trickle slow_reads(slow->notification, 1024);
  watched_id = frozen->id;
  watched_leaves = 0;

  test::Capture err;
  const clock::time_point began = clock::now();
  clock::duration longest{};
  int failed = 0;
  for (int n = 0; n < MESSAGES; ++n) {
    json_encoder e;
    char number[16];
    std::snprintf(number, sizeof number, "%06d", n);
    add_string(&e, "n", number);
    add_string(&e, "fill", std::string(FILL, 'f').c_str());
    const auto start = clock::now();
    failed += notify_all("POST", "all", &e) == 0 ? 1 : 0;
    longest = std::max(longest, clock::now() - start);
  }
  EXPECT_LE(longest, longest_allowed)
      << std::chrono::duration_cast<milliseconds>(longest).count() << " ms";
  EXPECT_TRUE(test::eventually(
      [&] { return get_client(frozen->id) == nullptr && get_client(slow->id) == nullptr; }, 2000));
  ASSERT_EQ(watched_leaves, 1);
  const clock::time_point left{clock::duration(watched_left_at.load())};
  EXPECT_LE(left - began, milliseconds(DEFAULT_LIMIT_MS + (wine ? 3000 : 1000)));
  // Each removal writes one line of each kind; a send past the queue limit
  // gives 0 (the writer may find the frozen one past its time first).
  EXPECT_GE(failed, 1);
  EXPECT_LE(failed, 2);
  const std::string text = err.text();
  EXPECT_EQ(test::occurrences(text, TIMED_OUT_LINE), 2u) << text;
  EXPECT_EQ(test::occurrences(text, core_line(276, "Impossible de notifier le client")), 2u);
  EXPECT_EQ(test::occurrences(text, "\n"), 4u) << text;
  for (size_t i = 0; i < readers.size(); ++i) {
    SCOPED_TRACE("reader " + std::to_string(i));
    EXPECT_TRUE(test::eventually(
        [&] { return readers[i]->good() == static_cast<size_t>(MESSAGES); }, 10000))
        << readers[i]->good();
    EXPECT_FALSE(readers[i]->wrong());
  }
  watched_id = -1;
}

// The queue limit on its own (no time limit): a peer that reads nothing
// takes sends until its queue would pass the limit; that send gives 0 with
// the time-out's lines and removes it. On either connection.
TEST_F(Sends, QueueLimitAloneRemovesAClient) {
  constexpr size_t LIMIT = 256 << 10;
  constexpr size_t FILL = 16 << 10;
  set_send_time_limit(0);
  set_send_queue_limit(LIMIT);
  const struct {
    const char* name;
    bool reply;
  } cases[] = {{"notification", false}, {"reply", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto frozen = connect_remote(16 << 10);
    ASSERT_GE(frozen->id, 0);
    size_t room = 0;
    {
      std::shared_ptr<client> record = get_client(frozen->id);
      ASSERT_NE(record, nullptr);
      room = fix_buffers(
          c.reply ? record->request_channel->client_fd : record->notification_channel->client_fd,
          c.reply ? frozen->request : frozen->notification, 16 << 10);
    }
    json_encoder e;
    add_string(&e, "fill", std::string(FILL, 'q').c_str());
    test::Capture err;
    size_t taken = 0;
    for (; taken < 1000; ++taken) {
      std::shared_ptr<client> record = get_client(frozen->id);
      ASSERT_NE(record, nullptr);
      const int32_t result =
          c.reply ? send_client(frozen->id, &e) : notify_client(record.get(), "POST", "q", &e);
      if (result == 0) break;
    }
    EXPECT_GE(taken * FILL, LIMIT);
    EXPECT_LE(taken * FILL, LIMIT + room + 2 * FILL);
    EXPECT_EQ(get_client(frozen->id), nullptr);
    EXPECT_EQ(
        err.text(),
        TIMED_OUT_LINE + (c.reply ? core_line(254, "Impossible de repondre à la requete du client")
                                  : core_line(276, "Impossible de notifier le client")));
  }
  set_send_queue_limit(size_t{1} << 20);
}

// A handler's reply to its own client, once that client is gone, finds no
// client, as a reply to any other id would.
TEST_F(Sends, ReplyToItsOwnClientRemovedDuringTheHandlerFindsNoClient) {
  set_send_time_limit(0);
  set_send_queue_limit(size_t{256} << 10);
  replies_before_removal = -1;
  reply_after_removal = -1;
  auto frozen = connect_remote(16 << 10);
  ASSERT_GE(frozen->id, 0);
  {
    std::shared_ptr<client> record = get_client(frozen->id);
    ASSERT_NE(record, nullptr);
    fix_buffers(record->request_channel->client_fd, frozen->request, 16 << 10);
  }
  test::Capture err;
  const std::string ask = "GET overflow\n";
  ASSERT_EQ(os::socket_send(frozen->request, ask.data(), ask.size()),
            static_cast<int64_t>(ask.size()));
  for (int i = 0; i < 500 && reply_after_removal == -1; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_GT(replies_before_removal.load(), 0);
  EXPECT_EQ(reply_after_removal.load(), 0);
  EXPECT_EQ(get_client(frozen->id), nullptr);
  EXPECT_EQ(err.text(), TIMED_OUT_LINE +
                            core_line(254, "Impossible de repondre à la requete du client") +
                            core_line(244, "Le client n'existe pas"));
  set_send_queue_limit(size_t{1} << 20);
}

// With no send after it, a queued message whose peer reads nothing still
// removes its client once it has waited the time limit: the writer sees to it.
TEST_F(Sends, TheWriterRemovesAPeerPastTheTimeLimitWithNoFurtherSend) {
  using clock = std::chrono::steady_clock;
  using std::chrono::milliseconds;
  constexpr int32_t LIMIT_MS = 300;
  set_send_time_limit(LIMIT_MS);
  auto frozen = connect_remote(16 << 10);
  ASSERT_GE(frozen->id, 0);
  std::shared_ptr<client> record = get_client(frozen->id);
  ASSERT_NE(record, nullptr);
  const size_t fill =
      4 * fix_buffers(record->notification_channel->client_fd, frozen->notification, 16 << 10);
  json_encoder e;
  add_string(&e, "fill", std::string(fill, 'w').c_str());
  watched_id = frozen->id;
  watched_leaves = 0;
  test::Capture err;
  const clock::time_point sent = clock::now();
  EXPECT_EQ(notify_client(record.get(), "POST", "w", &e), 1);
  EXPECT_LE(clock::now() - sent, milliseconds(SANITIZED ? 1000 : 50));
  record.reset();
  ASSERT_TRUE(test::eventually([] { return watched_leaves > 0; }, LIMIT_MS + 3000));
  const clock::time_point left{clock::duration(watched_left_at.load())};
  EXPECT_GE(left - sent, milliseconds(LIMIT_MS));
  EXPECT_LE(left - sent, milliseconds(LIMIT_MS + (SANITIZED ? 3000 : 1000)));
  EXPECT_EQ(watched_leaves, 1);
  EXPECT_EQ(err.text(), TIMED_OUT_LINE + core_line(276, "Impossible de notifier le client"));
  watched_id = -1;
}

// What waits for a peer that reads late goes out once it reads: every
// message whole and in order, replies and notifications alike.
TEST_F(Sends, QueuedMessagesGoOutInOrderWhenThePeerReads) {
  constexpr int MESSAGES = 40;
  constexpr size_t FILL = 20 << 10;
  for (const bool reply : {false, true}) {
    SCOPED_TRACE(reply ? "replies" : "notifications");
    auto late = connect_remote(16 << 10);
    ASSERT_GE(late->id, 0);
    std::shared_ptr<client> record = get_client(late->id);
    ASSERT_NE(record, nullptr);
    for (int n = 0; n < MESSAGES; ++n) {
      json_encoder e;
      char number[16];
      std::snprintf(number, sizeof number, "%06d", n);
      add_string(&e, "n", number);
      add_string(&e, "fill", std::string(FILL, 'f').c_str());
      ASSERT_EQ(reply ? send_client(late->id, &e) : notify_client(record.get(), "POST", "o", &e),
                1);
    }
    std::string expected;
    for (int n = 0; n < MESSAGES; ++n)
      expected += (reply ? "" : "POST o\n") + numbered(n, FILL) + "\n";
    const std::string got =
        test::read_count(reply ? late->request : late->notification, expected.size());
    EXPECT_TRUE(got == expected) << got.size() << " of " << expected.size() << " bytes";
    EXPECT_NE(get_client(late->id), nullptr);
  }
}

}  // namespace
}  // namespace qm
