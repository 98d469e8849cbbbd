#pragma once
// Finding servers: the discovery phrase to named hosts or to the broadcast
// address of every IPv4 interface, and the addresses that answer in time.

#include <netinet/in.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "address.hpp"

namespace qm::remote {

constexpr const char* DISCOVERY_PHRASE = "looking for quillmarigold servers";
constexpr const char* DISCOVERY_ANSWER = "i'm a quillmarigold server";

// Asks hosts (dotted or names), or with none every broadcast address, on
// port, and collects answers for timeout_ms. Gives each answering address
// once, in order of first answer (a machine answering from several addresses
// is listed under each); with hosts, only answers from their addresses count.
// None when a host has no address or no socket can be made. Blocks for the
// whole timeout.
std::optional<std::vector<std::string>> discover(const std::vector<std::string>& hosts,
                                                 int32_t timeout_ms, int32_t port = DISCOVERY_PORT);

// The broadcast address of every IPv4 interface that is up and has one.
std::vector<in_addr> broadcast_addresses();

}  // namespace qm::remote
