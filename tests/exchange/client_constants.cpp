// Prints the client side's protocol constants, one "NAME value" a line, for
// the clients of other languages to be checked against.

#include <cstdio>

#include "quillmarigold.hpp"

int main() {
  std::printf("DISCOVERY_PORT %d\n", qm::remote::DISCOVERY_PORT);
  std::printf("REQUEST_PORT %d\n", qm::remote::REQUEST_PORT);
  std::printf("DEFAULT_HOST %s\n", qm::remote::DEFAULT_HOST);
  std::printf("MAX_REQUEST %zu\n", qm::remote::MAX_REQUEST);
  std::printf("CONNECT_TIMEOUT_MS %d\n", qm::remote::CONNECT_TIMEOUT_MS);
  std::printf("MAX_LINE %zu\n", qm::remote::MAX_LINE);
  std::printf("DISCOVERY_PHRASE %s\n", qm::remote::DISCOVERY_PHRASE);
  std::printf("DISCOVERY_ANSWER %s\n", qm::remote::DISCOVERY_ANSWER);
  std::printf("ENDED_BY_SERVER %s\n", qm::remote::ENDED_BY_SERVER);
  std::printf("CLOSED_BY_CLIENT %s\n", qm::remote::CLOSED_BY_CLIENT);
  return 0;
}
