// Closed-loop load on a running server: N clients, each a request connection
// and then a notification connection from the same local address, each pair
// confirmed by one answered request before the next is opened (the server
// pairs connections in order of acceptance). Then every client sends its next
// request as soon as its reply is in; every reply is checked byte for byte
// against the first. A few epoll threads carry all the clients, so the
// driver's own cost stays small beside the server's.
//
//   load_driver [--host 127.0.0.1] [--port 18642] [--clients 1] [--seconds 5]
//               [--warmup 1] [--pid SERVER_PID] [--threads T] [--timeout-ms 2000]
//               [--request TEXT] [--label NAME]
//
// Prints one line of name=value fields: requests per second and latency
// percentiles over the measured window, and with --pid the server's CPU in
// cores and in CPU-microseconds per request over the same window (from
// /proc/PID/stat). Exit status 1 when a reply was wrong, late or missing, 2
// when the run could not be set up.

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

using clock_type = std::chrono::steady_clock;

// A pid of 0 means the server's CPU is not sampled, and threads of 0 lets main choose the count.
// The request is sent exactly as given, with no newline added.
struct options {
  std::string host = "127.0.0.1";
  int port = 18642;
  int clients = 1;
  double seconds = 5;
  double warmup = 1;
  int pid = 0;
  int threads = 0;
  int timeout_ms = 2000;
  std::string request = "POST aze/rty\n{\"key\": \"abc\"}";
  std::string label;
};

// Ends the process with status 2, so callers need no error path of their own.
[[noreturn]] void usage(const char* why) {
  std::fprintf(stderr,
               "load_driver: %s\nusage: load_driver [--host H] [--port P] [--clients N] "
               "[--seconds S] [--warmup W] [--pid PID] [--threads T] [--timeout-ms MS] "
               "[--request TEXT] [--label NAME]\n",
               why);
  std::exit(2);
}

options parse_options(int argc, char** argv) {
  options o;
  // Options come as name and value pairs, hence the step of two; the check for a missing value
  // comes before argv[i + 1] is used as one.
  for (int i = 1; i < argc; i += 2) {
    const std::string name = argv[i];
    if (i + 1 >= argc) usage(("no value for " + name).c_str());
    const char* value = argv[i + 1];
    if (name == "--host")
      o.host = value;
    else if (name == "--port")
      o.port = std::atoi(value);
    else if (name == "--clients")
      o.clients = std::atoi(value);
    else if (name == "--seconds")
      o.seconds = std::atof(value);
    else if (name == "--warmup")
      o.warmup = std::atof(value);
    else if (name == "--pid")
      o.pid = std::atoi(value);
    else if (name == "--threads")
      o.threads = std::atoi(value);
    else if (name == "--timeout-ms")
      o.timeout_ms = std::atoi(value);
    else if (name == "--request")
      o.request = value;
    else if (name == "--label")
      o.label = value;
    else
      usage(("unknown option " + name).c_str());
  }
  // The port stops at 65534 because notifications use the next one up. Text that is not a number
  // reads as 0, so "--clients abc" is refused here too.
  if (o.clients < 1 || o.seconds <= 0 || o.warmup < 0 || o.timeout_ms < 1 || o.port < 1 ||
      o.port > 65534)
    usage("a value is out of range");
  return o;
}

// Returns a blocking socket the caller must close, or -1. The host must be a dotted IPv4 address,
// as no name is resolved. When local is given the socket is bound to it before connecting;
// otherwise the system picks the address.
int connect_to(const options& o, int port, const sockaddr_in* local) {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return -1;
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(static_cast<uint16_t>(port));
  if (inet_pton(AF_INET, o.host.c_str(), &to.sin_addr) != 1 ||
      (local && bind(fd, reinterpret_cast<const sockaddr*>(local), sizeof *local) != 0) ||
      connect(fd, reinterpret_cast<const sockaddr*>(&to), sizeof to) != 0) {
    close(fd);
    return -1;
  }
  const int on = 1;
  // Without this a small request could be held back waiting for an acknowledgement, and the delay
  // would show up as server latency.
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  return fd;
}

