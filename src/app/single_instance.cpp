/*
 * Makes one process the running instance and lets later launches pass their command line to it.
 * claim_single_instance decides the role: whoever gets the flock on the lock file binds the socket
 * and receives an InstanceListener, and anyone else sends one JSON line through hand_over and
 * waits for "ok". After start(), a thread runs Impl::serve, which takes one connection at a time
 * and calls the callback on that thread. The lock, the socket and the wake descriptor belong to
 * Impl, so they live exactly as long as the listener.
 */
#include "app/single_instance.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <thread>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "app/app.h"
#include "app/build_settings.h"
#include "app/setup.h"
#include "core/json_reader.h"
#include "core/unique_fd.h"

namespace kelm::app {

namespace {

// 1 << 20 is 1048576 bytes; read_line gives up on a peer that has sent more than this without a
// newline.
constexpr std::size_t kMaxMessage = 1 << 20;

std::string errno_text() { return std::strerror(errno); }

using Fd = UniqueFd;

// The kernel supplies these credentials, so the peer cannot choose them. A failed query counts as
// a stranger.
bool peer_is_us(int fd) {
  ucred cred{};
  socklen_t len = sizeof cred;
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) return false;
  return cred.uid == ::geteuid();
}

// Fails for a path that does not fit, because a shortened one would name a different socket.
Result<sockaddr_un> socket_address(const std::filesystem::path& path) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  const std::string text = path.string();
  // The terminating zero must fit too, hence >=. On Linux sun_path has 108 bytes, so 107
  // characters is the longest path taken.
  if (text.size() >= sizeof address.sun_path) {
    return fail(fmt::format("the instance socket path is too long: {}", text));
  }
  std::memcpy(address.sun_path, text.c_str(), text.size() + 1);
  return address;
}

