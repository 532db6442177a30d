/*
 * Inspects a loopback TCP connection from the accepting side, which works because client and
 * server share this process. Both entry points take the client's two addresses, swap their roles
 * and let socket_between search the open descriptors for the socket with those ends. One makes its
 * own connection and reads TCP_NODELAY from the match; the other polls until a match appears.
 */
#include "support/accepted_socket.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <thread>

namespace kelm::support {

namespace {

bool same_address(const sockaddr_in& a, const sockaddr_in& b) {
  return a.sin_family == b.sin_family && a.sin_port == b.sin_port && a.sin_addr.s_addr == b.sin_addr.s_addr;
}

// The descriptor of this process whose local end is `local` and whose peer is `peer`; -1 when
// none is open.
int socket_between(const sockaddr_in& local, const sockaddr_in& peer) {
  // If /proc/self/fd cannot be opened, the iterator starts at its end instead of throwing, and the
  // answer is -1.
  std::error_code error;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd", error)) {
    int fd = -1;
    try {
      fd = std::stoi(entry.path().filename().string());
    } catch (...) {
      continue;
    }
    struct stat info{};
    if (::fstat(fd, &info) != 0 || !S_ISSOCK(info.st_mode)) continue;
    sockaddr_in mine{};
    sockaddr_in theirs{};
    socklen_t size = sizeof mine;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&mine), &size) != 0 || size != sizeof mine) continue;
    size = sizeof theirs;
    // A listening socket has no peer, so this call fails for it and it is passed over.
    if (::getpeername(fd, reinterpret_cast<sockaddr*>(&theirs), &size) != 0 || size != sizeof theirs) continue;
    // With a client on port 50000 and a server on 8080, the match has 8080 as its own port and
    // 50000 as its peer's. The client's socket has them the other way round and is not taken.
    if (same_address(mine, local) && same_address(theirs, peer)) return fd;
  }
  return -1;
}

}  // namespace

Result<bool> accepted_socket_no_delay(std::uint16_t port, const std::string& request) {
  const int client = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (client < 0) return fail(std::string("no socket: ") + std::strerror(errno));
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{client};
  // Bounds the recv below to 10 seconds, so a silent server leads to a failure and not a hang.
  const timeval limit{10, 0};
  ::setsockopt(client, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  sockaddr_in server{};
  server.sin_family = AF_INET;
  server.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  server.sin_port = htons(port);
  if (::connect(client, reinterpret_cast<sockaddr*>(&server), sizeof server) != 0) {
    return fail(std::string("could not connect: ") + std::strerror(errno));
  }
  if (::send(client, request.data(), request.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(request.size())) {
    return fail("could not send the request");
  }
  char first = 0;
  // Gives 0 when the server closes without answering and -1 on a timeout; both count as no answer.
  if (::recv(client, &first, 1, MSG_PEEK) != 1) return fail("no answer arrived");
  sockaddr_in here{};
  socklen_t size = sizeof here;
  if (::getsockname(client, reinterpret_cast<sockaddr*>(&here), &size) != 0) {
    return fail(std::string("no local address: ") + std::strerror(errno));
  }
  const int accepted = socket_between(server, here);
  if (accepted < 0) return fail("no socket of this process is the other end of the connection");
  int flag = 0;
  socklen_t flag_size = sizeof flag;
  if (::getsockopt(accepted, IPPROTO_TCP, TCP_NODELAY, &flag, &flag_size) != 0) {
    return fail(std::string("could not read TCP_NODELAY: ") + std::strerror(errno));
  }
  return flag != 0;
}

bool accepted_here(int client_fd, std::chrono::milliseconds limit) {
  sockaddr_in here{};
  sockaddr_in server{};
  socklen_t size = sizeof here;
  if (::getsockname(client_fd, reinterpret_cast<sockaddr*>(&here), &size) != 0) return false;
  size = sizeof server;
  if (::getpeername(client_fd, reinterpret_cast<sockaddr*>(&server), &size) != 0) return false;
  // The kernel can complete a connect before the server calls accept, hence the polling. The
  // search runs at least once, even with a limit of zero.
  for (const auto end = std::chrono::steady_clock::now() + limit;;) {
    if (socket_between(server, here) >= 0) return true;
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
}

}  // namespace kelm::support
