#pragma once
// A server's text made safe to show on a terminal, where its control bytes
// would otherwise move the cursor, retitle the window or answer back.

#include <string>

namespace qm::remote {

// text with every byte of a control character (0x00-0x1F, 0x7F, and the
// UTF-8 forms of U+0080-U+009F) and every byte outside valid UTF-8 written
// as \xHH; the rest, backslashes included, as it is.
std::string terminal_text(const std::string& text);

}  // namespace qm::remote
