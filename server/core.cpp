#include "server/core.hpp"

#include "os/socket.hpp"

namespace qm {

core::core() {
  threads.ended_signal = os::wake_open();
}

core::~core() {
  arraylist_clean(&get);
  arraylist_clean(&post);
  if (threads.ended_signal >= 0) os::wake_close(threads.ended_signal);
}

core& default_core() {
  static core* const instance = new core;
  return *instance;
}

arraylist& get = default_core().get;
arraylist& post = default_core().post;

}  // namespace qm