bool send_all(int fd, std::string_view data) {
  while (!data.empty()) {
    // MSG_NOSIGNAL turns a peer that has closed into an error return; without it SIGPIPE could end
    // the whole process. One send may take only part of the data, so the loop goes on with the
    // rest.
    ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// Reads up to the first newline (not included), at most kMaxMessage bytes.
std::optional<std::string> read_line(int fd) {
  std::string text;
  char buffer[4096];
  while (text.size() <= kMaxMessage) {
    ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    if (n < 0 && errno == EINTR) continue;
    // End of stream, an error and the receive timeout all end here, so a line cut off before its
    // newline is never returned as a message.
    if (n <= 0) return std::nullopt;
    text.append(buffer, static_cast<std::size_t>(n));
    if (auto nl = text.find('\n'); nl != std::string::npos) return text.substr(0, nl);
  }
  return std::nullopt;
}

// Hands the launch over; answers whether the running instance took it.
Result<void> hand_over(const std::filesystem::path& socket_path, const SecondLaunch& mine) {
  KELM_TRY(sockaddr_un address, socket_address(socket_path));
  Fd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd) return fail("cannot make a socket: " + errno_text());
  if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    return fail("cannot reach the running instance: " + errno_text());
  }
  // Checked before anything is sent, so the arguments do not reach a process of another user.
  if (!peer_is_us(fd.get())) return fail("the instance socket belongs to another user");
  // Five seconds for each recv, so an instance that accepts but never answers cannot hold this
  // launch for ever.
  timeval limit{5, 0};
  ::setsockopt(fd.get(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  nlohmann::json message = {{"args", mine.args}, {"cwd", mine.working_folder}};
  // The compact dump escapes newlines inside strings, so the one added here is the first raw
  // newline and marks the end. Arguments need not be valid UTF-8; the replace handler substitutes
  // bad bytes where the default would throw.
  if (!send_all(fd.get(), message.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + "\n")) {
    return fail("cannot write to the running instance: " + errno_text());
  }
  auto ack = read_line(fd.get());
  if (!ack || *ack != "ok") return fail("the running instance did not take the launch");
  return ok();
}

// A missing field or an argument that is not a string throws inside the JSON library, and the
// catch turns that into nullopt, so a malformed message cannot end the listener thread.
std::optional<SecondLaunch> read_launch(std::string_view text) {
  auto parsed = read_json_document(text);
  if (!parsed) return std::nullopt;
  try {
    const nlohmann::json& message = *parsed;
    SecondLaunch launch;
    for (const auto& arg : message.at("args")) launch.args.push_back(arg.get<std::string>());
    launch.working_folder = message.at("cwd").get<std::string>();
    return launch;
  } catch (const nlohmann::json::exception&) {
    return std::nullopt;
  }
}

}  // namespace

// Filled in by claim_single_instance before the listener exists; only the thread is added later,
// by start().
struct InstanceListener::Impl {
  std::filesystem::path socket_path;
  Fd lock;
  Fd listen;
  Fd wake;  // an eventfd that ends the accept loop
  std::thread thread;

  void serve(const std::function<void(SecondLaunch)>& on_second) {
    while (true) {
      pollfd fds[2] = {{listen.get(), POLLIN, 0}, {wake.get(), POLLIN, 0}};
      int ready = ::poll(fds, 2, -1);
      if (ready < 0 && errno == EINTR) continue;
      // The wake descriptor is looked at before the listening one, so a shutdown wins over a
      // launch that is waiting. Nothing reads the eventfd, so it stays readable once written.
      if (ready < 0 || (fds[1].revents & POLLIN)) return;
      Fd peer(::accept4(listen.get(), nullptr, nullptr, SOCK_CLOEXEC));
      if (!peer) continue;
      if (!peer_is_us(peer.get())) continue;
      // Connections are served one after another, so a silent peer must not block the loop, or the
      // destructor's join, without limit.
      timeval limit{5, 0};
      ::setsockopt(peer.get(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
      auto text = read_line(peer.get());
      if (!text) continue;
      auto launch = read_launch(*text);
      if (!launch) continue;
      (void)send_all(peer.get(), "ok\n");
      // The launch is acknowledged and the connection closed before the callback runs, so the
      // second process can end however long the callback takes.
      peer.reset();
      on_second(std::move(*launch));
    }
  }
};

InstanceListener::InstanceListener(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

// The thread uses Impl through a plain pointer, so it is joined before impl_ is freed. A listener
// that was never started has no thread to wake.
InstanceListener::~InstanceListener() {
  if (impl_->thread.joinable()) {
    std::uint64_t one = 1;
    (void)!::write(impl_->wake.get(), &one, sizeof one);
    impl_->thread.join();
  }
  std::error_code ec;
  // The lock is still held here, as impl_ is destroyed after this body, so the socket removed
  // cannot be one that a newer instance has just bound.
  std::filesystem::remove(impl_->socket_path, ec);
}

// To be called once: assigning over a running std::thread ends the program. The callback must not
// destroy the listener, since the destructor would then join its own thread.
void InstanceListener::start(std::function<void(SecondLaunch)> on_second) {
  Impl* impl = impl_.get();
  impl_->thread = std::thread([impl, on_second = std::move(on_second)] { impl->serve(on_second); });
}

Result<std::filesystem::path> instance_folder(const char* xdg_runtime_dir, const std::filesystem::path& tmp) {
  // An unset, empty or relative value goes on to the fallback.
  if (xdg_runtime_dir && *xdg_runtime_dir == '/') return std::filesystem::path(xdg_runtime_dir);
  std::filesystem::path folder = tmp / fmt::format("kelm-{}", ::geteuid());
  if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) {
    return fail(fmt::format("cannot create {}: {}", folder.string(), errno_text()));
  }
  struct stat info{};
  if (::lstat(folder.c_str(), &info) != 0) return fail(fmt::format("cannot look at {}: {}", folder.string(), errno_text()));
  // lstat does not follow links, so a link to a folder is refused as well. Mode 0700 & 077 is 0
  // and passes; 0755 & 077 is 055 and does not.
  if (!S_ISDIR(info.st_mode) || info.st_uid != ::geteuid() || (info.st_mode & 077) != 0) {
    return fail(fmt::format("{} is not a private folder of this user", folder.string()));
  }
  return folder;
}

Result<InstanceClaim> claim_single_instance(const std::filesystem::path& folder, const SecondLaunch& mine) {
  const std::filesystem::path base = folder / build::kAppId;
  const std::filesystem::path lock_path = base.string() + ".lock";
  const std::filesystem::path socket_path = base.string() + ".instance";

  // The lock file stays behind at exit, since only the flock on it counts and the kernel drops
  // that with the descriptor. O_CLOEXEC keeps a program started by exec from holding the lock on.
  Fd lock(::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (!lock) return fail(fmt::format("cannot open {}: {}", lock_path.string(), errno_text()));

  if (::flock(lock.get(), LOCK_EX | LOCK_NB) != 0) {
    if (errno != EWOULDBLOCK) return fail(fmt::format("cannot lock {}: {}", lock_path.string(), errno_text()));
    // Another launch holds the lock; it may still be on its way to listening.
    Result<void> handed = fail("the running instance did not answer");
    // Up to 50 tries with 100 ms between them, about five seconds of pauses, before the last error
    // is reported.
    for (int attempt = 0; attempt < 50; ++attempt) {
      handed = hand_over(socket_path, mine);
      if (handed) return InstanceClaim{};
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return std::unexpected(handed.error());
  }

  // The lock is ours, so any socket left here belongs to an instance that has ended.
  std::error_code ec;
  std::filesystem::remove(socket_path, ec);
  KELM_TRY(sockaddr_un address, socket_address(socket_path));
  auto impl = std::make_unique<InstanceListener::Impl>();
  impl->socket_path = socket_path;
  impl->lock = std::move(lock);
  impl->listen = Fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!impl->listen) return fail("cannot make a socket: " + errno_text());
  // bind creates the socket file with the mode the umask leaves: 0777 without 077 is 0700. The
  // umask belongs to the whole process, so it is put back straight after.
  const mode_t old_mask = ::umask(077);
  const int bound = ::bind(impl->listen.get(), reinterpret_cast<sockaddr*>(&address), sizeof address);
  ::umask(old_mask);
  if (bound != 0) return fail(fmt::format("cannot listen at {}: {}", socket_path.string(), errno_text()));
  // From here a later launch can connect even before start() is called; the kernel queues it until
  // serve accepts.
  if (::listen(impl->listen.get(), 16) != 0) {
    return fail(fmt::format("cannot listen at {}: {}", socket_path.string(), errno_text()));
  }
  impl->wake = Fd(::eventfd(0, EFD_CLOEXEC));
  if (!impl->wake) return fail("cannot make an event descriptor: " + errno_text());
  InstanceClaim claim;
  claim.listener = std::make_unique<InstanceListener>(std::move(impl));
  return claim;
}

std::vector<std::string> scheme_links(const std::vector<std::string>& args) {
  const std::string scheme = std::string(build::kAppId) + ":";
  std::vector<std::string> links;
  for (const auto& arg : args) {
    if (arg.size() < scheme.size()) continue;
    bool match = true;
    for (std::size_t i = 0; i < scheme.size() && match; ++i) {
      // Only the argument is lowered, so kAppId itself has to be lower case. The colon is part of
      // the comparison, which keeps a longer scheme with the same beginning out.
      match = std::tolower(static_cast<unsigned char>(arg[i])) == static_cast<unsigned char>(scheme[i]);
    }
    if (match) links.push_back(arg);
  }
  return links;
}

void on_second_instance(App& app, const SecondLaunch& launch) {
  // The program path comes first and is never a link.
  std::vector<std::string> args(launch.args.begin() + (launch.args.empty() ? 0 : 1), launch.args.end());
  auto links = scheme_links(args);
  // A launch without links sends no event but still raises the window below.
  if (!links.empty()) app.emit(kDeepLinkEvent, command::Json(links));
  app.host().raise_window();
}

}  // namespace kelm::app
