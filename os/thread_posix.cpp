/*
 * Runs threads on pthreads and carries a pthread_t as the bytes of a thread_handle, so that the
 * interface needs no pthread type.
 */
#include <pthread.h>

#include <cstring>

#include "os/thread.hpp"

namespace qm::os {

namespace {

static_assert(sizeof(pthread_t) <= sizeof(thread_handle));

thread_handle handle_of(pthread_t t) {
  // Zeroed first: where pthread_t is smaller than the handle, the bytes left over stay the same
  // for each conversion.
  thread_handle h = 0;
  std::memcpy(&h, &t, sizeof t);
  return h;
}

pthread_t thread_of(thread_handle h) {
  pthread_t t{};
  std::memcpy(&t, &h, sizeof t);
  return t;
}

}  // namespace

int thread_start(thread_entry entry, void* arg, thread_handle* thread) {
  pthread_t t{};
  const int err = pthread_create(&t, nullptr, entry, arg);
  if (err == 0) *thread = handle_of(t);
  return err;
}

int thread_join(thread_handle thread) {
  return pthread_join(thread_of(thread), nullptr);
}

thread_handle thread_self() {
  return handle_of(pthread_self());
}

int thread_detach_self() {
  return pthread_detach(pthread_self());
}

}  // namespace qm::os
