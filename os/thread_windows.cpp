#include <process.h>
#include <windows.h>

#include <cerrno>
#include <new>

#include "os/per_thread.hpp"
#include "os/thread.hpp"

namespace qm::os {

namespace {

// The handle thread_start gave back, also for the thread itself: a
// thread's own GetCurrentThread is a stand-in no other thread can wait on.
thread_local thread_handle current = 0;

struct start {
  thread_entry entry;
  void* arg;
  thread_handle handle;
};

unsigned __stdcall run(void* p) {
  start* s = static_cast<start*>(p);
  const thread_entry entry = s->entry;
  void* const arg = s->arg;
  current = s->handle;
  delete s;
  entry(arg);
  return 0;
}

// A per-thread value and what destroys it: what a fiber-local slot holds.
struct cell {
  per_thread_slot::end_call end;
  void* value;
};

void WINAPI end_cell(void* p) {
  auto* c = static_cast<cell*>(p);
  c->end(c->value);
  delete c;
}

}  // namespace

namespace per_thread_slot {

int make() {
  const DWORD slot = FlsAlloc(end_cell);
  return slot == FLS_OUT_OF_INDEXES ? -1 : static_cast<int>(slot);
}

void* get(int slot) {
  const auto* c = static_cast<const cell*>(FlsGetValue(static_cast<DWORD>(slot)));
  return c == nullptr ? nullptr : c->value;
}

bool set(int slot, void* value, end_call end) {
  // Only for a thread without one yet: an old cell would not be ended.
  auto* c = new (std::nothrow) cell{end, value};
  if (c == nullptr) return false;
  if (FlsSetValue(static_cast<DWORD>(slot), c) == 0) {
    delete c;
    return false;
  }
  return true;
}

}  // namespace per_thread_slot

int thread_start(thread_entry entry, void* arg, thread_handle* thread) {
  auto* s = new (std::nothrow) start{entry, arg, 0};
  if (s == nullptr) return ENOMEM;
  // Suspended until the handle is filed, so that the thread knows its own.
  const uintptr_t h = _beginthreadex(nullptr, 0, run, s, CREATE_SUSPENDED, nullptr);
  if (h == 0) {
    delete s;
    return EAGAIN;
  }
  s->handle = h;
  *thread = h;
  ResumeThread(reinterpret_cast<HANDLE>(h));
  return 0;
}

int thread_join(thread_handle thread) {
  const HANDLE h = reinterpret_cast<HANDLE>(thread);
  if (WaitForSingleObject(h, INFINITE) != WAIT_OBJECT_0) return EINVAL;
  CloseHandle(h);
  return 0;
}

thread_handle thread_self() {
  return current;
}

// A thread started otherwise belongs to its starter, who closes its handle.
int thread_detach_self() {
  if (current != 0) CloseHandle(reinterpret_cast<HANDLE>(current));
  current = 0;
  return 0;
}

}  // namespace qm::os
