#include "server/acceptor.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <new>
#include <thread>
#include <vector>

#include "net/server_udp.hpp"
#include "server/lifecycle.hpp"
#include "server/messages.hpp"

namespace qm {

namespace {

constexpr auto ACCEPT_PAUSE = std::chrono::milliseconds(100);
constexpr size_t WAITING_PER_ADDRESS = 16;
constexpr size_t WAITING_IN_ALL = 1024;

bool out_of_descriptors(int err) {
  return err == EMFILE || err == ENFILE;
}

// Kept open to be given up when descriptors run out: see refuse_excess.
int open_spare() {
  return open("/dev/null", O_RDONLY | O_CLOEXEC);
}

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
  acceptor(core& k, server_pair* pair) : core_(k), pair_(pair), spare_(open_spare()) {}
  acceptor(const acceptor&) = delete;
  acceptor& operator=(const acceptor&) = delete;
  ~acceptor() {
    for (const waiting_connection& w : waiting_)
      close(w.fd);
    if (spare_ >= 0) close(spare_);
  }

  // One wait on both listeners, the wake descriptor and the hang-ups of the
  // waiting connections, then what it found; false once woken.
  bool serve_once() {
    drop_expired();
    polled_.clear();
    polled_.push_back({pair_->request_server->fd, POLLIN, 0});
    polled_.push_back({pair_->notification_server->fd, POLLIN, 0});
    polled_.push_back({pair_->wake_fd, POLLIN, 0});
    polled_.push_back({ended_thread_signal(core_), POLLIN, 0});
    for (const waiting_connection& w : waiting_)
      polled_.push_back({w.fd, POLLRDHUP, 0});
    const int ready = poll(polled_.data(), polled_.size(), poll_timeout_ms());
    if (ready < 0 && errno != EINTR) std::this_thread::sleep_for(ACCEPT_PAUSE);  // never spin
    if (ready <= 0) return true;
    if (polled_[2].revents != 0) return false;
    if (polled_[3].revents != 0) {
      uint64_t count;
      ssize_t ignored = read(ended_thread_signal(core_), &count, sizeof count);
      (void)ignored;
      join_ended_threads(core_);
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

  std::chrono::milliseconds pair_wait() const {
    return std::chrono::milliseconds(core_.settings.pair_wait_ms.load());
  }

  static bool hung_up(int fd) {
    pollfd p{fd, POLLRDHUP, 0};
    return poll(&p, 1, 0) == 1 && (p.revents & HANG_UP) != 0;
  }

  // Until the oldest waiting connection's time is up; forever when none waits.
  int poll_timeout_ms() const {
    if (waiting_.empty()) return -1;
    const auto left = waiting_.front().since + pair_wait() - std::chrono::steady_clock::now();
    const auto ms = std::chrono::ceil<std::chrono::milliseconds>(left).count();
    return static_cast<int>(std::max<decltype(ms)>(ms, 0));
  }

  // One accept on listener; a failure writes line 99. Out of descriptors,
  // the connection is refused with the spare one; without it, or out of
  // memory, every accept fails at once, and a pause keeps the acceptor from
  // spinning and flooding the log.
  bool accept_one(socket_server* listener, bool is_request) {
    // Another thread may take the spare's number while it is given up (the
    // runtime opens files now and then): the first descriptor free again
    // goes to the spare, before any connection.
    if (spare_ < 0) spare_ = open_spare();
    if (listener->accept_op(listener) == 1) return true;
    const int err = errno;
    report_socket(MSG_TCP_ACCEPT);
    if (out_of_descriptors(err) && refuse_excess(listener, is_request)) return false;
    if (out_of_descriptors(err) || err == ENOBUFS || err == ENOMEM)
      std::this_thread::sleep_for(ACCEPT_PAUSE);
    return false;
  }

  // The spare descriptor makes room to take the connection that waits and
  // close it at once (line 103): its peer learns now rather than when its
  // connect times out, and the backlog holds no excess a player would wait
  // behind. The waiting half it would have paired with goes too, so that the
  // refused client leaves no half behind for its next attempt to pair with.
  // False when no connection could be taken.
  bool refuse_excess(const socket_server* listener, bool is_request) {
    if (spare_ < 0) return false;
    close(spare_);
    sockaddr_in peer{};
    socklen_t length = sizeof peer;
    const int excess =
        accept4(listener->fd, reinterpret_cast<sockaddr*>(&peer), &length, SOCK_CLOEXEC);
    if (excess < 0) {
      spare_ = open_spare();
      return false;
    }
    // The line before the closes: whoever sees the client's end finds it.
    report(MSG_NO_DESCRIPTOR);
    close(excess);
    spare_ = open_spare();
    for (size_t i = 0; i < waiting_.size(); ++i) {
      if (waiting_[i].is_request != is_request && waiting_[i].address == peer.sin_addr.s_addr) {
        drop(i);
        break;
      }
    }
    return true;
  }

  // Whether address holds as many clients as it may already.
  bool address_full(in_addr_t address) const {
    const int32_t cap = core_.settings.clients_per_address.load();
    return cap > 0 && core_.clients.live_from(address) >= cap;
  }

  // Closed with no line: a half without its other half is no client.
  void drop(size_t i) {
    close(waiting_[i].fd);
    waiting_.erase(waiting_.begin() + static_cast<std::ptrdiff_t>(i));
  }

  void drop_expired() {
    const auto now = std::chrono::steady_clock::now();
    const auto wait = pair_wait();
    while (!waiting_.empty() && now - waiting_.front().since >= wait)
      drop(0);
  }

  void take(socket_server* listener, bool is_request) {
    if (!accept_one(listener, is_request)) return;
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
      if (address_full(fresh.address)) {
        report(MSG_ADDRESS_FULL);
        close(fresh.fd);
        drop(i);
        return;
      }
      pair_->request_server->client_fd = is_request ? fresh.fd : w.fd;
      pair_->notification_server->client_fd = is_request ? w.fd : fresh.fd;
      waiting_.erase(waiting_.begin() + static_cast<std::ptrdiff_t>(i));
      start_client(core_, pair_->request_server, pair_->notification_server);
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

  core& core_;
  server_pair* pair_;
  int spare_;                                // -1 while none could be opened
  std::vector<waiting_connection> waiting_;  // in order of arrival
  std::vector<pollfd> polled_;               // reused from one wait to the next
};

}  // namespace

void run_acceptor(core& k, server_pair* pair) {
  acceptor a(k, pair);
  for (;;) {
    try {
      if (!a.serve_once()) return;
    } catch (const std::bad_alloc&) {
      std::this_thread::sleep_for(ACCEPT_PAUSE);
    }
  }
}

}  // namespace qm
