#pragma once
// Threads as the library's entries know them (void* (*)(void*), joined or
// detached), behind one interface: thread_posix.cpp and thread_windows.cpp
// implement it.

#include <cstdint>

namespace qm::os {

using thread_entry = void* (*)(void*);
// Opaque: a pthread_t on POSIX, a thread handle on Windows.
using thread_handle = uintptr_t;

// Starts entry(arg): 0, or the error number.
int thread_start(thread_entry entry, void* arg, thread_handle* thread);
// Waits for the thread's end and releases it: 0, or the error number.
int thread_join(thread_handle thread);
// The calling thread, as thread_start gave it to its starter (on Windows,
// only threads thread_start started have one: 0 for others).
thread_handle thread_self();
// Nobody will join the calling thread: it releases itself at its end.
int thread_detach_self();

}  // namespace qm::os
