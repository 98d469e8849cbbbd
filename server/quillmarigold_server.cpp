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
#include <string>
#include <thread>
#include <vector>

#include "json/json_parser.hpp"
#include "log/error.hpp"
#include "net/server_tcp.hpp"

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
constexpr auto ACCEPT_PAUSE = std::chrono::milliseconds(100);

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

// Waits until fd can be read or wake_fd is written (-1: nothing wakes it).
// False once woken. A signal does not count as either.
bool wait_readable(int fd, int wake_fd) {
  for (;;) {
    pollfd p[2] = {{fd, POLLIN, 0}, {wake_fd, POLLIN, 0}};
    const int n = poll(p, 2, -1);
    if (n < 0 && errno == EINTR) continue;
    if (n > 0 && p[1].revents != 0) return false;
    return true;
  }
}

// The pause, or false when woken during it.
bool pause_unless_woken(int wake_fd) {
  pollfd p{wake_fd, POLLIN, 0};
  const int n = poll(&p, 1, static_cast<int>(ACCEPT_PAUSE.count()));
  return !(n > 0 && p.revents != 0);
}

enum class accepted { one, failed, woken };

// One accept on listener; a failure writes line 99. Out of descriptors or
// memory, every accept fails at once: without a pause the acceptor would spin
// and flood the log.
accepted accept_one(socket_server* listener, int wake_fd) {
  if (!wait_readable(listener->fd, wake_fd)) return accepted::woken;
  if (listener->accept_op(listener) == 1) return accepted::one;
  const int err = errno;
  report_socket(MSG_TCP_ACCEPT);
  if (err == EMFILE || err == ENFILE || err == ENOBUFS || err == ENOMEM) {
    if (!pause_unless_woken(wake_fd)) return accepted::woken;
  }
  return accepted::failed;
}

bool is_discovery(const char* text) {
  size_t length = std::strlen(text);
  return std::memcmp(text, DISCOVERY_PHRASE, std::min(length, sizeof DISCOVERY_PHRASE)) == 0;
}

// Set on every thread the library starts: stop_server would wait for itself.
thread_local bool on_library_thread = false;

// The registry's record a client thread serves; receive_client also reads
// records of its callers' own making, which carry no removal state.
thread_local const client* served_client = nullptr;

std::atomic<client_event> join_event{nullptr};
std::atomic<client_event> leave_event{nullptr};

// A discovery or acceptor thread, and what stop_server needs to end it.
struct service {
  pthread_t thread;
  int wake_fd;                      // an eventfd the thread polls; written once to stop it
  socket_server* first;             // the UDP endpoint, or the request listener
  socket_server* second = nullptr;  // the notification listener of an acceptor
};

// Threads of the current run. Never destroyed: a process may exit while they run.
struct lifecycle {
  std::mutex lock;
  std::vector<std::unique_ptr<service>> services;
  // Client threads started by start_client and not ended yet.
  int32_t client_threads = 0;
  std::condition_variable client_thread_ended;
  // The client thread that ended last, which nobody has joined yet.
  bool has_ended_thread = false;
  pthread_t ended_thread{};
};

