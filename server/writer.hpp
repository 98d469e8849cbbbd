#pragma once
// The writer thread of a core: it writes the queued bytes of every session
// as its peer reads them, and ends the queues that pass the time limit, even
// when no new send comes.

#include "server/core.hpp"

namespace qm {

// Serves the queues handed to k's writer until it is told to stop, then
// hands back those it still held. One wait
// covers every queue (a poll over their descriptors and the wake descriptor,
// until the earliest time limit): O(queues waiting) per wake.
void run_writer(core& k);

}  // namespace qm
