#pragma once
// What a client's thread runs: the join event, its requests one after the
// other, its removal and the leave event.

#include <memory>

#include "server/core.hpp"
#include "server/session.hpp"

namespace qm {

// Reads and dispatches s's requests until three failures in a row, or until
// another thread removes s; then s is removed and the leave event runs. Out
// of memory, the client is dropped; the others go on.
void serve_session(core& k, const std::shared_ptr<session>& s);

}  // namespace qm