lifecycle& life() {
  static lifecycle* l = new lifecycle;
  return *l;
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

// Pairs connections in order of acceptance until wake_fd is written (-1: for ever).
void accept_clients(socket_server* request, socket_server* notification, int wake_fd) {
  for (;;) {
    const accepted first = accept_one(request, wake_fd);
    if (first == accepted::woken) return;
    if (first == accepted::failed) continue;
    const accepted second = accept_one(notification, wake_fd);
    if (second != accepted::one) {
      // Not kept for a later pairing: nobody would ever read it.
      server_close_client(request);
      request->client_fd = -1;
      if (second == accepted::woken) return;
      continue;
    }
    start_client(request, notification);
  }
}

void* discovery_main(void* arg) {
  on_library_thread = true;
  const auto* s = static_cast<const service*>(arg);
  serve_discovery(s->first, s->wake_fd);
  return nullptr;
}

void* acceptor_main(void* arg) {
  on_library_thread = true;
  const auto* s = static_cast<const service*>(arg);
  accept_clients(s->first, s->second, s->wake_fd);
  return nullptr;
}

// Starts a joinable thread running entry on a new service over the
// endpoints, for stop_server to end; false when it cannot be started.
bool start_service(void* (*entry)(void*), socket_server* first, socket_server* second) {
  auto s = std::unique_ptr<service>(new (std::nothrow) service{});
  if (s == nullptr) return false;
  s->first = first;
  s->second = second;
  s->wake_fd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (s->wake_fd < 0) return false;
  lifecycle& l = life();
  std::lock_guard hold(l.lock);
  try {
    l.services.reserve(l.services.size() + 1);
  } catch (const std::bad_alloc&) {
    close(s->wake_fd);
    return false;
  }
  if (pthread_create(&s->thread, nullptr, entry, s.get()) != 0) {
    close(s->wake_fd);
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
  arraylist_ini(&get);
  arraylist_ini(&post);
}

void add_handler(const char* method, const char* resource, request_handler handler) {
  if (std::strcmp(method, "POST") == 0) {
    arraylist_add(&post, resource, handler);
  } else if (std::strcmp(method, "GET") == 0) {
    arraylist_add(&get, resource, handler);
  }
}

int32_t receive_client(client* c) {
  socket_server* channel = c->request_channel;
  char buffer[RECEIVE_LENGTH + 1] = {};
  const ssize_t received = channel->receive_op(channel, buffer, RECEIVE_LENGTH);
  // A client thread's own client, removed by another thread: the end of the
  // read is no failure of the peer's, and what it still sent is not served.
  if (c == served_client && client_removed(c) == 1) return 0;
  if (received == -1) {
    report_socket(MSG_READ);
    return 0;
  }
  // The request is the text up to the first zero byte; nothing after it is
  // looked at.
  const size_t length = std::strlen(buffer);
  bool is_post;
  size_t start;
  if (buffer[0] == 'P') {
    is_post = true;
    start = 5;
  } else if (buffer[0] == 'G') {
    is_post = false;
    start = 4;
  } else {
    report(MSG_METHOD);
    return 0;
  }
  if (start >= length || buffer[start] == '\n') {
    report(MSG_NO_RESOURCE);
    return 0;
  }
  const char* first = buffer + start;
  const char* newline = static_cast<const char*>(std::memchr(first, '\n', length - start));
  const char* end = newline != nullptr ? newline : buffer + length;
  const std::string resource(first, end);

  if (!is_post) {
    if (arraylist_call(&get, resource.c_str(), c->client_id, nullptr) == -1) {
      report(MSG_HANDLER);
      return 0;
    }
    return 1;
  }
  if (newline == nullptr) {
    report(MSG_NO_BODY);
    return 0;
  }
  // A failed parse leaves the record empty; a successful one is cleaned
  // below once the handler is done with it.
  json_parser body;
  if (json_parse(&body, newline + 1) != 0) {
    report(MSG_BAD_JSON);
    return 0;
  }
  int32_t result = arraylist_call(&post, resource.c_str(), c->client_id, &body);
  clean_json_parser(&body);
  if (result == -1) {
    report(MSG_HANDLER);
    return 0;
  }
  return 1;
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

// Called last by every client thread start_client started. Each such thread
// joins the one that ended before it, so at most one ended thread is left
// unjoined however long the server runs, and stop_server needs to join only
// that last one once all have ended.
void end_client_thread() {
  lifecycle& l = life();
  pthread_t previous;
  bool join_previous;
  {
    std::lock_guard hold(l.lock);
    join_previous = l.has_ended_thread;
    previous = l.ended_thread;
    l.ended_thread = pthread_self();
    l.has_ended_thread = true;
    --l.client_threads;
  }
  l.client_thread_ended.notify_all();
  if (join_previous) pthread_join(previous, nullptr);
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
    pthread_t thread;
    started = pthread_create(&thread, nullptr, record_thread, handle) == 0;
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
  const auto next_port = static_cast<int32_t>(static_cast<uint32_t>(port) + 1u);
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
  auto* pair = static_cast<server_pair*>(arg);
  accept_clients(pair->request_server, pair->notification_server, -1);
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
    ssize_t ignored = write(s->wake_fd, &one, sizeof one);
    (void)ignored;
  }
  // The acceptors first, so no client enters after the registry is reset.
  for (const auto& s : services) {
    pthread_join(s->thread, nullptr);
    close(s->wake_fd);
    server_close(s->first);
    if (s->second != nullptr) server_close(s->second);
  }
  clean_clientlist();
  pthread_t last;
  bool join_last;
  {
    std::unique_lock hold(l.lock);
    l.client_thread_ended.wait(hold, [&l] { return l.client_threads == 0; });
    join_last = l.has_ended_thread;
    last = l.ended_thread;
    l.has_ended_thread = false;
  }
  if (join_last) pthread_join(last, nullptr);
  return 1;
}

void set_client_events(client_event on_join, client_event on_leave) {
  join_event = on_join;
  leave_event = on_leave;
}

void set_send_time_limit(int32_t milliseconds) {
  set_client_send_time_limit(milliseconds);
}

int32_t send_client(int32_t client_id, json_encoder* encoder) {
  std::shared_ptr<client> c = get_client(client_id);
  if (c == nullptr) {
    report(MSG_NO_CLIENT_REPLY);
    return 0;
  }
  send_outcome outcome;
  try {
    const std::string reply = json_encode(encoder) + "\n";
    outcome = client_send_text(c.get(), c->request_channel, reply.c_str());
  } catch (const std::bad_alloc&) {
    outcome = send_outcome::failed;
  }
  if (outcome == send_outcome::sent) return 1;
  if (outcome != send_outcome::dead) report(MSG_REPLY);
  return 0;
}

namespace {

std::string notification_text(const char* method, const char* resource, json_encoder* encoder) {
  std::string text = method;
  text += ' ';
  text += resource;
  text += '\n';
  text += json_encode(encoder);
  text += '\n';
  return text;
}

}  // namespace

int32_t notify_client(client* c, const char* method, const char* resource, json_encoder* encoder) {
  if (c == nullptr) return 0;
  send_outcome outcome;
  try {
    const std::string text = notification_text(method, resource, encoder);
    outcome = client_send_text(c, c->notification_channel, text.c_str());
  } catch (const std::bad_alloc&) {
    outcome = send_outcome::failed;
  }
  if (outcome == send_outcome::sent) return 1;
  if (outcome != send_outcome::dead) report(MSG_NOTIFY);
  return 0;
}

int32_t notify_all(const char* method, const char* resource, json_encoder* encoder) {
  try {
    const std::string text = notification_text(method, resource, encoder);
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
