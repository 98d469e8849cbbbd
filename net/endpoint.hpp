#pragma once
// Pieces shared by the UDP and TCP endpoints: record allocation, the bind to
// every local address, the release of an endpoint, and the error lines.

#include <cstdint>

#include "server_udp.hpp"

namespace qm {

// One fixed message of an endpoint module: its line number and French text.
struct net_message {
  int32_t line;
  const char* text;
};

// A fresh record holding a new IPv4 socket of the type in fd, every other
// field zero but client_fd -1 and peer_addr_len 16. nullptr with errno set
// when the memory or the socket cannot be had.
socket_server* new_endpoint(os::socket_type type);

// Fills local_addr with every local IPv4 address and the low 16 bits of port,
// then binds fd to it. Gives bind's result (0 or -1, errno set).
int bind_any(socket_server* s, int32_t port);

// Closes fd and frees the record; errno is left as it was.
void release_endpoint(socket_server* s);

// Stores code in serrno and writes "Erreur dans le fichier <module> ligne N, "
// followed by the perror form of the text for the system error err, as one
// write so the lines of concurrent threads stay whole. errno ends as err.
void report_failure(const char* module, net_message m, int32_t code, int err);

// The same for a failure that has no system error: prefix, text, newline.
void report_plain_failure(const char* module, net_message m, int32_t code);

}  // namespace qm
