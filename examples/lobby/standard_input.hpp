#pragma once
// Standard input read in pieces, with a time limit on the wait for them, so
// that the chat client notices a lobby that has gone while nobody types. One
// file per platform: standard_input_posix.cpp, standard_input_windows.cpp.

#include <cstddef>
#include <cstdint>

namespace standard_input {

// Bytes to read, or the input's end, within timeout_ms (-1: no limit): 1;
// 0 past it (or when a signal interrupts the wait); -1 when the input cannot
// be waited for.
int wait(int32_t timeout_ms);
// What is there, at most size bytes: how many, 0 at the input's end, -1 on
// failure.
int64_t read(char* piece, size_t size);

}  // namespace standard_input
