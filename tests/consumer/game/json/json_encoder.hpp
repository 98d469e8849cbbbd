#pragma once
// The game's own header of this name: the library's headers must never pick it up.
namespace game {
constexpr const char* encoder_name = "game encoder";
}
