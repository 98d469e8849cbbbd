#pragma once
// The discovery service: each datagram that holds the discovery phrase, or
// any initial piece of it, is answered with the answer phrase.

namespace qm {

struct socket_server;

// Answers discovery datagrams on the bound UDP endpoint until wake_fd is
// written (-1: for ever).
void serve_discovery(socket_server* endpoint, int wake_fd);

}  // namespace qm
