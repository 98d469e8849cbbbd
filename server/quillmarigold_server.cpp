#include "server/quillmarigold_server.hpp"

#include <pthread.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <thread>

#include "json/json_parser.hpp"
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
  ssize_t ignored = write(STDERR_FILENO, line, std::min(sizeof line - 1, size_t(length)));
  (void)ignored;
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

bool is_discovery(const char* text) {
  size_t length = std::strlen(text);
  return std::memcmp(text, DISCOVERY_PHRASE, std::min(length, sizeof DISCOVERY_PHRASE)) == 0;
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
  pthread_t thread;
  if (pthread_create(&thread, nullptr, udp_thread, endpoint) != 0) {
    report(MSG_UDP_THREAD);
    server_close(endpoint);
    return 0;
  }
  return 1;
}

void* udp_thread(void* arg) {
  if (pthread_detach(pthread_self()) != 0) return nullptr;
  auto* endpoint = static_cast<socket_server*>(arg);
  // The byte after the received ones always stays zero.
  char buffer[RECEIVE_LENGTH + 1] = {};
  for (;;) {
    if (endpoint->receive_op(endpoint, buffer, RECEIVE_LENGTH) == -1) {
      report_socket(MSG_UDP_RECEIVE);
      continue;
    }
    if (!is_discovery(buffer)) continue;
    if (endpoint->send_op(endpoint, DISCOVERY_ANSWER) == 0) report_socket(MSG_UDP_ANSWER);
  }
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
  if (channel->receive_op(channel, buffer, RECEIVE_LENGTH) == -1) {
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

void* client_thread(void* arg) {
  const auto own_id = static_cast<int32_t>(reinterpret_cast<intptr_t>(arg));
  // Held for the thread's life: the record and its connections stay valid
  // whoever removes the client.
  std::shared_ptr<client> c = get_client(own_id);
  if (c == nullptr) {
    report(MSG_NO_CLIENT_THREAD);
    return nullptr;
  }
  int failures = 0;
  for (;;) {
    if (receive_client(c.get()) == 1) {
      failures = 0;
      continue;
    }
    report(MSG_REQUEST_FAILED);
    if (++failures == 3) {
      remove_client(own_id);
      return nullptr;
    }
  }
}

int32_t launch_tcp_server(int32_t port) {
  auto pair = std::make_unique<server_pair>();
  pair->request_server = server_create_tcp();
  pair->notification_server = server_create_tcp();
  socket_server* request = pair->request_server;
  socket_server* notification = pair->notification_server;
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
  pthread_t thread;
  if (pthread_create(&thread, nullptr, tcp_thread, pair.get()) != 0) {
    report(MSG_TCP_THREAD);
    server_close(request);
    server_close(notification);
    return 0;
  }
  // The acceptor owns the pair for the life of the process.
  pair.release();
  return 1;
}

void* tcp_thread(void* arg) {
  if (pthread_detach(pthread_self()) != 0) return nullptr;
  auto* pair = static_cast<server_pair*>(arg);
  socket_server* request = pair->request_server;
  socket_server* notification = pair->notification_server;
  for (;;) {
    if (!accept_one(request)) continue;
    if (!accept_one(notification)) {
      // Not kept for a later pairing: nobody would ever read it.
      server_close_client(request);
      request->client_fd = -1;
      continue;
    }
    const int32_t client_id = add_client(request, notification);
    if (client_id < 0) continue;
    pthread_t thread;
    if (pthread_create(&thread, nullptr, client_thread,
                       reinterpret_cast<void*>(static_cast<intptr_t>(client_id))) != 0) {
      report(MSG_CLIENT_THREAD);
      continue;
    }
    pthread_detach(thread);
  }
}

int32_t send_client(int32_t client_id, json_encoder* encoder) {
  std::shared_ptr<client> c = get_client(client_id);
  if (c == nullptr) {
    report(MSG_NO_CLIENT_REPLY);
    return 0;
  }
  const std::string reply = json_encode(encoder) + "\n";
  if (client_send(c.get(), c->request_channel, reply.c_str()) == 0) {
    report(MSG_REPLY);
    return 0;
  }
  return 1;
}

namespace {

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
  std::string notification = method;
  notification += ' ';
  notification += resource;
  notification += '\n';
  notification += json_encode(encoder);
  notification += '\n';
  if (client_send(c, c->notification_channel, notification.c_str()) == 0) {
    report(MSG_NOTIFY);
    return 0;
  }
  return 1;
}

int32_t notify_all(const char* method, const char* resource, json_encoder* encoder) {
  if (!notification_head_ok(method, resource)) return 0;
  const int32_t count = get_number_client();
  for (int32_t i = 0; i < count; ++i) {
    std::shared_ptr<client> c = get_client(i);
    if (c != nullptr && notify_client(c.get(), method, resource, encoder) == 0) return 0;
  }
  return 1;
}

}  // namespace qm
