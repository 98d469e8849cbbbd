#pragma once
// What the client side needs to know of the server's addresses: the
// demonstration's ports and host, and IPv4 name resolution.

#include <netinet/in.h>

#include <cstdint>
#include <optional>
#include <string>

namespace qm::remote {

extern const int32_t DISCOVERY_PORT;
// Notifications on the port above.
extern const int32_t REQUEST_PORT;
extern const char* const DEFAULT_HOST;

// The IPv4 address of host, dotted or a name; none when it has none.
std::optional<in_addr> resolve_ipv4(const std::string& host);
// Dotted text of an address.
std::string address_text(in_addr address);

}  // namespace qm::remote