// Blocking exchange of the confirming request: the reply up to its newline.
std::optional<std::string> exchange(int fd, const std::string& request, int timeout_ms) {
  if (write(fd, request.data(), request.size()) != static_cast<ssize_t>(request.size()))
    return std::nullopt;
  std::string reply;
  // One deadline covers the whole reply, not each read: with 2000 ms, a first piece after 1500 ms
  // leaves 500 ms for the rest.
  const auto deadline = clock_type::now() + std::chrono::milliseconds(timeout_ms);
  // Only the last byte received is tested, so a newline in the middle of a chunk does not end the
  // reply.
  while (reply.empty() || reply.back() != '\n') {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - clock_type::now());
    pollfd p{fd, POLLIN, 0};
    if (left.count() <= 0 || poll(&p, 1, static_cast<int>(left.count())) != 1) return std::nullopt;
    char buffer[4096];
    const ssize_t n = read(fd, buffer, sizeof buffer);
    if (n <= 0) return std::nullopt;
    reply.append(buffer, static_cast<size_t>(n));
  }
  return reply;
}

// Used by one thread at a time: main while connecting, one drive thread during the load, then main
// again after the join, which closes both sockets. sent and got belong to the single request in
// flight; done means no more will be sent.
struct client {
  int requests = -1;
  int notifications = -1;
  clock_type::time_point sent;
  std::string got;
  bool done = false;
};

// Each thread writes its own tally without locking, and main adds them up after the join. A
// request can count in several fields: one that times out raises both timeouts and lost.
struct tally {
  uint64_t requests = 0;  // completed inside the window
  uint64_t replies = 0;   // every right reply
  uint64_t mismatches = 0, timeouts = 0, closed = 0, extra = 0, lost = 0;
  uint64_t notification_bytes = 0;
  std::vector<uint32_t> latency_ns;
};

// Half open: a reply completed exactly at start counts, one completed exactly at end does not.
struct window {
  clock_type::time_point start, end;
};

