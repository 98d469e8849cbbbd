/*
 * Turns a host into an IPv4 address and an address into dotted text, and checks at build time that
 * the public constants equal the server's.
 */
#include "remote/address.hpp"

#include <arpa/inet.h>
#include <netdb.h>
#include <sys/socket.h>

#include <string_view>

#include "util/protocol.hpp"

namespace qm::remote {

static_assert(DISCOVERY_PORT == protocol::DISCOVERY_PORT);
static_assert(REQUEST_PORT == protocol::REQUEST_PORT);
static_assert(std::string_view(DEFAULT_HOST) == protocol::DEFAULT_HOST);

std::optional<in_addr> resolve_ipv4(const std::string& host) {
  in_addr address{};
  // Dotted text ends here, without the wait a name lookup can bring.
  if (inet_pton(AF_INET, host.c_str(), &address) == 1) return address;
  addrinfo hints{};
  hints.ai_family = AF_INET;
  addrinfo* found = nullptr;
  if (getaddrinfo(host.c_str(), nullptr, &hints, &found) != 0 || found == nullptr)
    return std::nullopt;
  // The first address found is taken, copied out before the list is freed.
  address = reinterpret_cast<const sockaddr_in*>(found->ai_addr)->sin_addr;
  freeaddrinfo(found);
  return address;
}

std::string address_text(in_addr address) {
  char text[INET_ADDRSTRLEN] = {};
  inet_ntop(AF_INET, &address, text, sizeof text);
  return text;
}

}  // namespace qm::remote
