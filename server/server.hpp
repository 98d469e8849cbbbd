#pragma once
// A server as an object: handlers that are closures, a record per client for
// the game, replies to failed requests, and any number of servers in one
// process, each on ports of its own.

#include <any>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "../json/json_encoder.hpp"
#include "../json/json_parser.hpp"

namespace qm {

struct session;
struct server_state;

struct server_options {
  int32_t discovery_port = 18624,
          request_port = 18642;  // notifications on request_port + 1;
                                 // 0: a free pair is bound, see request_port()
  bool error_replies = false;    // see server
  int32_t failure_limit = 3;     // failed requests in a row that remove a client; 0: never
  int32_t send_time_limit_ms = 5000;
  size_t send_queue_limit = 1 << 20;
  int32_t quiet_time_ms = 500, pair_wait_ms = 10000;
  // What one peer may hold: clients per address (0: no cap; 8, say, for a
  // game on a LAN), and how long a request may take to arrive whole from its
  // first byte (0: no limit). See set_clients_per_address.
  int32_t clients_per_address = 0, request_time_limit_ms = 10000;
  // Event loops serving the clients, each a request at a time; 0: a thread
  // per client. See the handler contract for what changes.
  int32_t io_threads = 0;
};

class request;

// A reply its handler deferred (request::defer) to send later, from any
// thread: the client's next request waits until it is sent, or until this
// goes unsent, so replies keep their order and the handler's thread (with
// event loops, every client of its loop) need not wait. Use it before the
// server is destroyed; a stop or the client's removal ends the wait.
class deferred_reply {
 public:
  deferred_reply() = default;  // holds nothing
  deferred_reply(deferred_reply&& other) noexcept;
  deferred_reply& operator=(deferred_reply&& other) noexcept;
  deferred_reply(const deferred_reply&) = delete;
  deferred_reply& operator=(const deferred_reply&) = delete;
  ~deferred_reply();  // lets the next request go, with no reply if none was sent

  int32_t client() const { return client_; }
  // Once, on the request connection: 1 sent or queued, 0 not (the client
  // gone, or replied already); the next request goes on either way.
  int32_t reply(const json_encoder& body);

 private:
  friend class request;
  deferred_reply(server_state* owner, std::shared_ptr<session> s);
  void release();

  server_state* owner_ = nullptr;
  std::shared_ptr<session> session_;
  int32_t client_ = -1;
};

// One request, as its handler sees it: valid during the handler's call only.
class request {
 public:
  int32_t client() const;
  const std::string& address() const;  // the peer's IPv4 address as text
  std::string_view method() const;     // "GET" or "POST"
  std::string_view resource() const;
  const json_parser* body() const;  // null for GET
  // On the request connection: 1 sent or queued, 0 not.
  int32_t reply(const json_encoder& body);
  // Replies {"code": code, "etat": text}, gives -1: the request counts as failed.
  int32_t fail(int32_t code, std::string_view text);
  // The reply comes later, through what this gives (once per request); the
  // client's next request waits for it. The handler then returns as served.
  deferred_reply defer();

  request(const request&) = delete;
  request& operator=(const request&) = delete;
  request(request&&) = delete;
  request& operator=(request&&) = delete;
  ~request() = default;

 private:
  friend struct server_state;
  request(server_state& owner, session& s, char method, std::string_view resource,
          const json_parser* body);

  server_state& owner_;
  session& session_;
  char method_;
  std::string_view resource_;
  const json_parser* body_;
  bool replied_ = false;
  mutable std::string address_;
};

// Discovery, the acceptor and a thread per client on the ports of its
// options. Handlers and events are filed before start(); each runs on the
// thread of the client it concerns, as the handler contract says. A handler
// gives -1 for a failed request, anything else for one served.
//
// With error_replies, a failed request gets one reply line instead of none:
// {"code": 404, "etat": "<why>"} for an unknown method, no resource or no
// handler; 400 for a POST without its body line or a body that does not
// parse or is over the limit; 500 for a handler that gave -1 without
// replying. The end of the connection or a failed read gets none.
//
// A client is removed after failure_limit failed requests in a row (never
// with 0), and always when its connection ends.
//
// Nothing catches what a handler or an event throws: it ends the process.
class server {
 public:
  explicit server(server_options options = {});
  ~server();  // stops
  server(const server&) = delete;
  server& operator=(const server&) = delete;
  server(server&&) = delete;
  server& operator=(server&&) = delete;

  // method "GET" or "POST" (others file nothing); filing a resource again
  // replaces its handler. Before start(), like the events: afterwards these
  // change nothing.
  void on(std::string_view method, std::string_view resource,
          std::function<int32_t(request&)> handler);
  // Before the client's first request is read.
  void on_join(std::function<void(int32_t)> event);
  // Once per client, after its removal, whatever removed it.
  void on_leave(std::function<void(int32_t)> event);
  // false, with the log's reason, when a port is taken (nothing runs then);
  // false too when it already runs.
  bool start();
  // Ends discovery, the acceptor and every client, and frees the ports; then
  // start() may run it again, with ids from 0. Not from a handler or event.
  void stop();
  // The bound ports while it runs (also after asking for 0), 0 otherwise.
  int32_t request_port() const;
  int32_t discovery_port() const;
  // On the client's request connection: 1 sent or queued, 0 not (no such client).
  int32_t send(int32_t client, const json_encoder& body);
  // "method resource\n" and the object line on its notification connection.
  int32_t notify(int32_t client, std::string_view method, std::string_view resource,
                 const json_encoder& body);
  // To every connected client: 1 when every send succeeded.
  int32_t notify_all(std::string_view method, std::string_view resource, const json_encoder& body);
  // The peer's IPv4 address as text, none for no such client.
  std::optional<std::string> address(int32_t client) const;

  // The game's record for a client, kept until the library's own record of
  // the client goes (after its leave event, or at the stop): 1 when filed, 0
  // for no such client.
  template <class T>
  int32_t set_data(int32_t client, std::shared_ptr<T> record) {
    return set_slot(client, std::any(std::move(record)));
  }
  // The record filed for the client as a std::shared_ptr<T> of the same T;
  // null when none is, or one of another type, or there is no such client.
  template <class T>
  std::shared_ptr<T> data(int32_t client) const {
    const std::any slot = get_slot(client);
    const auto* record = std::any_cast<std::shared_ptr<T>>(&slot);
    return record != nullptr ? *record : nullptr;
  }

 private:
  int32_t set_slot(int32_t client, std::any record);
  std::any get_slot(int32_t client) const;

  std::unique_ptr<server_state> state_;
};

}  // namespace qm
