#pragma once
// What a server of this process set on the socket it accepted for a connection of the test's own:
// the socket options that only the accepting side can see.

#include <chrono>
#include <cstdint>
#include <string>

#include "core/result.h"

namespace kelm::support {

// Connects to 127.0.0.1:port, sends `request` whole and waits for the first bytes of the answer,
// by which time the server has accepted the connection; then finds, among this process's open
// descriptors, the socket at the other end of it and answers whether TCP_NODELAY is set on it.
// Fails when the exchange fails or no such socket is open in this process (a server elsewhere).
Result<bool> accepted_socket_no_delay(std::uint16_t port, const std::string& request);

// Whether a server of this process has accepted the connection whose client end is `client_fd`,
// waiting up to `limit` for it to do so.
bool accepted_here(int client_fd, std::chrono::milliseconds limit);

}  // namespace kelm::support
