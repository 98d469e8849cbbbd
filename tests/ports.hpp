#pragma once
// Every port the tests bind, in one table. CTest runs the tests of every
// binary side by side, each in a process of its own, so no two may share a
// port: each suite has a range of its own, from which test_port gives its
// tests base + 2 * their place in the suite. A new suite takes a free range
// here; the static_assert below refuses two that overlap. Tests that can bind
// port 0 do so and need no entry. cmake/tests.cmake reads CONSUMERS from here.

#include <cstdint>

namespace qm::test::ports {

// The demonstration's fixed ports (18624 UDP, 18642 and 18643 TCP): only for
// the tests under CTest's RESOURCE_LOCK quillmarigold_ports.
inline constexpr uint16_t DEMONSTRATION = 18624;
inline constexpr uint16_t NET_SOCKET = 21000;
inline constexpr uint16_t SERVER_CLIENT = 22000;
inline constexpr uint16_t SERVER_REQUESTS = 22040;
inline constexpr uint16_t SERVER_DISCOVERY = 22100;
inline constexpr uint16_t SERVER_STRESS = 22190;
inline constexpr uint16_t SERVER_LOOPS = 23600;
inline constexpr uint16_t SERVER_IDLE = 23620;
inline constexpr uint16_t SERVER_DEFER = 23640;
inline constexpr uint16_t SERVER_SENDS = 24000;
inline constexpr uint16_t SERVER_LIFECYCLE = 24200;
inline constexpr uint16_t SERVE_UNTIL_SIGNAL = 24300;
inline constexpr uint16_t SERVER_FRAMING = 25000;
inline constexpr uint16_t SERVER_FAMINE = 25100;
inline constexpr uint16_t REMOTE_CLIENT = 26000;
// Where nothing listens: the tool's failures to connect.
inline constexpr uint16_t TOOL_NOTHING = 26990;
inline constexpr uint16_t SERVER_ALLOC = 27100;
// The benchmarks' load runs (bench/load_compare.sh), kept clear of the tests.
inline constexpr uint16_t LOAD_BENCH = 27624;
// The three consumer builds, 10 apart (cmake/tests.cmake).
inline constexpr uint16_t CONSUMERS = 28000;
inline constexpr uint16_t LOBBY = 28100;
// The C# client's tests against the exchange server (discovery on the port,
// requests 18 above it), written out in csharp/tests/.
inline constexpr uint16_t CSHARP_EXCHANGE = 29731;
inline constexpr uint16_t CSHARP_THREE_CLIENTS = 29831;

struct range {
  uint16_t first;
  uint16_t count;
};

inline constexpr range TABLE[] = {
    {DEMONSTRATION, 20},     {NET_SOCKET, 100},
    {SERVER_CLIENT, 40},     {SERVER_REQUESTS, 60},
    {SERVER_DISCOVERY, 40},  {SERVER_STRESS, 2},
    {SERVER_LOOPS, 20},      {SERVER_IDLE, 2},
    {SERVER_DEFER, 20},      {SERVER_SENDS, 100},
    {SERVER_LIFECYCLE, 100}, {SERVE_UNTIL_SIGNAL, 3},
    {SERVER_FRAMING, 100},   {SERVER_FAMINE, 2},
    {REMOTE_CLIENT, 100},    {TOOL_NOTHING, 2},
    {SERVER_ALLOC, 10},      {LOAD_BENCH, 20},
    {CONSUMERS, 30},         {LOBBY, 20},
    {CSHARP_EXCHANGE, 20},   {CSHARP_THREE_CLIENTS, 20},
};

constexpr bool disjoint() {
  for (const range& a : TABLE) {
    for (const range& b : TABLE) {
      if (&a != &b && a.first <= b.first && b.first < a.first + a.count) return false;
    }
  }
  return true;
}
static_assert(disjoint(), "two suites share ports: give the new one a free range");

// The suites CTest runs again with event loops (QM_BOTH_MODES in
// cmake/tests.cmake) take their ports this far below their range then
// (mode_port), so that both runs of a test may go side by side.
inline constexpr uint16_t LOOP_MODE_SHIFT = 10000;
constexpr bool clear_when_shifted() {
  for (const range& a : TABLE) {
    if (a.first < LOOP_MODE_SHIFT) continue;
    for (const range& b : TABLE) {
      const auto shifted = static_cast<uint16_t>(a.first - LOOP_MODE_SHIFT);
      if (b.first < shifted + a.count && shifted < b.first + b.count) return false;
    }
  }
  return true;
}
static_assert(clear_when_shifted(), "a shifted range meets another suite's");

}  // namespace qm::test::ports