// Runs its share of the clients until the window ends.
void drive(std::vector<client*> mine, const options& o, const std::string& reference, window w,
           tally* t) {
  const int ep = epoll_create1(0);
  if (ep < 0) {
    t->lost += mine.size();
    return;
  }
  const auto timeout = std::chrono::milliseconds(o.timeout_ms);
  // Clients still exchanging requests; the main loop runs until this reaches 0.
  size_t live = 0;
  // Must run once per client, as a second call would take live down again and, being unsigned, it
  // could wrap past 0. The sockets stay open for main to close.
  auto drop = [&](client* c) {
    c->done = true;
    epoll_ctl(ep, EPOLL_CTL_DEL, c->requests, nullptr);
    --live;
  };
  auto send = [&](client* c) {
    // The time is taken before the write, so latency includes the cost of sending.
    c->sent = clock_type::now();
    c->got.clear();
    // A partial write is treated like a failed one: the client is dropped rather than the rest of
    // the request being sent later.
    if (write(c->requests, o.request.data(), o.request.size()) !=
        static_cast<ssize_t>(o.request.size())) {
      ++t->closed;
      ++t->lost;
      drop(c);
    }
  };
  for (size_t i = 0; i < mine.size(); ++i) {
    client* c = mine[i];
    // The confirming exchange is over, so both sockets can stop blocking; from here a read with
    // nothing to give must not hold up the thread's other clients.
    fcntl(c->requests, F_SETFL, O_NONBLOCK);
    fcntl(c->notifications, F_SETFL, O_NONBLOCK);
    epoll_event e{};
    e.events = EPOLLIN;
    // The tag carries the client's index and which socket it is: client 3 gets 6 for requests and
    // 7 for notifications, and 7 / 2 gives back 3 while 7 % 2 marks the notification side.
    e.data.u64 = i * 2;
    epoll_ctl(ep, EPOLL_CTL_ADD, c->requests, &e);
    e.data.u64 = i * 2 + 1;
    epoll_ctl(ep, EPOLL_CTL_ADD, c->notifications, &e);
    ++live;
  }
  // Sending waits until every client is registered and counted in live, since a failed send drops
  // its client at once.
  for (client* c : mine)
    send(c);

  // Room for both sockets of every client in one wait, and at least one entry because epoll_wait
  // refuses a size of 0.
  std::vector<epoll_event> events(std::max<size_t>(mine.size() * 2, 1));
  char buffer[4096];
  auto next_check = clock_type::now() + std::chrono::milliseconds(100);
  while (live > 0) {
    // The 50 ms limit wakes the loop even when nothing arrives, so that silent clients still reach
    // the timeout check below.
    const int n = epoll_wait(ep, events.data(), static_cast<int>(events.size()), 50);
    for (int k = 0; k < n; ++k) {
      client* c = mine[events[k].data.u64 / 2];
      if (events[k].data.u64 % 2 == 1) {
        const ssize_t got = read(c->notifications, buffer, sizeof buffer);
        // Notifications are drained and only their bytes counted. A closed connection has to be
        // unregistered, as epoll would otherwise report it again on every wait; the client's
        // requests carry on without it.
        if (got > 0)
          t->notification_bytes += static_cast<uint64_t>(got);
        else if (got == 0 || errno != EAGAIN)
          epoll_ctl(ep, EPOLL_CTL_DEL, c->notifications, nullptr);
        continue;
      }
      if (c->done) continue;
      const ssize_t got = read(c->requests, buffer, sizeof buffer);
      if (got < 0 && errno == EAGAIN) continue;
      if (got <= 0) {
        ++t->closed;
        ++t->lost;
        drop(c);
        continue;
      }
      c->got.append(buffer, static_cast<size_t>(got));
      // A reply may come in pieces: for a reference of 30 bytes, a read of 12 waits for 18 more. A
      // reply shorter than the reference never completes and ends as a timeout.
      if (c->got.size() < reference.size()) continue;
      // With one request in flight, surplus bytes answer nothing that was asked. Later replies
      // could no longer be told apart, so the client is dropped.
      if (c->got.size() > reference.size()) {
        ++t->extra;
        ++t->lost;
        drop(c);
        continue;
      }
      // Taken before the comparison, so checking the reply does not add to its latency.
      const auto now = clock_type::now();
      // A wrong reply of the right length leaves the next one starting where it should, so the
      // client goes on.
      if (c->got != reference)
        ++t->mismatches;
      else
        ++t->replies;
      // The moment of completion decides: a request sent during the warm-up and answered in the
      // window counts, one answered after the end does not. Wrong replies count here too.
      // Latencies are capped at about 4.29 s, the most 32 bits of nanoseconds hold.
      if (now >= w.start && now < w.end) {
        ++t->requests;
        t->latency_ns.push_back(static_cast<uint32_t>(std::min<int64_t>(
            std::chrono::duration_cast<std::chrono::nanoseconds>(now - c->sent).count(),
            UINT32_MAX)));
      }
      // Past the end nothing new is sent, but the reply in flight has been waited for and checked
      // first.
      if (now >= w.end)
        drop(c);
      else
        send(c);
    }
    const auto now = clock_type::now();
    // Scanning every client on each wake would be costly, so it is done at most every 100 ms. A
    // timeout is therefore noticed somewhat late, by roughly 150 ms at worst when the thread is
    // otherwise idle.
    if (now < next_check) continue;
    next_check = now + std::chrono::milliseconds(100);
    for (client* c : mine) {
      // This also bounds the run: a client whose reply never comes is dropped here, so live can
      // still reach 0.
      if (!c->done && now - c->sent > timeout) {
        ++t->timeouts;
        ++t->lost;
        drop(c);
      }
    }
  }
  close(ep);
}

