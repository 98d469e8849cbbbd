// The command-line client: discover servers, send one request, listen to
// notifications, and drive many clients to measure a server.

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "remote/connection.hpp"
#include "remote/discovery.hpp"
#include "remote/terminal_text.hpp"

namespace {

namespace remote = qm::remote;
using clock_type = std::chrono::steady_clock;

// Kept apart from 1, which the commands return for a run that failed, so a script can tell a wrong
// command line from a server that did not answer.
constexpr int EXIT_USAGE = 2;

// One row of the command table. split checks option names against the row, usage prints its usage
// line after an error, and main prints usage and help together for --help.
struct command {
  const char* name;
  const char* usage;
  const char* help;
  std::vector<std::string> options;  // each takes a value
};

// main finds a row here by name but picks the run function separately, so a new command needs a
// row and a branch there. An option missing from a row's list is refused before the command runs,
// even if its run function reads it.
const command COMMANDS[] = {
    {"discover",
     "quillmarigold discover [--timeout MS] [--port P] [HOST...]",
     "Sends the discovery phrase to each HOST, or with none to the broadcast address of every\n"
     "IPv4 interface, and prints the address of each server that answers within the timeout\n"
     "(default 1000 ms; port 18624). Exit 0 when one answered, 1 when none did.\n",
     {"--timeout", "--port"}},
    {"request",
     "quillmarigold request [--host H] [--port P] [--timeout MS] METHOD RESOURCE [BODY]",
     "Connects as a client (default 127.0.0.1, port 18642 and the one above), sends one request\n"
     "and prints its reply line. BODY is a JSON object in the server's dialect, such as\n"
     "'{\"key\": \"abc\"}'. Exit 1 when no reply comes within the timeout (default 2000 ms: the\n"
     "server answers no failed request) or the connection ends. A request is at most 65536\n"
     "bytes, its line and body together.\n",
     {"--host", "--port", "--timeout"}},
    {"listen",
     "quillmarigold listen [--host H] [--port P] [--seconds S] [--count N]",
     "Connects as a client and prints each notification as it comes, its METHOD RESOURCE line\n"
     "and then its object line, until N notifications, S seconds or the server's end\n"
     "(by default until the server's end). Control bytes are shown as \\xHH on a terminal.\n"
     "Exit 1 when the connection ends otherwise, for example when notifications come faster\n"
     "than they are printed (past 4096 or 1 MiB of them waiting).\n",
     {"--host", "--port", "--seconds", "--count"}},
    {"bench",
     "quillmarigold bench [--host H] [--port P] [--clients N] [--seconds S] [--body TEXT] "
     "[--method M] [--resource R]",
     "Drives N clients (default 8), each sending requests one after another for S seconds\n"
     "(default 3), by default POST aze/rty with the body '{\"key\": \"bench\"}'. Checks every\n"
     "reply against the first one and prints requests per second and latency percentiles.\n"
     "Exit 1 when any request failed or was answered differently.\n",
     {"--host", "--port", "--clients", "--seconds", "--body", "--method", "--resource"}},
};

const char* const GENERAL_USAGE =
    "usage: quillmarigold {discover|request|listen|bench} [OPTIONS] ... (--help for each)\n";

// The command line after the command's name. Keys keep their leading dashes, as in "--port", and
// an option that was not given has no entry, which is how number and text_option know to use the
// fallback.
struct arguments {
  std::map<std::string, std::string> options;
  std::vector<std::string> positional;
};

// Returns the exit code as well as printing, so that a caller can refuse its arguments with a
// single return statement.
int usage(const command& c, const std::string& why) {
  std::fprintf(stderr, "quillmarigold %s: %s\nusage: %s\n", c.name, why.c_str(), c.usage);
  return EXIT_USAGE;
}

// Options with their values, then the rest in order; none on an unknown
// option or a missing value. "--help" is an option with no value.
std::optional<arguments> split(const command& c, int argc, char** argv, std::string* why) {
  arguments a;
  for (int i = 0; i < argc; ++i) {
    const std::string word = argv[i];
    // Tested before the table lookup because no row lists --help, and the lookup would refuse it.
    if (word == "--help") {
      a.options[word] = "";
    } else if (word.starts_with("--")) {
      if (std::find(c.options.begin(), c.options.end(), word) == c.options.end()) {
        *why = "unknown option " + word;
        return std::nullopt;
      }
      if (i + 1 >= argc) {
        *why = word + " needs a value";
        return std::nullopt;
      }
      // Takes the next word whatever it looks like, so "--port --help" gives --port the text
      // "--help". A repeated option keeps its last value.
      a.options[word] = argv[++i];
    } else {
      // Words with a single dash, such as "-5", land here too, and operands may stand before,
      // between or after options.
      a.positional.push_back(word);
    }
  }
  return a;
}

// The option as a whole number from low to high, its fallback when absent;
// none when it is not one.
std::optional<int32_t> number(const arguments& a, const std::string& name, int32_t fallback,
                              int32_t low, int32_t high) {
  const auto found = a.options.find(name);
  // The fallback is returned without the range check, so callers pass one that is already valid.
  if (found == a.options.end()) return fallback;
  const std::string& text = found->second;
  char* end = nullptr;
  // strtol sets errno on overflow but does not clear it on success, so an old error would
  // otherwise make a good number look bad.
  errno = 0;
  const long value = std::strtol(text.c_str(), &end, 10);
  // Empty text needs its own test: strtol then stops at the terminating zero, as it does after a
  // complete number. "80x" fails because it stops at the x. The range is checked while the value
  // is still a long, so the cast below cannot cut it.
  if (text.empty() || *end != '\0' || errno != 0 || value < low || value > high)
    return std::nullopt;
  return static_cast<int32_t>(value);
}

std::string text_option(const arguments& a, const std::string& name, const std::string& fallback) {
  const auto found = a.options.find(name);
  return found == a.options.end() ? fallback : found->second;
}

// Server text as it came, or escaped for a terminal.
std::string shown(const std::string& text) {
  // Asked once and kept, since the answer is needed for several strings of every notification
  // printed.
  static const bool terminal = isatty(STDOUT_FILENO) == 1;
  return terminal ? remote::terminal_text(text) : text;
}

// Without the callback, notifications queue for next_notification; with it,
// they are dropped as they come, for commands that never look at them (so a
// flood of them fills no queue and ends no connection).
std::unique_ptr<remote::connection> connect_or_say(const std::string& host, int32_t port,
                                                   bool queue_notifications) {
  // A null callback is what selects queueing. The empty lambda replaces it for the commands that
  // read replies alone.
  remote::notification_callback drop = nullptr;
  if (!queue_notifications) drop = [](const remote::notification&) {};
  auto c = remote::connection::open(host, port, remote::CONNECT_TIMEOUT_MS, drop);
  if (!c) std::fprintf(stderr, "quillmarigold: cannot connect to %s port %d\n", host.c_str(), port);
  return c;
}

// Separates two kinds of failure: no result at all is reported as a usage error with exit 2, while
// an empty list means that nobody answered in time and gives 1.
int run_discover(const command& c, const arguments& a) {
  const auto timeout = number(a, "--timeout", 1000, 0, 3600000);
  const auto port = number(a, "--port", remote::DISCOVERY_PORT, 1, 65535);
  if (!timeout) return usage(c, "--timeout takes milliseconds");
  if (!port) return usage(c, "--port takes a port number");
  const auto found = remote::discover(a.positional, *timeout, *port);
  if (!found) return usage(c, "a host has no IPv4 address, or no socket could be made");
  for (const std::string& address : *found)
    std::printf("%s\n", address.c_str());
  return found->empty() ? 1 : 0;
}

int run_request(const command& c, const arguments& a) {
  // Stops at 65534 because the client also connects to the port one above, which must still be a
  // valid port.
  const auto port = number(a, "--port", remote::REQUEST_PORT, 1, 65534);
  const auto timeout = number(a, "--timeout", 2000, 0, 3600000);
  if (!port) return usage(c, "--port takes a port number below 65535");
  if (!timeout) return usage(c, "--timeout takes milliseconds");
  if (a.positional.size() < 2 || a.positional.size() > 3)
    return usage(c, "METHOD and RESOURCE are needed, BODY may follow");
  const std::string& method = a.positional[0];
  const std::string& resource = a.positional[1];
  const std::string body = a.positional.size() == 3 ? a.positional[2] : "";
  // The 2 counts the space between method and resource and the newline before the body. POST,
  // aze/rty and {"key": "abc"} make 4 + 7 + 14 + 2 = 27 bytes. Checked before connecting, so an
  // oversized request costs no connection.
  if (method.size() + resource.size() + body.size() + 2 > remote::MAX_REQUEST)
    return usage(c, "the request is longer than " + std::to_string(remote::MAX_REQUEST) + " bytes");
  auto connection = connect_or_say(text_option(a, "--host", remote::DEFAULT_HOST), *port, false);
  if (!connection) return 1;
  const remote::reply r = connection->request(method, resource, body, *timeout);
  if (r.status == 1) {
    std::printf("%s\n", shown(r.text).c_str());
    return 0;
  }
  // Status 0 is a timeout with the connection still up. What remains after 1 and 0 is an ended
  // connection, the case in which end_reason has something to tell.
  if (r.status == 0) {
    std::fprintf(stderr, "quillmarigold: no reply within %d ms (a failed request gets none)\n",
                 *timeout);
  } else {
    std::fprintf(stderr, "quillmarigold: the connection was closed before a reply: %s\n",
                 connection->end_reason().c_str());
  }
  return 1;
}

int run_listen(const command& c, const arguments& a) {
  const auto port = number(a, "--port", remote::REQUEST_PORT, 1, 65534);
  const auto seconds = number(a, "--seconds", 0, 0, 31536000);
  const auto count = number(a, "--count", 0, 0, INT32_MAX);
  if (!port) return usage(c, "--port takes a port number below 65535");
  if (!seconds) return usage(c, "--seconds takes a whole number of seconds");
  if (!count) return usage(c, "--count takes a whole number");
  if (!a.positional.empty()) return usage(c, "no operands are taken");
  auto connection = connect_or_say(text_option(a, "--host", remote::DEFAULT_HOST), *port, true);
  if (!connection) return 1;
  // Decided by the option's presence and not its value: "--seconds 0" ends at once, while leaving
  // it out sets no limit. For --count, 0 and absence both mean no limit.
  const bool timed = a.options.count("--seconds") != 0;
  // Taken after connecting, so the time spent on the connection does not shorten the listening.
  const auto until = clock_type::now() + std::chrono::seconds(*seconds);
  int32_t seen = 0;
  while (*count == 0 || seen < *count) {
    int32_t wait_ms = 1000;
    if (timed) {
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(until - clock_type::now());
      // The cast drops fractions, so less than a whole millisecond left already counts as the end.
      if (left.count() <= 0) break;
      // Waits in slices of at most a second: with 2300 ms left and nothing arriving, about 1000,
      // 1000 and 300. The cap is applied in 64 bits before the cast, since a year in milliseconds
      // does not fit in an int32_t.
      wait_ms = static_cast<int32_t>(std::min<int64_t>(left.count(), 1000));
    }
    const remote::notification n = connection->next_notification(wait_ms);
    if (n.status == -1) {
      // The server's end is how a listen ends; any other end is a failure.
      const std::string reason = connection->end_reason();
      std::fprintf(stderr, "quillmarigold: %s\n", reason.c_str());
      return reason == remote::ENDED_BY_SERVER ? 0 : 1;
    }
    // Nothing came in this slice; going round again rechecks the deadline.
    if (n.status == 0) continue;
    std::printf("%s %s\n%s\n", shown(n.method).c_str(), shown(n.resource).c_str(),
                shown(n.text).c_str());
    // Output to a pipe or file is buffered in blocks, so without this a reader would see
    // notifications long after they came.
    std::fflush(stdout);
    ++seen;
  }
  return 0;
}

// The value below which the share q of the sorted samples lie.
double percentile(const std::vector<int64_t>& sorted, double q) {
  if (sorted.empty()) return 0;
  // With 10 samples, q 0.50 picks index 5 and 0.999 picks index 9. The min keeps a q of 1 on the
  // last sample instead of one past it.
  const size_t at =
      std::min(sorted.size() - 1, static_cast<size_t>(q * static_cast<double>(sorted.size())));
  // Samples are in microseconds and the result in milliseconds: 1234 becomes 1.234.
  return static_cast<double>(sorted[at]) / 1000.0;
}

// Opens all connections, takes one reference reply, then runs a thread per connection until the
// deadline and merges their samples after the join. The lower bounds matter: one client is needed
// for connections[0], and a second of running keeps the rate's divisor above zero.
int run_bench(const command& c, const arguments& a) {
  const auto port = number(a, "--port", remote::REQUEST_PORT, 1, 65534);
  const auto clients = number(a, "--clients", 8, 1, 4096);
  const auto seconds = number(a, "--seconds", 3, 1, 3600);
  if (!port) return usage(c, "--port takes a port number below 65535");
  if (!clients) return usage(c, "--clients takes a number from 1 to 4096");
  if (!seconds) return usage(c, "--seconds takes a number from 1 to 3600");
  if (!a.positional.empty()) return usage(c, "no operands are taken");
  const std::string host = text_option(a, "--host", remote::DEFAULT_HOST);
  const std::string method = text_option(a, "--method", "POST");
  const std::string resource = text_option(a, "--resource", "aze/rty");
  const std::string body = text_option(a, "--body", "{\"key\": \"bench\"}");
  constexpr int32_t timeout_ms = 2000;

  // One after another: the server pairs connections in order of arrival.
  std::vector<std::unique_ptr<remote::connection>> connections;
  for (int32_t i = 0; i < *clients; ++i) {
    connections.push_back(connect_or_say(host, *port, false));
    if (!connections.back()) return 1;
  }
  // Sent before the clock starts, so it is in neither the count nor the latencies. The resource
  // must answer all clients alike: a reply carrying a counter or a client's id would be counted as
  // an error.
  const remote::reply first = connections[0]->request(method, resource, body, timeout_ms);
  if (first.status != 1) {
    std::fprintf(stderr, "quillmarigold: the first request got no reply\n");
    return 1;
  }

  std::atomic<int64_t> done{0};
  std::atomic<int64_t> errors{0};
  // One vector per thread, sized before the threads start and not resized while they run, so
  // samples are added without a lock. The two totals are atomic because all threads write them.
  std::vector<std::vector<int64_t>> latencies(connections.size());
  const auto start = clock_type::now();
  const auto until = start + std::chrono::seconds(*seconds);
  std::vector<std::thread> threads;
  for (size_t i = 0; i < connections.size(); ++i) {
    // The index is copied because the loop goes on changing it. The rest is captured by reference
    // and outlives the threads, which are joined below.
    threads.emplace_back([&, i] {
      // The deadline is looked at between requests, so one sent just before it may still run for
      // up to its timeout.
      while (clock_type::now() < until) {
        const auto sent = clock_type::now();
        const remote::reply r = connections[i]->request(method, resource, body, timeout_ms);
        const auto took = clock_type::now() - sent;
        if (r.status != 1 || r.text != first.text) {
          ++errors;
          // An ended connection cannot serve further requests, so its thread stops after one
          // error. A timeout or a differing reply is counted and the thread carries on.
          if (r.status == -1) return;
          continue;
        }
        latencies[i].push_back(std::chrono::duration_cast<std::chrono::microseconds>(took).count());
        ++done;
      }
    });
  }
  // The main thread has nothing else to do until the deadline, so it redraws one line with a
  // carriage return. Redirected error output is spared these lines.
  if (isatty(STDERR_FILENO)) {
    while (clock_type::now() < until) {
      std::this_thread::sleep_for(std::chrono::milliseconds(250));
      const double elapsed = std::chrono::duration<double>(clock_type::now() - start).count();
      std::fprintf(stderr, "\r%5.1f s  %lld requests  %lld errors", elapsed,
                   static_cast<long long>(done.load()), static_cast<long long>(errors.load()));
    }
  }
  for (std::thread& t : threads)
    t.join();
  if (isatty(STDERR_FILENO)) std::fprintf(stderr, "\n");
  // Measured again after the join, so requests that finished late are divided by the time they
  // really took: with --seconds 3 and a last reply at 3.4 s, the divisor is 3.4.
  const double elapsed = std::chrono::duration<double>(clock_type::now() - start).count();

  std::vector<int64_t> all;
  for (const auto& l : latencies)
    all.insert(all.end(), l.begin(), l.end());
  // percentile picks by position and relies on this order. Failed requests left no sample, so they
  // do not show in the latencies.
  std::sort(all.begin(), all.end());
  std::printf("%d clients, %.2f s: %lld requests, %lld errors\n", *clients, elapsed,
              static_cast<long long>(done.load()), static_cast<long long>(errors.load()));
  std::printf("requests per second: %.0f\n", static_cast<double>(done.load()) / elapsed);
  std::printf("latency ms: p50 %.3f, p99 %.3f, p99.9 %.3f\n", percentile(all, 0.50),
              percentile(all, 0.99), percentile(all, 0.999));
  return errors.load() == 0 ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fputs(GENERAL_USAGE, stderr);
    return EXIT_USAGE;
  }
  const std::string name = argv[1];
  if (name == "--help" || name == "help") {
    std::fputs(GENERAL_USAGE, stdout);
    return 0;
  }
  const command* found = nullptr;
  for (const command& c : COMMANDS) {
    if (name == c.name) found = &c;
  }
  if (found == nullptr) {
    std::fprintf(stderr, "quillmarigold: unknown command %s\n%s", name.c_str(), GENERAL_USAGE);
    return EXIT_USAGE;
  }
  std::string why;
  // Skips the program and command names, leaving the words that belong to the command.
  const std::optional<arguments> a = split(*found, argc - 2, argv + 2, &why);
  if (!a) return usage(*found, why);
  // Comes after split, so an unknown option is reported even beside --help, but before the run
  // functions, so help needs no METHOD or valid port.
  if (a->options.count("--help") != 0) {
    std::printf("usage: %s\n\n%s", found->usage, found->help);
    return 0;
  }
  if (name == "discover") return run_discover(*found, *a);
  if (name == "request") return run_request(*found, *a);
  if (name == "listen") return run_listen(*found, *a);
  // The name was found in the table, so after the three tests above it can only be bench.
  return run_bench(*found, *a);
}
