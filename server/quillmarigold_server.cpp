#include "server/quillmarigold_server.hpp"

#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "json/json_parser.hpp"
#include "log/error.hpp"
#include "net/server_tcp.hpp"
#include "server/request_reader.hpp"

namespace qm {

arraylist get, post;

namespace {

enum message_id {
  MSG_NO_CLIENT_THREAD,
  MSG_REQUEST_FAILED,
  MSG_UDP_RECEIVE,
  MSG_UDP_ANSWER,
  MSG_TCP_ACCEPT,
  MSG_CLIENT_THREAD,
  MSG_UDP_CREATE,
  MSG_UDP_BIND,
  MSG_UDP_THREAD,
  MSG_TCP_CREATE,
  MSG_TCP_BIND,
  MSG_TCP_THREAD,
  MSG_READ,
  MSG_METHOD,
  MSG_NO_RESOURCE,
  MSG_NO_BODY,
  MSG_BAD_JSON,
  MSG_HANDLER,
  MSG_NO_CLIENT_REPLY,
  MSG_REPLY,
  MSG_NOTIFY,
  MSG_COUNT,
};

struct server_message {
  int32_t line;
  const char* text;
};

constexpr server_message MESSAGES[] = {
    {36, "Le client n'existe pas"},
    {42, "Erreur lors de la reception d'une requete du client"},
    {70, "Impossible de recevoir le demande de recherche"},
    {76, "Impossible de repondre à la recherche"},
    {99, "Impossible d'etablir la connexion TCP"},
    {105, "Impossible de créer le thread CLient"},
    {132, "Impossible de créer le serveur UDP"},
    {136, "Impossible de bind le serveur UDP"},
    {141, "Impossible de créer le thread UDP"},
    {156, "Impossible de créer les serveurs TCP"},
    {160, "Impossible de bind les serveurs TCP"},
    {165, "Impossible de créer le thread TCP"},
    {181, "Impossible de recevoire les données du client"},
    {195, "Methode incorrect"},
    {204, "Aucune ressource demandée"},
    {213, "Absence de parametre en POST"},
    {219, "Impossible de parser le JSON"},
    {227, "Impossible d'executer le callback"},
    {244, "Le client n'existe pas"},
    {254, "Impossible de repondre à la requete du client"},
    {276, "Impossible de notifier le client"},
};
static_assert(std::size(MESSAGES) == MSG_COUNT);

// The phrase takes part in the comparison with its terminating zero: 34 bytes.
constexpr char DISCOVERY_PHRASE[] = "looking for quillmarigold servers";
constexpr char DISCOVERY_ANSWER[] = "i'm a quillmarigold server";
constexpr size_t RECEIVE_LENGTH = 2048;
// Each read of a request connection. The stream counts what it holds, so a
// TCP endpoint's read skips the clearing; another endpoint's receive clears
// what it is given, which this keeps short of the whole stream buffer.
constexpr size_t READ_LENGTH = 4096;
constexpr auto ACCEPT_PAUSE = std::chrono::milliseconds(100);

// How long an incomplete POST waits for more bytes: long enough for a lost
// segment's retransmission.
std::atomic<int32_t> quiet_time_ms{500};

// The short form, or with the text of the latest socket failure the long
// form. One write per line, so the lines of different threads never
// interleave; the tabled texts keep every line far below the buffer's size.
void write_report(message_id m, bool with_socket_text) {
  char line[512];
  const int length =
      with_socket_text
          ? std::snprintf(line, sizeof line,
                          "Erreur dans le fichier quillmarigold_server ligne %d, %s : %s\n",
                          MESSAGES[m].line, MESSAGES[m].text, serrlib[serrno.load()])
          : std::snprintf(line, sizeof line,
                          "Erreur dans le fichier quillmarigold_server ligne %d, %s\n",
                          MESSAGES[m].line, MESSAGES[m].text);
  if (length <= 0) return;
  write_error_line("quillmarigold_server", MESSAGES[m].line, line,
                   std::min(sizeof line - 1, size_t(length)));
}

void report(message_id m) {
  write_report(m, false);
}

// Read right after the failing socket call.
void report_socket(message_id m) {
  write_report(m, true);
}

// One accept on listener; a failure writes line 99. Out of descriptors or
// memory, every accept fails at once: without a pause the acceptor would spin
// and flood the log.
bool accept_one(socket_server* listener) {
  if (listener->accept_op(listener) == 1) return true;
  const int err = errno;
  report_socket(MSG_TCP_ACCEPT);
  if (err == EMFILE || err == ENFILE || err == ENOBUFS || err == ENOMEM)
    std::this_thread::sleep_for(ACCEPT_PAUSE);
  return false;
}

// The request text up to its first zero byte, as one read gave it before the
// stream was framed: the same checks, lines and handler calls. The resource is
// ended in place for the lookup, and the body parsed into a record the
// client's thread keeps, so a request allocates nothing once it has grown.
int32_t dispatch(client* c, char* text) {
  const size_t length = std::strlen(text);
  bool is_post;
  size_t start;
  if (text[0] == 'P') {
    is_post = true;
    start = 5;
  } else if (text[0] == 'G') {
    is_post = false;
    start = 4;
  } else {
    report(MSG_METHOD);
    return 0;
  }
  if (start >= length || text[start] == '\n') {
    report(MSG_NO_RESOURCE);
    return 0;
  }
  char* const first = text + start;
  char* const newline = static_cast<char*>(std::memchr(first, '\n', length - start));
  // Ends the resource for the lookup; the body starts after it.
  if (newline != nullptr) *newline = '\0';

  if (!is_post) {
    if (arraylist_call(&get, first, c->client_id, nullptr) == -1) {
      report(MSG_HANDLER);
      return 0;
    }
    return 1;
  }
  if (newline == nullptr) {
    report(MSG_NO_BODY);
    return 0;
  }
  // A failed parse leaves the record empty. A handler sees only the body of
  // its own request; the blocks stay for the thread's next one.
  thread_local json_parser body;
  if (json_parse(&body, newline + 1) != 0) {
    report(MSG_BAD_JSON);
    return 0;
  }
  if (arraylist_call(&post, first, c->client_id, &body) == -1) {
    report(MSG_HANDLER);
    return 0;
  }
  return 1;
}

// Takes what f names off c's stream: a request is dispatched and a failed one
// reported, giving the result of receive_client; skipped bytes give none.
std::optional<int32_t> take_frame(client* c, const frame& f) {
  request_stream* s = c->requests.get();
  std::optional<int32_t> result;
  switch (f.kind) {
    case frame_kind::request:
      result = dispatch(c, stream_front(s, f));
      break;
    case frame_kind::failed:
      report(f.fault == frame_fault::method ? MSG_METHOD : MSG_BAD_JSON);
      result = 0;
      break;
    case frame_kind::skip:
    case frame_kind::need_more:
      break;
  }
  stream_take(s, f);
  return result;
}

// Whether more bytes (or the end) come on channel within the quiet time.
// Only an incomplete request waits here; a poll that fails reads at once.
bool bytes_within_quiet_time(const socket_server* channel) {
  pollfd p{channel->client_fd, POLLIN, 0};
  int ready;
  do {
    ready = poll(&p, 1, quiet_time_ms.load());
  } while (ready < 0 && errno == EINTR);
  return ready != 0;
}

constexpr auto PAIR_WAIT = std::chrono::seconds(10);
constexpr size_t WAITING_PER_ADDRESS = 16;
constexpr size_t WAITING_IN_ALL = 1024;

// Client threads that have ended: an eventfd written as each one ends, which
// the acceptors poll, and the joining of those threads.
int ended_thread_signal();
void join_ended_threads();

// A connection accepted on one port whose other half has not come yet.
struct waiting_connection {
  int fd;
  bool is_request;
  in_addr_t address;
  std::chrono::steady_clock::time_point since;
  bool gone;  // its peer had closed it at the latest wait
};

// The acceptor's state. It pairs a new connection with the oldest waiting
// connection of the other kind from the same address, so that clients of one
// machine pair in order of acceptance and a stray half from one machine never
// takes another machine's. Lookups and removals walk the waiting list: O(n)
// per connection, n at most WAITING_IN_ALL.
class acceptor {
 public:
  explicit acceptor(server_pair* pair) : pair_(pair) {}
  acceptor(const acceptor&) = delete;
  acceptor& operator=(const acceptor&) = delete;
  ~acceptor() {
    for (const waiting_connection& w : waiting_)
      close(w.fd);
  }

