// A server program's wait for its stop request: nothing is waited for before
// the catch, a request that came before the wait counts, each is taken once,
// and the wait's time limit holds. The catch must come before any thread
// starts: this suite's one test makes it first.

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "server/stop_request.hpp"
#include "tests/platform.hpp"

namespace {

using std::chrono::milliseconds;
using std::chrono::steady_clock;

TEST(StopRequest, EachRequestIsTakenOnceWithinTheWaitsLimit) {
  EXPECT_EQ(qm::wait_stop_request(0), -1);  // not caught: a signal would end the process
  ASSERT_EQ(qm::catch_stop_requests(), 1);
  if (!qm::test::send_stop_request(true)) GTEST_SKIP() << "no stop request for this process alone";

  // Ctrl-C and the termination alike, each sent before the wait, with or
  // without a time limit.
  const struct {
    bool interrupt;
    int32_t timeout_ms;
  } requests[] = {{true, 5000}, {false, 5000}, {false, -1}};
  EXPECT_EQ(qm::wait_stop_request(5000), 1);  // the one sent above
  for (const auto& r : requests) {
    SCOPED_TRACE(r.interrupt ? "SIGINT" : "SIGTERM");
    ASSERT_TRUE(qm::test::send_stop_request(r.interrupt));
    EXPECT_EQ(qm::wait_stop_request(r.timeout_ms), 1);
    EXPECT_EQ(qm::wait_stop_request(0), 0);  // taken
  }

  const auto start = steady_clock::now();
  EXPECT_EQ(qm::wait_stop_request(100), 0);
  EXPECT_GE(steady_clock::now() - start, milliseconds(100));

  // One sent while the wait runs, from a thread started after the catch.
  std::thread sender([] {
    std::this_thread::sleep_for(milliseconds(50));
    qm::test::send_stop_request(false);
  });
  EXPECT_EQ(qm::wait_stop_request(5000), 1);
  sender.join();
}

}  // namespace