// utime + stime of the whole process, in seconds.
std::optional<double> process_cpu(int pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // The process name stands in parentheses and may itself hold spaces or parentheses, so fields
  // are counted from the last one. If the file could not be read the text is empty and there is no
  // result.
  const size_t paren = text.rfind(')');
  if (paren == std::string::npos) return std::nullopt;
  std::istringstream fields(text.substr(paren + 2));
  std::string field;
  uint64_t utime = 0, stime = 0;
  // After ") " the text begins at field 3, the state; utime is field 14 and stime field 15.
  for (int i = 3; i <= 15 && fields >> field; ++i) {
    if (i == 14) utime = std::strtoull(field.c_str(), nullptr, 10);
    if (i == 15) stime = std::strtoull(field.c_str(), nullptr, 10);
  }
  // The kernel counts in clock ticks: at 100 a second, 250 ticks are 2.5 s.
  return static_cast<double>(utime + stime) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

// CPU time of the driver's own process, user and system, over all its threads.
double own_cpu() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

// Needs the values in ascending order. The position is p times the count, rounded down and kept
// within the list: 200 values at 0.50 give index 100, and 10 values at 0.999 give index 9, the
// last. Nanoseconds become microseconds; an empty list gives 0.
double percentile_us(const std::vector<uint32_t>& sorted, double p) {
  if (sorted.empty()) return 0;
  const size_t at =
      std::min(sorted.size() - 1, static_cast<size_t>(p * static_cast<double>(sorted.size())));
  return sorted[at] / 1000.0;
}

}  // namespace

