#pragma once
// Everything a game needs to write a server or a client: discovery, connections, handlers,
// replies and notifications, the JSON dialect, and the process log.

#include "quillmarigold/version.hpp"  // generated: reached through the include path

#include "json/json_encoder.hpp"
#include "json/json_parser.hpp"
#include "log/error.hpp"
#include "remote/connection.hpp"
#include "remote/discovery.hpp"
#include "remote/terminal_text.hpp"
#include "server/client.hpp"
#include "server/quillmarigold_server.hpp"
#include "server/server.hpp"
#include "server/stop_request.hpp"
#include "util/arraylist.hpp"
