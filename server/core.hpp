#pragma once
// One server's state in one object: its handler tables, its sessions, its
// settings and the threads it runs. The free functions work on the default
// instance; nothing else of the server core is global.

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include "json/json_parser.hpp"
#include "os/thread.hpp"
#include "server/quillmarigold_server.hpp"
#include "server/registry.hpp"
#include "util/arraylist.hpp"

namespace qm {

// Any thread, any time; each is read where it applies.
struct core_settings {
  // How long an incomplete POST waits for more bytes: long enough for a lost
  // segment's retransmission.
  std::atomic<int32_t> quiet_time_ms{500};
  // How long an accepted connection waits for its other half.
  std::atomic<int32_t> pair_wait_ms{10000};
  // How long the oldest byte of a send queue may wait; 0 for ever.
  std::atomic<int32_t> send_time_limit_ms{5000};
  // The most bytes a send queue may hold; 0 for no limit.
  std::atomic<size_t> send_queue_limit{size_t{1} << 20};
  // Failed requests in a row that remove a client; 0 for never.
  std::atomic<int32_t> failure_limit{3};
  // A failed request gets a reply saying why (never on the default instance).
  std::atomic<bool> error_replies{false};
  // Clients one peer address may hold at once; 0 for no cap.
  std::atomic<int32_t> clients_per_address{0};
  // How long a request may take to arrive whole, from its first byte; 0 for
  // ever. Past it, a request still incomplete fails as an overlong one.
  std::atomic<int32_t> request_time_limit_ms{10000};
  // Event loops to serve the clients on; 0 for a thread per client. Read
  // when a run's first client arrives.
  std::atomic<int32_t> io_threads{0};
  std::atomic<client_event> on_join{nullptr};
  std::atomic<client_event> on_leave{nullptr};
  // Bound by the latest launches, 0 when none runs.
  std::atomic<int32_t> discovery_port{0};
  std::atomic<int32_t> request_port{0};
};

struct session;
struct core;

// What a request's handler came to.
enum class handler_result {
  served,
  not_filed,       // no handler for the method and resource
  failed,          // it gave -1 and sent no reply
  failed_replied,  // it gave -1 after replying
};

// Handlers and events of a core's own in place of its tables and event
// pointers: the object API's closures. Set before the services start; called
// on the client's thread.
class core_handlers {
 public:
  virtual ~core_handlers() = default;
  virtual handler_result call(core& k, session& s, char method, const char* resource,
                              json_parser* body) = 0;
  virtual void joined(session& s) = 0;
  // After the removal, before the session goes.
  virtual void left(session& s) = 0;

 protected:
  core_handlers() = default;
  core_handlers(const core_handlers&) = default;
  core_handlers& operator=(const core_handlers&) = default;
  core_handlers(core_handlers&&) = default;
  core_handlers& operator=(core_handlers&&) = default;
};

// A discovery or acceptor thread, and what a stop needs to end it: the
// endpoints, and the wake descriptor it polls, signalled once to stop it. Discovery
// keeps its endpoint as request_server.
struct service {
  struct core* owner = nullptr;
  os::thread_handle thread{};
  server_pair endpoints{nullptr, nullptr};
};

// The threads of the current run.
struct core_threads {
  std::mutex lock;
  std::vector<std::unique_ptr<service>> services;
  // Client threads started and not ended yet.
  int32_t client_threads = 0;
  std::condition_variable client_thread_ended;
  // Ended and not joined yet. Its capacity is kept at client_threads plus its
  // size, so an ending thread never allocates to file itself.
  std::vector<os::thread_handle> ended_threads;
  // Written once per ended thread, polled by the acceptors; -1 when none
  // could be made. Closed with the core.
  int ended_signal = -1;
  // One stop at a time; launches may go on meanwhile and belong to the next run.
  std::mutex stopping;
  // Event-loop mode: the loops of the current run (started with its first
  // client), and the one the next client is dealt to.
  std::vector<std::unique_ptr<struct event_loop>> loops;
  size_t next_loop = 0;
};

// The writer thread and the queues handed to it.
struct core_writer {
  std::mutex lock;
  // Queues given their first waiting byte since the writer last looked.
  std::vector<std::pair<std::shared_ptr<session>, channel>> handed;
  bool stopping = false;  // under lock
  // Whether the thread runs: set by its starter, cleared by the stop.
  std::atomic<bool> running{false};
  os::thread_handle thread{};
  // Written to wake the writer; made with the core, -1 when it could not be.
  int wake_fd = -1;
};

struct core {
  // Filled before any service starts, only read afterwards.
  arraylist get;
  arraylist post;
  // None: the tables and the settings' events serve.
  core_handlers* handlers = nullptr;
  // On lines of their own: every serving thread reads the fields above, and
  // the registry's lock is written by each lookup.
  alignas(64) registry clients;
  alignas(64) core_settings settings;
  core_threads threads;
  core_writer writer;

  core();
  core(const core&) = delete;
  core& operator=(const core&) = delete;
  ~core();
};

// The instance of the free functions. Never destroyed: its threads may still
// run while the process exits.
core& default_core();

// The default instance's handler tables, under their historical names.
extern arraylist& get;
extern arraylist& post;

}  // namespace qm
