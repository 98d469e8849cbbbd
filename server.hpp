#pragma once
// The server as an object, as <quillmarigold/server.hpp>; the umbrella
// quillmarigold.hpp includes it too.

#include "server/server.hpp"
