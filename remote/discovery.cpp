#include "remote/discovery.hpp"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <string_view>

#include "os/socket.hpp"
#include "util/protocol.hpp"

namespace qm::remote {

static_assert(std::string_view(DISCOVERY_PHRASE) == protocol::DISCOVERY_PHRASE);
static_assert(std::string_view(DISCOVERY_ANSWER) == protocol::DISCOVERY_ANSWER);

namespace {

using clock_type = std::chrono::steady_clock;

int remaining_ms(clock_type::time_point deadline) {
  const auto left =
      std::chrono::duration_cast<std::chrono::milliseconds>(deadline - clock_type::now()).count();
  return left > 0 ? static_cast<int>(left) : 0;
}

// A failed send (an interface going down, a host out of reach) only means
// no answer from there.
void ask(int fd, ipv4_address to, int32_t port) {
  os::socket_send_to(fd, DISCOVERY_PHRASE, std::strlen(DISCOVERY_PHRASE),
                     os::ipv4{to.value, static_cast<uint16_t>(port)});
}

// More interfaces than a machine has.
constexpr size_t MAX_INTERFACES = 64;

}  // namespace

std::vector<ipv4_address> broadcast_addresses() {
  uint32_t found[MAX_INTERFACES];
  const size_t count = os::broadcast_addresses(found, MAX_INTERFACES);
  std::vector<ipv4_address> addresses;
  for (size_t i = 0; i < count; ++i)
    addresses.push_back(ipv4_address{found[i]});
  return addresses;
}

std::optional<std::vector<std::string>> discover(const std::vector<std::string>& hosts,
                                                 int32_t timeout_ms, int32_t port) {
  std::vector<ipv4_address> targets;
  for (const std::string& host : hosts) {
    const std::optional<ipv4_address> a = resolve_ipv4(host);
    if (!a) return std::nullopt;
    targets.push_back(*a);
  }
  if (hosts.empty()) targets = broadcast_addresses();

  const int fd = os::socket_open(os::socket_type::datagram);
  if (fd < 0) return std::nullopt;
  if (hosts.empty()) os::socket_allow_broadcast(fd);
  const auto deadline = clock_type::now() + std::chrono::milliseconds(std::max(timeout_ms, 0));
  for (ipv4_address to : targets)
    ask(fd, to, port);

  std::vector<ipv4_address> answered;
  const size_t answer_length = std::strlen(DISCOVERY_ANSWER);
  for (;;) {
    os::wait_entry p{fd, os::WAIT_IN, 0};
    if (os::wait_sockets(&p, 1, remaining_ms(deadline)) != 1) break;
    char buffer[64];
    os::ipv4 from;
    const int64_t n = os::socket_receive_from(fd, buffer, sizeof buffer, &from);
    // An ICMP refusal from a host with no server reads as an error here.
    if (n != static_cast<int64_t>(answer_length) ||
        std::memcmp(buffer, DISCOVERY_ANSWER, answer_length) != 0)
      continue;
    // Anyone on the network can answer: asked by name, only those asked
    // count (a server answers from the address it was asked at).
    const ipv4_address sender{from.address};
    if (!hosts.empty() && std::find(targets.begin(), targets.end(), sender) == targets.end())
      continue;
    if (std::find(answered.begin(), answered.end(), sender) == answered.end())
      answered.push_back(sender);
  }
  os::socket_close(fd);

  std::vector<std::string> texts;
  texts.reserve(answered.size());
  for (ipv4_address a : answered)
    texts.push_back(address_text(a));
  return texts;
}

}  // namespace qm::remote