  // One wait on both listeners, the wake descriptor and the hang-ups of the
  // waiting connections, then what it found; false once woken.
  bool serve_once() {
    drop_expired();
    polled_.clear();
    polled_.push_back({pair_->request_server->fd, POLLIN, 0});
    polled_.push_back({pair_->notification_server->fd, POLLIN, 0});
    polled_.push_back({pair_->wake_fd, POLLIN, 0});
    polled_.push_back({ended_thread_signal(), POLLIN, 0});
    for (const waiting_connection& w : waiting_)
      polled_.push_back({w.fd, POLLRDHUP, 0});
    const int ready = poll(polled_.data(), polled_.size(), poll_timeout_ms());
    if (ready < 0 && errno != EINTR) std::this_thread::sleep_for(ACCEPT_PAUSE);  // never spin
    if (ready <= 0) return true;
    if (polled_[2].revents != 0) return false;
    if (polled_[3].revents != 0) {
      uint64_t count;
      ssize_t ignored = read(ended_thread_signal(), &count, sizeof count);
      (void)ignored;
      join_ended_threads();
    }
    for (size_t i = 0; i < waiting_.size(); ++i)
      waiting_[i].gone = (polled_[FIRST_WAITING + i].revents & HANG_UP) != 0;
    // Accepted before the gone ones are closed, so that a client that has
    // already left both halves is still entered (and then removed) as one.
    if (polled_[0].revents != 0) take(pair_->request_server, true);
    if (polled_[1].revents != 0) take(pair_->notification_server, false);
    for (size_t i = waiting_.size(); i-- > 0;) {
      if (waiting_[i].gone) drop(i);
    }
    return true;
  }

