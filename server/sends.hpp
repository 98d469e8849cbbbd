#pragma once
// The way out: every reply and notification is written here, one writer at a
// time per connection, within the send time limit.

#include "server/core.hpp"
#include "server/session.hpp"

namespace qm {

// How a send ended.
enum class send_outcome {
  sent,
  removed,    // s had been removed: nothing written
  timed_out,  // the time limit passed (endpoint line 78): s has been removed,
              // since part of the text may have gone and nothing may follow it
  failed,     // the connection failed (endpoint line 78): it is dead from now on
  dead,       // an earlier send there failed: nothing written, no line
};

// Sends text whole on s's channel c, within k's send time limit (the wait
// for the other writers counts).
send_outcome send_text(core& k, session& s, channel c, const char* text);

}  // namespace qm
