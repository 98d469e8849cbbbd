#include "server/lifecycle.hpp"

#include <chrono>
#include <new>

#include "net/server_udp.hpp"
#include "os/socket.hpp"
#include "os/thread.hpp"
#include "server/client_loop.hpp"
#include "server/event_loop.hpp"
#include "server/messages.hpp"
#include "server/writer.hpp"

namespace qm {

namespace {

thread_local bool library_thread = false;

// What a client thread is started with: its core, and a handle of its
// session, so the thread serves the very client it was started for,
// whatever happens to its id meanwhile.
struct client_start {
  core* owner;
  std::shared_ptr<session> s;
};

// Called last by every client thread start_client started: files it for an
// acceptor (at once) or the stop (at the latest) to join, so ended threads
// never pile up.
void end_client_thread(core& k) {
  core_threads& t = k.threads;
  {
    std::lock_guard hold(t.lock);
    t.ended_threads.push_back(os::thread_self());
    --t.client_threads;
  }
  t.client_thread_ended.notify_all();
  if (t.ended_signal >= 0) os::wake_signal(t.ended_signal);
}

void* session_thread(void* arg) {
  library_thread = true;
  core* k;
  {
    std::unique_ptr<client_start> start(static_cast<client_start*>(arg));
    k = start->owner;
    serve_session(*k, start->s);
  }
  end_client_thread(*k);
  return nullptr;
}

void* writer_thread(void* arg) {
  library_thread = true;
  run_writer(*static_cast<core*>(arg));
  return nullptr;
}

// Ends the writer and joins it; the queues it still held are emptied (their
// sessions have all been removed by then).
void stop_writer(core& k) {
  core_writer& w = k.writer;
  if (!w.running) return;
  {
    std::lock_guard hold(w.lock);
    w.stopping = true;
  }
  os::wake_signal(w.wake_fd);
  os::thread_join(w.thread);
  std::vector<std::pair<std::shared_ptr<session>, channel>> handed;
  {
    std::lock_guard hold(w.lock);
    handed.swap(w.handed);
    w.stopping = false;
    w.running = false;
  }
  for (auto& [s, c] : handed) {
    outgoing& o = s->out(c);
    std::lock_guard hold(o.lock);
    o.with_writer = false;
    o.drop_all();
  }
}

}  // namespace

bool start_writer(core& k) {
  core_writer& w = k.writer;
  if (w.running) return true;
  std::lock_guard hold(w.lock);
  if (w.running) return true;
  if (w.wake_fd < 0 || os::thread_start(writer_thread, &k, &w.thread) != 0) return false;
  w.running = true;
  return true;
}

void mark_library_thread() {
  library_thread = true;
}

bool on_library_thread() {
  return library_thread;
}

bool start_service(core& k, void* (*entry)(void*), socket_server* first, socket_server* second) {
  auto s = std::unique_ptr<service>(new (std::nothrow) service{});
  if (s == nullptr) return false;
  s->owner = &k;
  s->endpoints.request_server = first;
  s->endpoints.notification_server = second;
  s->endpoints.wake_fd = os::wake_open();
  if (s->endpoints.wake_fd < 0) return false;
  core_threads& t = k.threads;
  std::lock_guard hold(t.lock);
  try {
    t.services.reserve(t.services.size() + 1);
  } catch (const std::bad_alloc&) {
    os::wake_close(s->endpoints.wake_fd);
    return false;
  }
  if (os::thread_start(entry, s.get(), &s->thread) != 0) {
    os::wake_close(s->endpoints.wake_fd);
    return false;
  }
  t.services.push_back(std::move(s));
  return true;
}

int32_t start_client(core& k, socket_server* request_listener,
                     socket_server* notification_listener) {
  const int32_t id = k.clients.add(request_listener, notification_listener);
  if (id < 0) return -1;
  std::shared_ptr<session> s = k.clients.get(id);
  if (s == nullptr) return -1;  // removed already
  bool to_loop = false;
  bool dealt = false;
  {
    // The mode of a run is its loops': set when its first client came.
    std::lock_guard hold(k.threads.lock);
    to_loop =
        loops_running(k) || (k.threads.client_threads == 0 && k.settings.io_threads.load() > 0);
    if (to_loop) dealt = deal_session(k, s);
  }
  if (to_loop) {
    if (dealt) return id;
    report(MSG_CLIENT_THREAD);
    k.clients.remove(*s);
    return -1;
  }
  auto* start = new (std::nothrow) client_start{&k, s};
  bool started = false;
  if (start != nullptr) {
    core_threads& t = k.threads;
    std::lock_guard hold(t.lock);
    try {
      t.ended_threads.reserve(t.ended_threads.size() + static_cast<size_t>(t.client_threads) + 1);
      started = os::thread_start(session_thread, start, &s->thread) == 0;
    } catch (const std::bad_alloc&) {
    }
    if (started) {
      s->has_thread = true;
      ++t.client_threads;
    }
  }
  if (!started) {
    delete start;
    report(MSG_CLIENT_THREAD);
    // Nobody would ever read its requests.
    k.clients.remove(*s);
    return -1;
  }
  return id;
}

int ended_thread_signal(core& k) {
  return k.threads.ended_signal;
}

// One at a time, so that no allocation is needed and no lock is held while
// joining (a thread in ended_threads has nothing left to do but return).
void join_ended_threads(core& k) {
  core_threads& t = k.threads;
  for (;;) {
    os::thread_handle thread;
    {
      std::lock_guard hold(t.lock);
      if (t.ended_threads.empty()) return;
      thread = t.ended_threads.back();
      t.ended_threads.pop_back();
    }
    os::thread_join(thread);
  }
}

int32_t stop(core& k) {
  if (library_thread) return -1;
  core_threads& t = k.threads;
  std::lock_guard one_stop(t.stopping);
  std::vector<std::unique_ptr<service>> services;
  bool running;
  {
    std::lock_guard hold(t.lock);
    services.swap(t.services);
    running = !services.empty() || t.client_threads > 0 || loops_running(k);
    k.settings.discovery_port = 0;
    k.settings.request_port = 0;
  }
  if (!running) return 0;
  for (const auto& s : services)
    os::wake_signal(s->endpoints.wake_fd);
  // The acceptors first, so no client enters after the registry is reset.
  for (const auto& s : services) {
    os::thread_join(s->thread);
    os::wake_close(s->endpoints.wake_fd);
    server_close(s->endpoints.request_server);
    if (s->endpoints.notification_server != nullptr) server_close(s->endpoints.notification_server);
  }
  k.clients.clean();
  {
    std::unique_lock hold(t.lock);
    // Every client's connections are shut down, which wakes its thread; where a
    // receive may begin just after that wake and wait on (Windows), it is
    // woken again now and then.
    while (!t.client_thread_ended.wait_for(hold, std::chrono::milliseconds(100),
                                           [&t] { return t.client_threads == 0; }))
      os::socket_wake_shut_readers();
  }
  join_ended_threads(k);
  stop_loops(k);
  stop_writer(k);
  return 1;
}

int32_t stop_server() {
  return stop(default_core());
}

}  // namespace qm
