#pragma once
// The connection acceptor: it accepts on the request and notification ports
// and pairs the two connections of each client.

#include "server/core.hpp"

namespace qm {

// Accepts and pairs on pair's listeners for k until pair's wake descriptor is
// written, starting a thread per client. Each new connection pairs with the
// oldest waiting connection of the other kind from the same address; a
// connection waits at most 10 s for its other half. A pair from an address
// that holds its cap of clients is closed (line 102). Out of descriptors, it
// refuses the excess connection with a spare one kept for that (line 103).
// Out of memory in one wait, it drops what that wait held and goes on after a
// pause.
void run_acceptor(core& k, server_pair* pair);

}  // namespace qm
