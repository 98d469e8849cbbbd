// The object API on a core of its own: its closures stand in for the core's
// handler tables and event pointers.

#include "server/server.hpp"

#include <arpa/inet.h>

#include <map>
#include <mutex>
#include <utility>

#include "server/client_loop.hpp"
#include "server/core.hpp"
#include "server/lifecycle.hpp"
#include "server/sends.hpp"
#include "server/services.hpp"

namespace qm {

namespace {

using handler_table = std::map<std::string, std::function<int32_t(request&)>, std::less<>>;

// The session whose handler or event runs on this thread, and its server's
// state: there, a client's record and address are found even once it has
// been removed (in its leave event) without a lookup.
struct served_session {
  const server_state* owner = nullptr;
  session* s = nullptr;
};
thread_local served_session serving;

// Sets serving for one call.
class serving_scope {
 public:
  // The member initializer copies the current value before the body overwrites it, so when one
  // served call nests inside another on this thread, leaving the inner one puts the outer session
  // back.
  serving_scope(const server_state* owner, session* s) : saved_(serving) { serving = {owner, s}; }
  ~serving_scope() { serving = saved_; }
  serving_scope(const serving_scope&) = delete;
  serving_scope& operator=(const serving_scope&) = delete;
  serving_scope(serving_scope&&) = delete;
  serving_scope& operator=(serving_scope&&) = delete;

 private:
  served_session saved_;
};

std::string address_text(const in_addr& a) {
  char text[INET_ADDRSTRLEN] = {};
  if (inet_ntop(AF_INET, &a, text, sizeof text) == nullptr) return {};
  return text;
}

}  // namespace

// The core calls back into this object through k.handlers: call runs a filed closure for a
// request, joined and left run the events. Each puts the session in serving first, so find can
// answer for it from inside the closure.
struct server_state final : core_handlers {
  explicit server_state(const server_options& o) : options(o) {}
  server_state(const server_state&) = delete;
  server_state& operator=(const server_state&) = delete;
  server_state(server_state&&) = delete;
  server_state& operator=(server_state&&) = delete;
  ~server_state() override = default;

  handler_result call(core& /*k*/, session& s, char method, const char* resource,
                      json_parser* body) override {
    // Any method character other than 'G' is looked up among the POST handlers.
    const handler_table& table = method == 'G' ? get : post;
    // The table's std::less<> compares a string_view with the keys directly, so a lookup builds no
    // std::string.
    const auto found = table.find(std::string_view(resource));
    if (found == table.end()) return handler_result::not_filed;
    const serving_scope scope(this, &s);
    request r(*this, s, method, resource, body);
    // Only -1 means failure: a handler giving 0 is served. One that ends with fail() gives -1 with
    // replied_ set, hence failed_replied; a bare -1 gives failed.
    if (found->second(r) != -1) return handler_result::served;
    return r.replied_ ? handler_result::failed_replied : handler_result::failed;
  }
  void joined(session& s) override {
    if (!join) return;
    const serving_scope scope(this, &s);
    join(s.view.client_id);
  }
  void left(session& s) override {
    if (!leave) return;
    const serving_scope scope(this, &s);
    leave(s.view.client_id);
  }

  // The session of client: the one served on this thread (its thread holds
  // it for the call), or the registry's.
  std::shared_ptr<session> find(int32_t client) {
    // The owner is compared first: it is null outside a served call, so serving.s is read only
    // when set. It also keeps servers apart, as client 3 of one may be served here while client 3
    // of another is asked for.
    if (serving.owner == this && serving.s->view.client_id == client)
      return std::shared_ptr<session>(std::shared_ptr<session>(), serving.s);
    return k.clients.get(client);
  }

  // Files what file does unless it runs: the tables and events are read
  // without a lock while it runs.
  template <class F>
  void file(F&& filing) {
    std::lock_guard hold(lock);
    // Start and stop change running under the same lock, so a filing lands wholly before a start
    // or is dropped without a word.
    if (!running) std::forward<F>(filing)();
  }

