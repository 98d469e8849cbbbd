#pragma once
// What the server and its clients must agree on: the discovery phrases, the
// default ports and the longest request. Internal: the client library and
// the server read these, and the Python client's copies are checked against
// them by a test.

#include <cstddef>
#include <cstdint>

namespace qm::protocol {

// The server takes a datagram that is any initial piece of the phrase,
// its terminating zero included (34 bytes in all).
inline constexpr char DISCOVERY_PHRASE[] = "looking for quillmarigold servers";
inline constexpr char DISCOVERY_ANSWER[] = "i'm a quillmarigold server";

inline constexpr int32_t DISCOVERY_PORT = 18624;
// Notifications on the port above.
inline constexpr int32_t REQUEST_PORT = 18642;
inline constexpr char DEFAULT_HOST[] = "127.0.0.1";

// The longest request the server takes; it fails a longer one.
inline constexpr size_t MAX_REQUEST = size_t{64} * 1024;

}  // namespace qm::protocol
