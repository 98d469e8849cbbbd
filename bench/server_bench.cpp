// Round trip of one request over loopback: the client's write, the server's
// read, parse, handler lookup and call, the encoded reply, the client's read.

#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <string>

#include "bench/bench_support.hpp"
#include "json/json_encoder.hpp"
#include "json/json_parser.hpp"
#include "server/quillmarigold_server.hpp"

namespace {

using namespace qm;

constexpr int kPort = 23000;  // and 23001 for notifications

using qm::bench::connect_to;
using qm::bench::echo;

bool started() {
  static const bool ok = [] {
    ini_server();
    add_handler("POST", "bench/echo", echo);
    add_handler("GET", "bench/echo", echo);
    return launch_tcp_server(kPort) == 1;
  }();
  return ok;
}

void round_trips(benchmark::State& state, const std::string& request) {
  if (!started()) {
    state.SkipWithError("the server did not start");
    return;
  }
  const int requests = connect_to(kPort);
  const int notifications = connect_to(kPort + 1);
  if (requests < 0 || notifications < 0) {
    state.SkipWithError("no connection");
    return;
  }
  char reply[256];
  for (auto _ : state) {
    if (write(requests, request.data(), request.size()) != static_cast<ssize_t>(request.size())) {
      state.SkipWithError("write failed");
      break;
    }
    // Replies end with a newline; wait for it before the next request, since
    // one read of the server is one request.
    size_t got = 0;
    while (got == 0 || reply[got - 1] != '\n') {
      const ssize_t n = read(requests, reply + got, sizeof reply - got);
      if (n <= 0) {
        state.SkipWithError("no reply");
        break;
      }
      got += static_cast<size_t>(n);
    }
  }
  close(requests);
  close(notifications);
}

void BM_GetRoundTrip(benchmark::State& state) {
  round_trips(state, "GET bench/echo\n");
}
BENCHMARK(BM_GetRoundTrip)->UseRealTime();

void BM_PostRoundTrip(benchmark::State& state) {
  round_trips(state,
              "POST bench/echo\n{\"key\": \"abc\", \"x\": 1.5, \"flag\": true, \"list\": [1, 2]}");
}
BENCHMARK(BM_PostRoundTrip)->UseRealTime();

}  // namespace
