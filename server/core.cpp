/*
 * Sets up and tears down a core's wake descriptors and handler tables, and makes the default
 * instance on first use.
 */
#include "server/core.hpp"

#include "os/socket.hpp"

#include "server/event_loop.hpp"

namespace qm {

core::core() {
  threads.ended_signal = os::wake_open();
  writer.wake_fd = os::wake_open();
}

core::~core() {
  arraylist_clean(&get);
  arraylist_clean(&post);
  if (threads.ended_signal >= 0) os::wake_close(threads.ended_signal);
  if (writer.wake_fd >= 0) os::wake_close(writer.wake_fd);
}

void set_io_threads(int32_t n) {
  default_core().settings.io_threads = n > 0 ? n : 0;
}

core& default_core() {
  static core* const instance = new core;
  return *instance;
}

// The call makes the instance if need be, so the reference binds to a live table.
arraylist& get = default_core().get;
arraylist& post = default_core().post;

}  // namespace qm
