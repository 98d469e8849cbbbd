/*
 * Makes, binds and frees the socket records of the endpoint modules, and words their failure
 * lines. A record starts in new_endpoint and ends in release_endpoint, after which its pointer is
 * dead. Both report functions set serrno, then pass a stack-built line through write_line to the
 * flood-limited log writer.
 */
#include "net/endpoint.hpp"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <new>

#include "log/error.hpp"

namespace qm {

namespace {

// A line is at most a few hundred bytes; a longer one is cut, never overrun.
constexpr size_t LINE_SIZE = 512;

void write_line(const char* module, int32_t number, char* line, int length) {
  if (length <= 0) return;
  size_t size = static_cast<size_t>(length);
  if (size >= LINE_SIZE) {
    // snprintf gives the uncut length: for 600, the buffer holds 511 characters and a NUL, so byte
    // 510 becomes the newline.
    size = LINE_SIZE - 1;
    line[size - 1] = '\n';
  }
  write_error_line(module, number, line, size);
}

}  // namespace

socket_server* new_endpoint(os::socket_type type) {
  auto* s = new (std::nothrow) socket_server{};
  if (s == nullptr) {
    errno = ENOMEM;
    return nullptr;
  }
  s->fd = os::socket_open(type);
  if (s->fd < 0) {
    // Saved because delete may change errno, which the caller reports.
    int err = errno;
    delete s;
    errno = err;
    return nullptr;
  }
  // Zero would be a valid descriptor.
  s->client_fd = -1;
  s->peer_addr_len = sizeof(sockaddr_in);
  return s;
}

int bind_any(socket_server* s, int32_t port) {
  // The cast wraps: 65537 binds port 1.
  const os::ipv4 any{os::ANY_ADDRESS, static_cast<uint16_t>(port)};
  s->local_addr = os::to_sockaddr(any);
  return os::socket_bind(s->fd, any);
}

void release_endpoint(socket_server* s) {
  int saved = errno;
  os::socket_close(s->fd);
  delete s;
  errno = saved;
}

void report_failure(const char* module, net_message m, int32_t code, int err) {
  serrno = code;
  char description[256];
  const char* text = os::error_text(err, description, sizeof description);
  char line[LINE_SIZE];
  int length = std::snprintf(line, sizeof line, "Erreur dans le fichier %s ligne %d, %s: %s\n",
                             module, m.line, m.text, text);
  write_line(module, m.line, line, length);
  // Formatting and writing may have changed errno.
  errno = err;
}

void report_plain_failure(const char* module, net_message m, int32_t code) {
  int saved = errno;
  serrno = code;
  char line[LINE_SIZE];
  int length = std::snprintf(line, sizeof line, "Erreur dans le fichier %s ligne %d, %s\n", module,
                             m.line, m.text);
  write_line(module, m.line, line, length);
  errno = saved;
}

}  // namespace qm
