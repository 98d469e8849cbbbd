#pragma once
// The seam gives errno values on every platform; where EAGAIN and
// EWOULDBLOCK differ (MinGW), either may mean a call that would have waited.

#include <cerrno>

namespace qm::os {

inline bool would_block(int error) {
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wlogical-op"
#endif
  // g++ calls this test redundant where EWOULDBLOCK equals EAGAIN.
  return error == EAGAIN || error == EWOULDBLOCK;
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif
}

}  // namespace qm::os
