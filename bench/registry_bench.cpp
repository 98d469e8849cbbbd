// The registry over a long life: request round trips at 64 clients, and one
// broadcast to 10 clients, on a fresh registry and after many clients came
// and went. The round trips report requests per second and process CPU per
// request, each also as a ratio to the fresh run of the same process.

#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <ctime>
#include <string>
#include <thread>
#include <vector>

#include "bench/bench_support.hpp"
#include "json/json_encoder.hpp"
#include "json/json_parser.hpp"
#include "net/server_udp.hpp"
#include "server/client.hpp"
#include "server/quillmarigold_server.hpp"

namespace {

using namespace qm;
using qm::bench::connect_to;
using qm::bench::echo;

constexpr int kPort = 24900;  // and 24901 for notifications
constexpr int kClients = 64;
constexpr int kRequestsPerClient = 3000;
constexpr int kBroadcastClients = 10;

bool started() {
  static const bool ok = [] {
    // Departing benchmark clients write their read failures; keep them out
    // of the results.
    const int null = open("/dev/null", O_WRONLY);
    if (null >= 0) {
      dup2(null, STDERR_FILENO);
      close(null);
    }
    ini_server();
    add_handler("POST", "bench/echo", echo);
    return launch_tcp_server(kPort) == 1;
  }();
  return ok;
}

struct peer {
  int request = -1;
  int notification = -1;
  ~peer() {
    if (request >= 0) close(request);
    if (notification >= 0) close(notification);
  }
};

// A fresh registry holding `departed` removed ids. They are entered and
// removed directly, over local socket pairs: what they leave in the registry
// is the same as what connected clients leave.
void reset_registry(int64_t departed) {
  clean_clientlist();
  for (int64_t i = 0; i < departed; ++i) {
    int request[2], notification[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, request) != 0) return;
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, notification) != 0) {
      close(request[0]);
      close(request[1]);
      return;
    }
    socket_server request_end{};
    socket_server notification_end{};
    request_end.kind = notification_end.kind = SERVER_TCP;
    request_end.client_fd = request[0];
    notification_end.client_fd = notification[0];
    remove_client(add_client(&request_end, &notification_end));
    close(request[1]);
    close(notification[1]);
  }
}

// Connects count clients in order and waits until the registry holds them.
bool connect_peers(std::vector<peer>& peers) {
  for (peer& p : peers) {
    p.request = connect_to(kPort);
    p.notification = connect_to(kPort + 1);
    if (p.request < 0 || p.notification < 0) return false;
  }
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (live_clients().size() < peers.size()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

bool round_trips(int fd, int count) {
  static const std::string request = "POST bench/echo\n{\"key\": \"abc\"}";
  char reply[256];
  for (int i = 0; i < count; ++i) {
    if (write(fd, request.data(), request.size()) != static_cast<ssize_t>(request.size()))
      return false;
    size_t got = 0;
    while (got == 0 || reply[got - 1] != '\n') {
      const ssize_t n = read(fd, reply + got, sizeof reply - got);
      if (n <= 0) return false;
      got += static_cast<size_t>(n);
    }
  }
  return true;
}

double process_cpu_seconds() {
  timespec t{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

// Of the fresh run (range 0 == 0), for the ratios of the later ones.
double fresh_rate = 0;
double fresh_cpu = 0;

void BM_RoundTrips64Clients(benchmark::State& state) {
  if (!started()) {
    state.SkipWithError("the server did not start");
    return;
  }
  for (auto _ : state) {
    state.PauseTiming();
    reset_registry(state.range(0));
    std::vector<peer> peers(kClients);
    if (!connect_peers(peers)) {
      state.SkipWithError("no connection");
      return;
    }
    std::atomic<bool> failed{false};
    const double cpu_before = process_cpu_seconds();
    const auto before = std::chrono::steady_clock::now();
    state.ResumeTiming();
    std::vector<std::thread> clients;
    for (const peer& p : peers)
      clients.emplace_back([&failed, fd = p.request] {
        if (!round_trips(fd, kRequestsPerClient)) failed = true;
      });
    for (auto& t : clients)
      t.join();
    state.PauseTiming();
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - before).count();
    const double requests = double(kClients) * kRequestsPerClient;
    const double rate = requests / seconds;
    const double cpu = (process_cpu_seconds() - cpu_before) / requests * 1e6;
    if (failed) state.SkipWithError("a round trip failed");
    if (state.range(0) == 0) {
      fresh_rate = rate;
      fresh_cpu = cpu;
    }
    state.counters["requests_per_s"] = rate;
    state.counters["cpu_us_per_request"] = cpu;
    if (fresh_rate > 0) {
      state.counters["rate_vs_fresh"] = rate / fresh_rate;
      state.counters["cpu_vs_fresh"] = cpu / fresh_cpu;
    }
    state.ResumeTiming();
  }
}
BENCHMARK(BM_RoundTrips64Clients)
    ->ArgName("departed")
    ->Arg(0)
    ->Arg(5000)
    ->Arg(100000)
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

// Reads and drops what a peer receives until it ends.
void drain(int fd) {
  char buffer[4096];
  while (read(fd, buffer, sizeof buffer) > 0) {
  }
}

void BM_NotifyAll10Clients(benchmark::State& state) {
  if (!started()) {
    state.SkipWithError("the server did not start");
    return;
  }
  reset_registry(state.range(0));
  std::vector<peer> peers(kBroadcastClients);
  if (!connect_peers(peers)) {
    state.SkipWithError("no connection");
    return;
  }
  std::vector<std::thread> readers;
  for (const peer& p : peers)
    readers.emplace_back(drain, p.notification);
  json_encoder message;
  add_string(&message, "etat", "ok");
  add_integer(&message, "value", 42);
  for (auto _ : state) {
    if (notify_all("POST", "bench", &message) != 1) {
      state.SkipWithError("a notification failed");
      break;
    }
  }
  // Ends the connections, and with them the readers.
  clean_clientlist();
  for (auto& t : readers)
    t.join();
}
BENCHMARK(BM_NotifyAll10Clients)->ArgName("departed")->Arg(0)->Arg(100000)->UseRealTime();

}  // namespace