  // Kept apart from the core's settings, which receive the bound ports: a restart with port 0 asks
  // for a free pair again, not for the last one.
  const server_options options;
  core k;
  // Filed before the start, only read while it runs.
  handler_table get;
  handler_table post;
  std::function<void(int32_t)> join;
  std::function<void(int32_t)> leave;
  // Start and stop; running is under it.
  std::mutex lock;
  bool running = false;
};

request::request(server_state& owner, session& s, char method, std::string_view resource,
                 const json_parser* body)
    : owner_(owner), session_(s), method_(method), resource_(resource), body_(body) {}

int32_t request::client() const {
  return session_.view.client_id;
}

const std::string& request::address() const {
  // Converted at the first call and kept for the request; an empty result from a failed conversion
  // is tried again next time.
  if (address_.empty()) address_ = address_text(session_.peer);
  return address_;
}

std::string_view request::method() const {
  return method_ == 'G' ? "GET" : "POST";
}

std::string_view request::resource() const {
  return resource_;
}

const json_parser* request::body() const {
  return body_;
}

int32_t request::reply(const json_encoder& body) {
  // Set whatever the send gives, so a handler that tried to reply and then gives -1 counts as
  // failed_replied even if nothing went out.
  replied_ = true;
  return reply_to(owner_.k, session_, body);
}

deferred_reply request::defer() {
  // The hold is taken before the handler returns, and the matching release comes from the
  // deferred_reply, whose shared pointer keeps the session alive after this request object is
  // gone.
  hold_requests(session_);
  replied_ = true;
  return {&owner_, session_.shared_from_this()};
}

deferred_reply::deferred_reply(server_state* owner, std::shared_ptr<session> s)
    : owner_(owner), session_(std::move(s)), client_(session_->view.client_id) {}

deferred_reply::deferred_reply(deferred_reply&& other) noexcept
    : owner_(other.owner_), session_(std::move(other.session_)), client_(other.client_) {
  other.owner_ = nullptr;
}

deferred_reply& deferred_reply::operator=(deferred_reply&& other) noexcept {
  if (this != &other) {
    // Lets go of the request this object already held before taking over the other's; otherwise
    // that client's next request would keep waiting.
    release();
    owner_ = other.owner_;
    session_ = std::move(other.session_);
    client_ = other.client_;
    other.owner_ = nullptr;
  }
  return *this;
}

deferred_reply::~deferred_reply() {
  release();
}

void deferred_reply::release() {
  // A null session_ marks an object that is empty, moved from or already released, so repeated
  // calls are harmless.
  if (session_ == nullptr) return;
  release_requests(session_);
  session_.reset();
}

int32_t deferred_reply::reply(const json_encoder& body) {
  if (session_ == nullptr) return 0;
  const int32_t sent = reply_to(owner_->k, *session_, body);
  // After the send, so that the next request's reply cannot overtake this one, and also when the
  // send failed. A second reply() then finds no session and gives 0.
  release();
  return sent;
}

int32_t request::fail(int32_t code, std::string_view text) {
  json_encoder body;
  add_integer(&body, "code", code);
  // The view need not end in a zero byte, so it is copied into a string first; the text stops at
  // the first zero byte inside it.
  add_string(&body, "etat", std::string(text).c_str());
  reply(body);
  return -1;
}

server::server(server_options options) : state_(std::make_unique<server_state>(options)) {
  // A plain pointer to the heap object that state_ owns, so it stays valid as long as the core,
  // which lives inside that object.
  state_->k.handlers = state_.get();
}

server::~server() {
  stop();
}

void server::on(std::string_view method, std::string_view resource,
                std::function<int32_t(request&)> handler) {
  handler_table* table = method == "GET"    ? &state_->get
                         : method == "POST" ? &state_->post
                                            : nullptr;
  if (table == nullptr) return;
  // The handler is moved only if file runs the lambda, which it does before returning, so
  // capturing by reference is enough.
  state_->file([&] { (*table)[std::string(resource)] = std::move(handler); });
}

void server::on_join(std::function<void(int32_t)> event) {
  state_->file([&] { state_->join = std::move(event); });
}

void server::on_leave(std::function<void(int32_t)> event) {
  state_->file([&] { state_->leave = std::move(event); });
}

bool server::start() {
  server_state& st = *state_;
  std::lock_guard hold(st.lock);
  if (st.running) return false;
  const server_options& o = st.options;
  core_settings& settings = st.k.settings;
  // Negative options become 0 here and below: a quiet_time_ms of -5 is stored as 0.
  settings.quiet_time_ms = std::max<int32_t>(o.quiet_time_ms, 0);
  settings.send_time_limit_ms = std::max<int32_t>(o.send_time_limit_ms, 0);
  settings.send_queue_limit = o.send_queue_limit;
  settings.failure_limit = std::max<int32_t>(o.failure_limit, 0);
  settings.pair_wait_ms = std::max<int32_t>(o.pair_wait_ms, 0);
  settings.clients_per_address = std::max<int32_t>(o.clients_per_address, 0);
  settings.request_time_limit_ms = std::max<int32_t>(o.request_time_limit_ms, 0);
  settings.error_replies = o.error_replies;
  settings.io_threads = std::max<int32_t>(o.io_threads, 0);
  if (launch_discovery(st.k, o.discovery_port) == 0) return false;
  if (launch_acceptor(st.k, o.request_port) == 0) {
    // Discovery already runs at this point and has to be ended; running is still false, so a later
    // start() may try again.
    qm::stop(st.k);
    return false;
  }
  st.running = true;
  return true;
}

void server::stop() {
  server_state& st = *state_;
  std::lock_guard hold(st.lock);
  if (!st.running) return;
  // running stays true on this path, so filings are still refused and a stop() from another thread
  // can still do the work.
  if (qm::stop(st.k) == -1) return;  // from a thread of the library's own
  st.running = false;
}

int32_t server::request_port() const {
  return state_->k.settings.request_port;
}

int32_t server::discovery_port() const {
  return state_->k.settings.discovery_port;
}

int32_t server::send(int32_t client, const json_encoder& body) {
  return send_client(state_->k, client, body);
}

int32_t server::notify(int32_t client, std::string_view method, std::string_view resource,
                       const json_encoder& body) {
  // Asks the registry and not find, so a client already removed gives 0 here even in its leave
  // event, where address() and the record still answer.
  const std::shared_ptr<session> s = state_->k.clients.get(client);
  if (s == nullptr) return 0;
  return notify_session(state_->k, *s, method, resource, body);
}

int32_t server::notify_all(std::string_view method, std::string_view resource,
                           const json_encoder& body) {
  return qm::notify_all(state_->k, method, resource, body);
}

std::optional<std::string> server::address(int32_t client) const {
  const std::shared_ptr<session> s = state_->find(client);
  if (s == nullptr) return std::nullopt;
  return address_text(s->peer);
}

int32_t server::set_slot(int32_t client, std::any record) {
  const std::shared_ptr<session> s = state_->find(client);
  if (s == nullptr) return 0;
  std::lock_guard hold(s->data_lock);
  s->data = std::move(record);
  return 1;
}

std::any server::get_slot(int32_t client) const {
  const std::shared_ptr<session> s = state_->find(client);
  if (s == nullptr) return {};
  std::lock_guard hold(s->data_lock);
  // The copy is made before hold unlocks, and hold, declared after s, unlocks before the session
  // can go.
  return s->data;
}

}  // namespace qm