 private:
  static constexpr size_t FIRST_WAITING = 4;
  static constexpr short HANG_UP = POLLRDHUP | POLLHUP | POLLERR;

  static bool hung_up(int fd) {
    pollfd p{fd, POLLRDHUP, 0};
    return poll(&p, 1, 0) == 1 && (p.revents & HANG_UP) != 0;
  }

  // Until the oldest waiting connection's time is up; forever when none waits.
  int poll_timeout_ms() const {
    if (waiting_.empty()) return -1;
    const auto left = waiting_.front().since + PAIR_WAIT - std::chrono::steady_clock::now();
    const auto ms = std::chrono::ceil<std::chrono::milliseconds>(left).count();
    return static_cast<int>(std::max<decltype(ms)>(ms, 0));
  }

  // Closed with no line: a half without its other half is no client.
  void drop(size_t i) {
    close(waiting_[i].fd);
    waiting_.erase(waiting_.begin() + static_cast<std::ptrdiff_t>(i));
  }

  void drop_expired() {
    const auto now = std::chrono::steady_clock::now();
    while (!waiting_.empty() && now - waiting_.front().since >= PAIR_WAIT)
      drop(0);
  }

  void take(socket_server* listener, bool is_request) {
    if (!accept_one(listener)) return;
    const waiting_connection fresh{listener->client_fd, is_request,
                                   listener->peer_addr.sin_addr.s_addr,
                                   std::chrono::steady_clock::now(), false};
    listener->client_fd = -1;
    for (size_t i = 0; i < waiting_.size(); ++i) {
      const waiting_connection& w = waiting_[i];
      if (w.is_request == is_request || w.address != fresh.address) continue;
      // A gone half never takes a live one.
      if (w.gone && !hung_up(fresh.fd)) {
        drop(i--);
        continue;
      }
      pair_->request_server->client_fd = is_request ? fresh.fd : w.fd;
      pair_->notification_server->client_fd = is_request ? w.fd : fresh.fd;
      waiting_.erase(waiting_.begin() + static_cast<std::ptrdiff_t>(i));
      start_client(pair_->request_server, pair_->notification_server);
      pair_->request_server->client_fd = -1;
      pair_->notification_server->client_fd = -1;
      return;
    }
    size_t from_address = 0;
    size_t oldest = waiting_.size();
    for (size_t i = 0; i < waiting_.size(); ++i) {
      if (waiting_[i].address != fresh.address) continue;
      if (from_address++ == 0) oldest = i;
    }
    if (from_address >= WAITING_PER_ADDRESS) drop(oldest);
    if (waiting_.size() >= WAITING_IN_ALL) drop(0);
    try {
      waiting_.push_back(fresh);
    } catch (const std::bad_alloc&) {
      close(fresh.fd);  // out of memory: this connection is dropped, the others go on
    }
  }