int main(int argc, char** argv) {
  const options o = parse_options(argc, argv);

  // Connection phase, one pair at a time.
  std::vector<client> clients(static_cast<size_t>(o.clients));
  std::string reference;
  uint64_t first_mismatches = 0;
  const auto connect_start = clock_type::now();
  for (client& c : clients) {
    c.requests = connect_to(o, o.port, nullptr);
    sockaddr_in local{};
    socklen_t length = sizeof local;
    if (c.requests < 0 ||
        getsockname(c.requests, reinterpret_cast<sockaddr*>(&local), &length) != 0) {
      std::fprintf(stderr, "load_driver: no request connection for client %zu: %s\n",
                   &c - clients.data(), std::strerror(errno));
      return 2;
    }
    // Keeps the address the request connection was given but lets the system choose another port
    // for the second socket.
    local.sin_port = 0;
    c.notifications = connect_to(o, o.port + 1, &local);
    if (c.notifications < 0) {
      std::fprintf(stderr, "load_driver: no notification connection for client %zu: %s\n",
                   &c - clients.data(), std::strerror(errno));
      return 2;
    }
    const std::optional<std::string> reply = exchange(c.requests, o.request, o.timeout_ms);
    if (!reply) {
      std::fprintf(stderr, "load_driver: client %zu got no first reply\n", &c - clients.data());
      return 2;
    }
    // The first client's reply becomes the reference. Later clients that differ are counted, yet
    // still take part in the load.
    if (reference.empty())
      reference = *reply;
    else if (*reply != reference)
      ++first_mismatches;
  }
  const double connect_ms =
      std::chrono::duration<double, std::milli>(clock_type::now() - connect_start).count();

  // Load phase.
  const int cores = static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
  // A given count is capped at the number of clients, so no thread is left without one. Otherwise
  // there is a thread for every two clients, up to the cores: 9 clients on 8 cores get 5, 100
  // clients get 8.
  const int thread_count =
      o.threads > 0 ? std::min(o.threads, o.clients) : std::min(cores, (o.clients + 1) / 2);
  window w;
  // Both ends are fixed before any thread starts, so all threads measure the same window; the
  // warm-up includes the time taken to start them.
  w.start = clock_type::now() + std::chrono::duration_cast<clock_type::duration>(
                                    std::chrono::duration<double>(o.warmup));
  w.end = w.start + std::chrono::duration_cast<clock_type::duration>(
                        std::chrono::duration<double>(o.seconds));
  // Sized once and not resized afterwards, because the threads hold pointers to its elements, as
  // they do to those of clients.
  std::vector<tally> tallies(static_cast<size_t>(thread_count));
  std::vector<std::thread> threads;
  // Room for about a million replies a second in all, so that the window
  // rarely reallocates.
  const size_t expected = static_cast<size_t>(o.seconds * 1e6 / thread_count);
  for (int k = 0; k < thread_count; ++k) {
    std::vector<client*> mine;
    // Clients are dealt out in turn: 5 clients on 2 threads give 0, 2, 4 and 1, 3.
    for (size_t i = static_cast<size_t>(k); i < clients.size();
         i += static_cast<size_t>(thread_count))
      mine.push_back(&clients[i]);
    // With 5 s and 4 threads this is room for 1,250,000 latencies each.
    tallies[static_cast<size_t>(k)].latency_ns.reserve(expected);
    // The options and the reference are shared by reference; they outlive the threads, which are
    // joined below.
    threads.emplace_back(drive, std::move(mine), std::cref(o), std::cref(reference), w,
                         &tallies[static_cast<size_t>(k)]);
  }
  // CPU is sampled at the two edges of the window while the threads run, so neither the warm-up
  // nor the wait for last replies is included.
  std::this_thread::sleep_until(w.start);
  const std::optional<double> server_before = o.pid ? process_cpu(o.pid) : std::nullopt;
  const double own_before = own_cpu();
  std::this_thread::sleep_until(w.end);
  const std::optional<double> server_after = o.pid ? process_cpu(o.pid) : std::nullopt;
  const double own_after = own_cpu();
  // The tallies may be read and the sockets closed only once every thread has finished.
  for (std::thread& t : threads)
    t.join();
  for (client& c : clients) {
    close(c.requests);
    close(c.notifications);
  }

  tally all;
  all.mismatches = first_mismatches;
  // The confirming replies count as well: 3 clients with 1 mismatch start this at 2.
  all.replies = clients.size() - first_mismatches;
  for (tally& t : tallies) {
    all.requests += t.requests;
    all.replies += t.replies;
    all.mismatches += t.mismatches;
    all.timeouts += t.timeouts;
    all.closed += t.closed;
    all.extra += t.extra;
    all.lost += t.lost;
    all.notification_bytes += t.notification_bytes;
    all.latency_ns.insert(all.latency_ns.end(), t.latency_ns.begin(), t.latency_ns.end());
  }
  std::sort(all.latency_ns.begin(), all.latency_ns.end());
  // Lost clients are left out, since a client lost to a timeout, a closed connection or surplus
  // bytes is already in one of these counts.
  const uint64_t errors = all.mismatches + all.timeouts + all.closed + all.extra;
  // At least 1, so the per-request figures do not divide by zero when nothing completed.
  const double requests = static_cast<double>(std::max<uint64_t>(all.requests, 1));

  std::printf(
      "%s%s%sclients=%d requests=%llu seconds=%.3f rps=%.0f p50_us=%.1f p99_us=%.1f "
      "p999_us=%.1f errors=%llu",
      o.label.empty() ? "" : "label=", o.label.c_str(), o.label.empty() ? "" : " ", o.clients,
      static_cast<unsigned long long>(all.requests), o.seconds,
      static_cast<double>(all.requests) / o.seconds, percentile_us(all.latency_ns, 0.50),
      percentile_us(all.latency_ns, 0.99), percentile_us(all.latency_ns, 0.999),
      static_cast<unsigned long long>(errors));
  // Left out unless both samples were read, for instance when the server ended during the window.
  if (server_before && server_after) {
    // For example, 2.5 s of CPU over a 5 s window with 100,000 requests prints 0.50 cores and
    // 25.00 microseconds per request.
    const double cpu = *server_after - *server_before;
    std::printf(" srv_cpu=%.2f srv_us_per_req=%.2f", cpu / o.seconds, cpu * 1e6 / requests);
  }
  std::printf(
      " drv_cpu=%.2f drv_us_per_req=%.2f threads=%d mismatches=%llu timeouts=%llu "
      "closed=%llu extra=%llu lost_clients=%llu replies=%llu notif_bytes=%llu "
      "connect_ms=%.1f\n",
      (own_after - own_before) / o.seconds, (own_after - own_before) * 1e6 / requests, thread_count,
      static_cast<unsigned long long>(all.mismatches),
      static_cast<unsigned long long>(all.timeouts), static_cast<unsigned long long>(all.closed),
      static_cast<unsigned long long>(all.extra), static_cast<unsigned long long>(all.lost),
      static_cast<unsigned long long>(all.replies),
      static_cast<unsigned long long>(all.notification_bytes), connect_ms);
  return errors > 0 ? 1 : 0;
}
