#pragma once
// The way out: every reply and notification goes through one session's
// outgoing queue of its channel. A send never waits on a peer: what the
// socket does not take at once is queued for the core's writer thread.

#include <chrono>
#include <cstddef>

#include "server/core.hpp"
#include "server/session.hpp"

namespace qm {

// How a send ended.
enum class send_outcome {
  sent,       // written whole
  queued,     // what the socket did not take waits for the writer thread
  removed,    // s had been removed: nothing written
  timed_out,  // the queue would pass its byte limit: s has been removed, with
              // the time-out's endpoint line (78) written, since part of the
              // text may have gone and nothing may follow it
  failed,     // the connection failed (endpoint line 78): dead from now on
  dead,       // an earlier write there failed: nothing written, no line
};

// Writes text (length bytes) on s's channel c straight to the socket when
// nothing waits there, and queues what it does not take, or all of it
// behind what waits; messages of one channel never interleave or cut.
send_outcome deliver(core& k, session& s, channel c, const char* text, size_t length);

// What the writer thread does with the queue of s's channel c: writes what
// the peer takes (when writable), and ends the queue when the connection
// failed, when s has gone, or when its oldest byte has waited past the send
// time limit (s is then removed with the time-out's lines, 78 and 254 or
// 276). True while the queue still waits for the writer.
bool serve_queue(core& k, session& s, channel c, bool writable,
                 std::chrono::steady_clock::time_point now);
// When the oldest byte of that queue reaches the send time limit
// (time_point::max() for none).
std::chrono::steady_clock::time_point queue_deadline(core& k, session& s, channel c);

}  // namespace qm
