#pragma once
// A value of type T per thread, made by the thread's first get() and
// destroyed when the thread ends: what a C++ thread_local object with a
// destructor gives, without one on Windows. There, with MinGW's emulated
// thread-local storage, a thread's storage is freed before the destructors
// of its thread_local objects run, so a destructor that touches its object
// corrupts the heap; the value lives on the heap instead, and the thread's
// end destroys it through a fiber-local slot (thread_windows.cpp). T's
// destructor must not use thread_local variables either.

#include <new>

namespace qm::os {

#ifdef _WIN32
namespace per_thread_slot {
using end_call = void (*)(void*);
// A fiber-local slot; -1 when none is left.
int make();
// The calling thread's value in slot, or none.
void* get(int slot);
// Gives the calling thread, which has none yet, value in slot: end(value)
// runs at the thread's end. False when it could not be kept.
bool set(int slot, void* value, end_call end);
}  // namespace per_thread_slot
#endif

template <class T>
class per_thread {
 public:
  // The calling thread's T; none once the thread's destructors have run (a
  // static destructor or an atexit handler may still call), or when memory
  // runs out.
  static T* get() {
#ifdef _WIN32
    static const int slot = per_thread_slot::make();
    if (slot < 0) return nullptr;
    if (void* value = per_thread_slot::get(slot)) return static_cast<T*>(value);
    T* made = new (std::nothrow) T();
    if (made != nullptr &&
        !per_thread_slot::set(slot, made, [](void* value) { delete static_cast<T*>(value); })) {
      delete made;
      made = nullptr;
    }
    return made;
#else
    if (gone) return nullptr;
    thread_local holder value;
    return &value.value;
#endif
  }

 private:
#ifndef _WIN32
  struct holder {
    T value;
    holder() = default;
    holder(const holder&) = delete;
    holder& operator=(const holder&) = delete;
    holder(holder&&) = delete;
    holder& operator=(holder&&) = delete;
    ~holder() { gone = true; }
  };
  static thread_local bool gone;
#endif
};

#ifndef _WIN32
template <class T>
thread_local bool per_thread<T>::gone = false;
#endif

}  // namespace qm::os
