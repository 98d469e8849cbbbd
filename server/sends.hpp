#pragma once
// The way out: every reply and notification is written here, one writer at a
// time per connection, within the send time limit.

#include <cstdint>
#include <string_view>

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

// What the free functions do, on k: the object text and a newline on s's
// request connection (lines 254, or 244 for no client under the id), and
// "method resource\n" with the object line on notification connections (line
// 276). 1 when sent, 0 otherwise; notify_all gives 1 when every send did.
int32_t reply_to(core& k, session& s, const json_encoder& body);
int32_t send_client(core& k, int32_t id, const json_encoder& body);
int32_t notify_session(core& k, session& s, std::string_view method, std::string_view resource,
                       const json_encoder& body);
int32_t notify_all(core& k, std::string_view method, std::string_view resource,
                   const json_encoder& body);

}  // namespace qm
