#pragma once
// Included by the tests CTest runs in both modes: sets the mode of the run
// (see io_threads_of_run) before any test starts a server.

#include "server/quillmarigold_server.hpp"
#include "tests/server_support.hpp"

namespace qm::test {

inline const bool mode_set = [] {
  set_io_threads(io_threads_of_run());
  return true;
}();

}  // namespace qm::test
