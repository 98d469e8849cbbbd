#include "remote/address.hpp"

#include <string_view>

#include "os/socket.hpp"
#include "util/protocol.hpp"

namespace qm::remote {

static_assert(DISCOVERY_PORT == protocol::DISCOVERY_PORT);
static_assert(REQUEST_PORT == protocol::REQUEST_PORT);
static_assert(std::string_view(DEFAULT_HOST) == protocol::DEFAULT_HOST);

std::optional<ipv4_address> resolve_ipv4(const std::string& host) {
  ipv4_address address;
  if (os::resolve_ipv4(host.c_str(), &address.value) != 1) return std::nullopt;
  return address;
}

std::string address_text(ipv4_address address) {
  char text[16];
  os::address_text(address.value, text);
  return text;
}

}  // namespace qm::remote
