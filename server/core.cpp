#include "server/core.hpp"

#include <sys/eventfd.h>
#include <unistd.h>

namespace qm {

core::core() {
  threads.ended_signal = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  writer.wake_fd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
}

core::~core() {
  arraylist_clean(&get);
  arraylist_clean(&post);
  if (threads.ended_signal >= 0) close(threads.ended_signal);
  if (writer.wake_fd >= 0) close(writer.wake_fd);
}

core& default_core() {
  static core* const instance = new core;
  return *instance;
}

arraylist& get = default_core().get;
arraylist& post = default_core().post;

}  // namespace qm
