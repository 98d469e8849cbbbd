#pragma once
// Replies and notifications on a core: what the free functions do on the
// default one, and the object API on its own.

#include <cstdint>
#include <string_view>

#include "json/json_encoder.hpp"
#include "server/core.hpp"
#include "server/session.hpp"

namespace qm {

// The object text and a newline on s's request connection (line 254 when it
// fails; send_client writes 244 for no client under the id), and
// "method resource\n" with the object line on notification connections
// (line 276). 1 when written or queued, 0 otherwise; notify_all gives 1 when
// every send was.
int32_t reply_to(core& k, session& s, const json_encoder& body);
int32_t send_client(core& k, int32_t id, const json_encoder& body);
int32_t notify_session(core& k, session& s, std::string_view method, std::string_view resource,
                       const json_encoder& body);
int32_t notify_all(core& k, std::string_view method, std::string_view resource,
                   const json_encoder& body);

// While a handler runs: the session it serves, so that its reply to its own
// client's id skips the lookup among every client's (and that lookup's lock,
// shared by every serving thread).
class handler_scope {
 public:
  handler_scope(core& k, session& s);
  ~handler_scope();
  handler_scope(const handler_scope&) = delete;
  handler_scope& operator=(const handler_scope&) = delete;
  handler_scope(handler_scope&&) = delete;
  handler_scope& operator=(handler_scope&&) = delete;

 private:
  core* outer_core_;
  session* outer_session_;
};

}  // namespace qm
