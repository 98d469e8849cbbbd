#pragma once
// The launches of a core's services: discovery and the acceptor.

#include <cstdint>

#include "server/core.hpp"

namespace qm {

// 1 once k's discovery thread runs on port (0: one the system picks), its
// port kept in k's settings; 0 on failure, with the lines of
// launch_udp_server.
int32_t launch_discovery(core& k, int32_t port);
// 1 once k's acceptor runs on port and port + 1 (0: a free pair), the request
// port kept in k's settings; 0 on failure, with the lines of
// launch_tcp_server.
int32_t launch_acceptor(core& k, int32_t port);

}  // namespace qm
