#pragma once
// What the client side needs to know of the server's addresses: the
// demonstration's ports and host, and IPv4 name resolution.

#include <netinet/in.h>

#include <cstdint>
#include <optional>
#include <string>

namespace qm::remote {

// Constant expressions for games; the library checks them against the
// server's own values when it is built.
constexpr int32_t DISCOVERY_PORT = 18624;
// Notifications on the port above.
constexpr int32_t REQUEST_PORT = 18642;
constexpr const char* DEFAULT_HOST = "127.0.0.1";

// The IPv4 address of host, dotted or a name; none when it has none.
std::optional<in_addr> resolve_ipv4(const std::string& host);
// Dotted text of an address.
std::string address_text(in_addr address);

}  // namespace qm::remote
