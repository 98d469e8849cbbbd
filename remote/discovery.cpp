/*
 * Finds servers over UDP by sending one phrase to each target and listening on the same socket
 * until a deadline. The targets are the resolved hosts or, when none are named, the broadcast
 * addresses read from the interface list. Answers are matched by exact content and told apart by
 * sender address alone, ports ignored. The socket and lists live within one call, so calls share
 * no state.
 */
#include "remote/discovery.hpp"

#include <ifaddrs.h>
#include <net/if.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>

#include <string_view>

#include "util/protocol.hpp"

namespace qm::remote {

// Comparing as string_view compares the characters, not the pointers, so the build stops if the
// header's copies drift from the protocol's.
static_assert(std::string_view(DISCOVERY_PHRASE) == protocol::DISCOVERY_PHRASE);
static_assert(std::string_view(DISCOVERY_ANSWER) == protocol::DISCOVERY_ANSWER);

namespace {

using clock_type = std::chrono::steady_clock;

// Rounds down and never goes below 0, since a negative timeout would make poll wait forever. With
// 0.9 ms left it gives 0, and poll still reports a datagram already queued.
int remaining_ms(clock_type::time_point deadline) {
  const auto left =
      std::chrono::duration_cast<std::chrono::milliseconds>(deadline - clock_type::now()).count();
  return left > 0 ? static_cast<int>(left) : 0;
}

// A failed send (an interface going down, a host out of reach) only means
// no answer from there.
void ask(int fd, in_addr to, int32_t port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr = to;
  sendto(fd, DISCOVERY_PHRASE, std::strlen(DISCOVERY_PHRASE), 0,
         reinterpret_cast<const sockaddr*>(&a), sizeof a);
}

}  // namespace

std::vector<in_addr> broadcast_addresses() {
  std::vector<in_addr> found;
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return found;
  for (const ifaddrs* i = list; i != nullptr; i = i->ifa_next) {
    if (i->ifa_addr == nullptr || i->ifa_addr->sa_family != AF_INET) continue;
    if ((i->ifa_flags & IFF_UP) == 0 || (i->ifa_flags & IFF_BROADCAST) == 0) continue;
    if (i->ifa_broadaddr == nullptr) continue;
    const in_addr b = reinterpret_cast<const sockaddr_in*>(i->ifa_broadaddr)->sin_addr;
    // Two interfaces on one network share a broadcast address, which is then asked once.
    if (std::none_of(found.begin(), found.end(), [&](in_addr f) { return f.s_addr == b.s_addr; }))
      found.push_back(b);
  }
  freeifaddrs(list);
  return found;
}

std::optional<std::vector<std::string>> discover(const std::vector<std::string>& hosts,
                                                 int32_t timeout_ms, int32_t port) {
  std::vector<in_addr> targets;
  for (const std::string& host : hosts) {
    const std::optional<in_addr> a = resolve_ipv4(host);
    // One unresolved host fails the whole call, before a socket exists or anything is sent.
    if (!a) return std::nullopt;
    targets.push_back(*a);
  }
  if (hosts.empty()) targets = broadcast_addresses();

  const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, IPPROTO_UDP);
  if (fd < 0) return std::nullopt;
  const int on = 1;
  // Without this option the system refuses a send to a broadcast address.
  if (hosts.empty()) setsockopt(fd, SOL_SOCKET, SO_BROADCAST, &on, sizeof on);
  // Fixed once, so that each answer shortens the next wait instead of restarting it.
  const auto deadline = clock_type::now() + std::chrono::milliseconds(std::max(timeout_ms, 0));
  for (in_addr to : targets)
    ask(fd, to, port);

  std::vector<in_addr> answered;
  const size_t answer_length = std::strlen(DISCOVERY_ANSWER);
  for (;;) {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, remaining_ms(deadline)) != 1) break;
    char buffer[64];
    sockaddr_in from{};
    socklen_t from_length = sizeof from;
    // The buffer exceeds the 26-byte answer, so a longer datagram shows a different length and is
    // rejected.
    const ssize_t n =
        recvfrom(fd, buffer, sizeof buffer, 0, reinterpret_cast<sockaddr*>(&from), &from_length);
    // An ICMP refusal from a host with no server reads as an error here.
    if (n != static_cast<ssize_t>(answer_length) ||
        std::memcmp(buffer, DISCOVERY_ANSWER, answer_length) != 0)
      continue;
    // Anyone on the network can answer: asked by name, only those asked
    // count (a server answers from the address it was asked at).
    const auto is_from = [&](in_addr a) { return a.s_addr == from.sin_addr.s_addr; };
    if (!hosts.empty() && std::none_of(targets.begin(), targets.end(), is_from)) continue;
    if (std::none_of(answered.begin(), answered.end(), is_from)) answered.push_back(from.sin_addr);
  }
  close(fd);

  std::vector<std::string> texts;
  texts.reserve(answered.size());
  for (in_addr a : answered)
    texts.push_back(address_text(a));
  return texts;
}

}  // namespace qm::remote
