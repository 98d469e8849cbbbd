// The demonstration server: discovery, connections, one POST handler, one
// timed notification to the first client, and the end after 25 seconds.

#include <sys/resource.h>

#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <thread>

#include "json/json_encoder.hpp"
#include "json/json_parser.hpp"
#include "log/error.hpp"
#include "server/client.hpp"
#include "server/demonstration.hpp"
#include "server/quillmarigold_server.hpp"

namespace qm {

namespace {

constexpr const char* log_file = "quillmarigold_server.log";
constexpr int32_t discovery_port = 18624;
constexpr int32_t request_port = 18642;  // notifications on the port above
constexpr auto delay_before_notification = std::chrono::seconds(10);
constexpr auto delay_before_exit = std::chrono::seconds(15);
constexpr const char* start_failure = "Impossible de démarrer le serveur";

[[noreturn]] void fail_to_start() {
  if (error.state == 1) {
    error.printerr("%s", start_failure);
    error.exit_err();
  }
  // No log: standard error is still the initial one.
  std::fputs(start_failure, stderr);
  exit_err();
}

[[noreturn]] void finish() {
  // Ends the clients and joins every thread before the footer; it writes nothing.
  stop_server();
  if (error.state == 1) error.exit_ok();
  exit_ok();
}

void notify() {
  const std::shared_ptr<client> first = get_client(0);
  json_encoder message;
  ini_encoder(&message);
  add_string(&message, "etat", "ok");
  add_integer(&message, "value", 42);
  if (first) notify_client(first.get(), "POST", "test", &message);
  clean_json_encoder(&message);
}

// Each client holds two descriptors: the soft limit (often 1024) would cap the
// players far below what the hard one allows.
void raise_descriptor_limit() {
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == limit.rlim_max) return;
  limit.rlim_cur = limit.rlim_max;
  setrlimit(RLIMIT_NOFILE, &limit);
}

}  // namespace

}  // namespace qm

int main() {
  // A closed standard output or error, or a peer gone, must not end the server.
  std::signal(SIGPIPE, SIG_IGN);
  qm::raise_descriptor_limit();
  qm::error_finit(qm::log_file);
  qm::ini_server();
  qm::add_handler("POST", "aze/rty", qm::demonstration::handler);
  if (qm::launch_udp_server(qm::discovery_port) == 0) qm::fail_to_start();
  if (qm::launch_tcp_server(qm::request_port) == 0) qm::fail_to_start();
  std::this_thread::sleep_for(qm::delay_before_notification);
  qm::notify();
  std::this_thread::sleep_for(qm::delay_before_exit);
  qm::finish();
}