  server_pair* pair_;
  std::vector<waiting_connection> waiting_;  // in order of arrival
  std::vector<pollfd> polled_;               // reused from one wait to the next
};

// Out of memory in one wait, the acceptor drops what that wait held and goes
// on after a pause rather than ending the process.
void run_acceptor(acceptor& a) {
  for (;;) {
    try {
      if (!a.serve_once()) return;
    } catch (const std::bad_alloc&) {
      std::this_thread::sleep_for(ACCEPT_PAUSE);
    }
  }
}

bool is_discovery(const char* text) {
  size_t length = std::strlen(text);
  return std::memcmp(text, DISCOVERY_PHRASE, std::min(length, sizeof DISCOVERY_PHRASE)) == 0;
}

// Waits until fd can be read or wake_fd is written (-1: nothing wakes it).
// False once woken. A signal does not count as either.
bool wait_readable(int fd, int wake_fd) {
  for (;;) {
    pollfd p[2] = {{fd, POLLIN, 0}, {wake_fd, POLLIN, 0}};
    const int n = poll(p, 2, -1);
    if (n < 0 && errno == EINTR) continue;
    return n <= 0 || p[1].revents == 0;
  }
}

// Set on every thread the library starts: stop_server would wait for itself.
thread_local bool on_library_thread = false;

// The registry's record a client thread serves; receive_client also reads
// records of its callers' own making, which carry no removal state.
thread_local const client* served_client = nullptr;

std::atomic<client_event> join_event{nullptr};
std::atomic<client_event> leave_event{nullptr};

// A discovery or acceptor thread, and what stop_server needs to end it: the
// endpoints, and the eventfd it polls, written once to stop it. Discovery
// keeps its endpoint as request_server.
struct service {
  pthread_t thread{};
  server_pair endpoints{nullptr, nullptr};
};

// Threads of the current run. Never destroyed: a process may exit while they run.
struct lifecycle {
  std::mutex lock;
  std::vector<std::unique_ptr<service>> services;
  // Client threads started by start_client and not ended yet.
  int32_t client_threads = 0;
  std::condition_variable client_thread_ended;
  // Ended and not joined yet. Its capacity is kept at client_threads plus its
  // size, so an ending thread never allocates to file itself.
  std::vector<pthread_t> ended_threads;
  // Written once per ended thread; made with the record, never closed.
  int ended_signal = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
};

lifecycle& life() {
  static lifecycle* l = new lifecycle;
  return *l;
}

int ended_thread_signal() {
  return life().ended_signal;
}

// One at a time, so that no allocation is needed and no lock is held while
// joining (a thread in ended_threads has nothing left to do but return).
void join_ended_threads() {
  lifecycle& l = life();
  for (;;) {
    pthread_t thread;
    {
      std::lock_guard hold(l.lock);
      if (l.ended_threads.empty()) return;
      thread = l.ended_threads.back();
      l.ended_threads.pop_back();
    }
    pthread_join(thread, nullptr);
  }
}

// Answers discovery datagrams until wake_fd is written (-1: for ever).
void serve_discovery(socket_server* endpoint, int wake_fd) {
  // The byte after the received ones always stays zero.
  char buffer[RECEIVE_LENGTH + 1] = {};
  while (wait_readable(endpoint->fd, wake_fd)) {
    if (endpoint->receive_op(endpoint, buffer, RECEIVE_LENGTH) == -1) {
      report_socket(MSG_UDP_RECEIVE);
      continue;
    }
    if (!is_discovery(buffer)) continue;
    if (endpoint->send_op(endpoint, DISCOVERY_ANSWER) == 0) report_socket(MSG_UDP_ANSWER);
  }
}

void* discovery_main(void* arg) {
  on_library_thread = true;
  auto* s = static_cast<service*>(arg);
  serve_discovery(s->endpoints.request_server, s->endpoints.wake_fd);
  return nullptr;
}

void* acceptor_main(void* arg) {
  on_library_thread = true;
  acceptor a(&static_cast<service*>(arg)->endpoints);
  run_acceptor(a);
  return nullptr;
}

// Starts a joinable thread running entry on a new service over the
// endpoints, for stop_server to end; false when it cannot be started.
bool start_service(void* (*entry)(void*), socket_server* first, socket_server* second) {
  auto s = std::unique_ptr<service>(new (std::nothrow) service{});
  if (s == nullptr) return false;
  s->endpoints.request_server = first;
  s->endpoints.notification_server = second;
  s->endpoints.wake_fd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (s->endpoints.wake_fd < 0) return false;
  lifecycle& l = life();
  std::lock_guard hold(l.lock);
  try {
    l.services.reserve(l.services.size() + 1);
  } catch (const std::bad_alloc&) {
    close(s->endpoints.wake_fd);
    return false;
  }
  if (pthread_create(&s->thread, nullptr, entry, s.get()) != 0) {
    close(s->endpoints.wake_fd);
    return false;
  }
  l.services.push_back(std::move(s));
  return true;
}

}  // namespace

int32_t launch_udp_server(int32_t port) {
  socket_server* endpoint = server_create_udp();
  if (endpoint == nullptr) {
    report_socket(MSG_UDP_CREATE);
    return 0;
  }
  // A failed bind has released the endpoint.
  if (endpoint->bind_op(endpoint, port) == 0) {
    report_socket(MSG_UDP_BIND);
    return 0;
  }
  if (!start_service(discovery_main, endpoint, nullptr)) {
    report(MSG_UDP_THREAD);
    server_close(endpoint);
    return 0;
  }
  return 1;
}

void* udp_thread(void* arg) {
  if (pthread_detach(pthread_self()) != 0) return nullptr;
  serve_discovery(static_cast<socket_server*>(arg), -1);
  return nullptr;
}

void ini_server() {
  arraylist_clean(&get);
  arraylist_clean(&post);
}

void add_handler(const char* method, const char* resource, request_handler handler) {
  if (std::strcmp(method, "POST") == 0) {
    arraylist_add(&post, resource, handler);
  } else if (std::strcmp(method, "GET") == 0) {
    arraylist_add(&get, resource, handler);
  }
}

int32_t receive_client(client* c) {
  if (c->requests == nullptr) c->requests = std::make_unique<request_stream>();
  request_stream* s = c->requests.get();
  socket_server* channel = c->request_channel;
  for (;;) {
    // A client thread's own client, removed by another thread: the end of the
    // reads is no failure of the peer's, and what it sent is not served.
    if (c == served_client && client_removed(c) == 1) return 0;
    frame f = next_frame(s);
    if (f.kind == frame_kind::need_more && stream_pending(s) > 0 &&
        !bytes_within_quiet_time(channel))
      f = quiet_frame(s);
    if (f.kind != frame_kind::need_more) {
      const std::optional<int32_t> result = take_frame(c, f);
      if (result) return *result;
      continue;
    }
    size_t room;
    char* space = stream_space(s, &room);
    const size_t length = std::min(room, READ_LENGTH);
    const bool tcp = channel->receive_op == server_receive_tcp;
    const ssize_t n = tcp ? server_read_tcp_unreported(channel, space, length)
                          : channel->receive_op(channel, space, length);
    // A removal (stop_server among them) shuts the connection down, and the
    // peer may reset it then: no failure of the peer's, so no line.
    if (c == served_client && client_removed(c) == 1) return 0;
    if (n < 0) {
      if (tcp) server_report_receive_failure(errno);
      report_socket(MSG_READ);
      return 0;
    }
    if (n > 0) {
      stream_received(s, static_cast<size_t>(n));
      continue;
    }
    // The connection has ended: what it left is taken as it stands, and a
    // read that finds nothing fails as an empty request.
    f = quiet_frame(s);
    if (f.kind != frame_kind::need_more) {
      const std::optional<int32_t> result = take_frame(c, f);
      if (result) return *result;
    }
    report(MSG_METHOD);
    return 0;
  }
}

void set_request_quiet_time(int32_t milliseconds) {
  quiet_time_ms = std::max<int32_t>(milliseconds, 0);
}

namespace {

// Reads and dispatches c's requests until three failures in a row, or until
// another thread removes c; then c is removed and the leave event runs. Out
// of memory, the client is dropped; the others go on.
void serve(const std::shared_ptr<client>& c) {
  served_client = c.get();
  if (client_event on_join = join_event.load()) on_join(c->client_id);
  int failures = 0;
  for (;;) {
    int32_t served;
    try {
      served = receive_client(c.get());
    } catch (const std::bad_alloc&) {
      break;
    }
    if (served == 1) {
      failures = 0;
      continue;
    }
    if (client_removed(c.get()) == 1) break;
    report(MSG_REQUEST_FAILED);
    if (++failures == 3) break;
  }
  served_client = nullptr;
  // By the record: after a reset its id may name another client.
  remove_client_record(c.get());
  if (client_event on_leave = leave_event.load()) on_leave(c->client_id);
}

// Called last by every client thread start_client started: files it for an
// acceptor (at once) or stop_server (at the latest) to join, so ended
// threads never pile up.
void end_client_thread() {
  lifecycle& l = life();
  {
    std::lock_guard hold(l.lock);
    l.ended_threads.push_back(pthread_self());
    --l.client_threads;
  }
  l.client_thread_ended.notify_all();
  const uint64_t one = 1;
  ssize_t ignored = write(l.ended_signal, &one, sizeof one);
  (void)ignored;
}

// Entry of the threads start_client starts: the argument is a heap copy of
// the record's handle, so the thread serves the very client it was started
// for, whatever happens to its id meanwhile.
void* record_thread(void* arg) {
  on_library_thread = true;
  {
    std::shared_ptr<client> c = std::move(*static_cast<std::shared_ptr<client>*>(arg));
    delete static_cast<std::shared_ptr<client>*>(arg);
    serve(c);
  }
  end_client_thread();
  return nullptr;
}

}  // namespace

void* client_thread(void* arg) {
  on_library_thread = true;
  const auto own_id = static_cast<int32_t>(reinterpret_cast<intptr_t>(arg));
  // Held for the thread's life: the record and its connections stay valid
  // whoever removes the client.
  std::shared_ptr<client> c = get_client(own_id);
  if (c == nullptr) {
    report(MSG_NO_CLIENT_THREAD);
    return nullptr;
  }
  serve(c);
  return nullptr;
}

int32_t start_client(socket_server* request_listener, socket_server* notification_listener) {
  const int32_t client_id = add_client(request_listener, notification_listener);
  if (client_id < 0) return -1;
  std::shared_ptr<client> c = get_client(client_id);
  if (c == nullptr) return -1;  // removed already
  auto* handle = new (std::nothrow) std::shared_ptr<client>(c);
  bool started = false;
  if (handle != nullptr) {
    lifecycle& l = life();
    std::lock_guard hold(l.lock);
    try {
      l.ended_threads.reserve(l.ended_threads.size() + static_cast<size_t>(l.client_threads) + 1);
      pthread_t thread;
      started = pthread_create(&thread, nullptr, record_thread, handle) == 0;
    } catch (const std::bad_alloc&) {
    }
    if (started) ++l.client_threads;
  }
  if (!started) {
    delete handle;
    report(MSG_CLIENT_THREAD);
    // Nobody would ever read its requests.
    remove_client_record(c.get());
    return -1;
  }
  return client_id;
}

int32_t launch_tcp_server(int32_t port) {
  socket_server* request = server_create_tcp();
  socket_server* notification = server_create_tcp();
  if (request == nullptr || notification == nullptr) {
    report_socket(MSG_TCP_CREATE);
    if (request != nullptr) server_close(request);
    if (notification != nullptr) server_close(notification);
    return 0;
  }
  // A failed bind has released its own endpoint; the other one goes here.
  if (request->bind_op(request, port) == 0) {
    report_socket(MSG_TCP_BIND);
    server_close(notification);
    return 0;
  }
  // Unsigned so that the largest port value wraps instead of overflowing;
  // only the low 16 bits are bound.
  const auto next_port = static_cast<int32_t>(static_cast<uint32_t>(port) + 1U);
  if (notification->bind_op(notification, next_port) == 0) {
    report_socket(MSG_TCP_BIND);
    server_close(request);
    return 0;
  }
  if (!start_service(acceptor_main, request, notification)) {
    report(MSG_TCP_THREAD);
    server_close(request);
    server_close(notification);
    return 0;
  }
  return 1;
}

void* tcp_thread(void* arg) {
  if (pthread_detach(pthread_self()) != 0) return nullptr;
  acceptor a(static_cast<server_pair*>(arg));
  run_acceptor(a);
  return nullptr;
}

int32_t stop_server() {
  if (on_library_thread) return -1;
  // One stop at a time; launches may go on meanwhile and belong to the next run.
  static std::mutex* stopping = new std::mutex;
  std::lock_guard one_stop(*stopping);
  lifecycle& l = life();
  std::vector<std::unique_ptr<service>> services;
  bool running;
  {
    std::lock_guard hold(l.lock);
    services.swap(l.services);
    running = !services.empty() || l.client_threads > 0;
  }
  if (!running) return 0;
  for (const auto& s : services) {
    const uint64_t one = 1;
    ssize_t ignored = write(s->endpoints.wake_fd, &one, sizeof one);
    (void)ignored;
  }
  // The acceptors first, so no client enters after the registry is reset.
  for (const auto& s : services) {
    pthread_join(s->thread, nullptr);
    close(s->endpoints.wake_fd);
    server_close(s->endpoints.request_server);
    if (s->endpoints.notification_server != nullptr) server_close(s->endpoints.notification_server);
  }
  clean_clientlist();
  {
    std::unique_lock hold(l.lock);
    l.client_thread_ended.wait(hold, [&l] { return l.client_threads == 0; });
  }
  join_ended_threads();
  return 1;
}

void set_client_events(client_event on_join, client_event on_leave) {
  join_event = on_join;
  leave_event = on_leave;
}

void set_send_time_limit(int32_t milliseconds) {
  set_client_send_time_limit(milliseconds);
}

namespace {

// Replies and notifications are written from these, kept per thread, so that
// sending allocates nothing once they have grown.
struct message_buffers {
  std::string encoded;
  std::string message;
};
thread_local message_buffers send_buffers;

}  // namespace

int32_t send_client(int32_t client_id, json_encoder* encoder) {
  std::shared_ptr<client> c = get_client(client_id);
  if (c == nullptr) {
    report(MSG_NO_CLIENT_REPLY);
    return 0;
  }
  send_outcome outcome;
  try {
    std::string& reply = send_buffers.encoded;
    json_encode_to(encoder, &reply);
    reply += '\n';
    outcome = client_send_text(c.get(), c->request_channel, reply.c_str());
  } catch (const std::bad_alloc&) {
    outcome = send_outcome::failed;
  }
  if (outcome == send_outcome::sent) return 1;
  if (outcome != send_outcome::dead) report(MSG_REPLY);
  return 0;
}

namespace {

// In this thread's buffers, valid until its next send.
const std::string& notification_text(const char* method, const char* resource,
                                     json_encoder* encoder) {
  json_encode_to(encoder, &send_buffers.encoded);
  std::string& text = send_buffers.message;
  text = method;
  text += ' ';
  text += resource;
  text += '\n';
  text += send_buffers.encoded;
  text += '\n';
  return text;
}

// A notification's first line is "method resource": a blank, a newline or a
// carriage return in either would shift the peer's reading of the message.
// A refusal writes the notification's failure line.
bool notification_head_ok(const char* method, const char* resource) {
  for (const char* word : {method, resource}) {
    if (word == nullptr || std::strpbrk(word, " \n\r") != nullptr) {
      report(MSG_NOTIFY);
      return false;
    }
  }
  return true;
}

}  // namespace

int32_t notify_client(client* c, const char* method, const char* resource, json_encoder* encoder) {
  if (c == nullptr) return 0;
  if (!notification_head_ok(method, resource)) return 0;
  send_outcome outcome;
  try {
    const std::string& text = notification_text(method, resource, encoder);
    outcome = client_send_text(c, c->notification_channel, text.c_str());
  } catch (const std::bad_alloc&) {
    outcome = send_outcome::failed;
  }
  if (outcome == send_outcome::sent) return 1;
  if (outcome != send_outcome::dead) report(MSG_NOTIFY);
  return 0;
}

int32_t notify_all(const char* method, const char* resource, json_encoder* encoder) {
  if (!notification_head_ok(method, resource)) return 0;
  try {
    const std::string& text = notification_text(method, resource, encoder);
    int32_t result = 1;
    for (const std::shared_ptr<client>& c : live_clients()) {
      const send_outcome outcome = client_send_text(c.get(), c->notification_channel, text.c_str());
      if (outcome == send_outcome::sent || outcome == send_outcome::removed) continue;
      if (outcome != send_outcome::dead) report(MSG_NOTIFY);
      result = 0;
    }
    return result;
  } catch (const std::bad_alloc&) {
    report(MSG_NOTIFY);
    return 0;
  }
}

}  // namespace qm
