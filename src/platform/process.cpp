#include "platform/process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <thread>

#include "runtime/runtime.h"

extern char** environ;

namespace kelm::platform {

namespace {

struct Fd {
  int fd = -1;
  Fd() = default;
  explicit Fd(int f) : fd(f) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() { reset(); }
  void reset() {
    if (fd >= 0) ::close(fd);
    fd = -1;
  }
};

std::string cause_of(int error) { return std::strerror(error); }

void set_nonblocking(int fd) { ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK); }

// Kills the group and reaps the leader; the group's other members are reaped by init.
void kill_group(pid_t pid) {
  ::kill(-pid, SIGKILL);
  ::kill(pid, SIGKILL);
}

}  // namespace

bool is_executable_file(const std::filesystem::path& path) {
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) return false;
  return S_ISREG(info.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

Result<ProcessRun> run_process(const ProcessCall& call, const std::atomic<bool>* cancel) {
  const std::string program = call.program.string();
  auto refuse = [&program](int error) { return fail("cannot start " + program + ": " + cause_of(error)); };

  // Standard input is a socket so that writing to a child that stopped reading answers EPIPE
  // instead of raising SIGPIPE in this process.
  int in_pair[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, in_pair) != 0) return refuse(errno);
  Fd in_child(in_pair[0]), in_parent(in_pair[1]);
  int out_pipe[2], err_pipe[2];
  if (::pipe2(out_pipe, O_CLOEXEC) != 0) return refuse(errno);
  Fd out_parent(out_pipe[0]), out_child(out_pipe[1]);
  if (::pipe2(err_pipe, O_CLOEXEC) != 0) return refuse(errno);
  Fd err_parent(err_pipe[0]), err_child(err_pipe[1]);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in_child.fd, STDIN_FILENO);
  posix_spawn_file_actions_adddup2(&actions, out_child.fd, STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&actions, err_child.fd, STDERR_FILENO);
  if (!call.working_dir.empty()) {
    posix_spawn_file_actions_addchdir_np(&actions, call.working_dir.c_str());
  }
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  posix_spawnattr_setpgroup(&attributes, 0);
  sigset_t defaults;
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  posix_spawnattr_setsigdefault(&attributes, &defaults);
  sigset_t none;
  sigemptyset(&none);
  posix_spawnattr_setsigmask(&attributes, &none);
  posix_spawnattr_setflags(&attributes,
                           POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);

  std::vector<std::string> words;
  words.push_back(program);
  words.insert(words.end(), call.args.begin(), call.args.end());
  std::vector<char*> argv;
  for (auto& word : words) argv.push_back(word.data());
  argv.push_back(nullptr);

  pid_t pid = -1;
  const int spawned = ::posix_spawn(&pid, program.c_str(), &actions, &attributes, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attributes);
  if (spawned != 0) return refuse(spawned);
  in_child.reset();
  out_child.reset();
  err_child.reset();

  set_nonblocking(in_parent.fd);
  set_nonblocking(out_parent.fd);
  set_nonblocking(err_parent.fd);

  ProcessRun run;
  std::size_t written = 0;
  if (call.input.empty()) in_parent.reset();
  const auto deadline = std::chrono::steady_clock::now() + call.deadline;
  char buffer[65536];
  while (out_parent.fd >= 0 || err_parent.fd >= 0) {
    const auto now = std::chrono::steady_clock::now();
    if (now >= deadline || (cancel != nullptr && cancel->load())) {
      run.timed_out = true;
      break;
    }
    pollfd fds[3];
    int count = 0;
    int out_slot = -1, err_slot = -1, in_slot = -1;
    if (out_parent.fd >= 0) fds[out_slot = count++] = {out_parent.fd, POLLIN, 0};
    if (err_parent.fd >= 0) fds[err_slot = count++] = {err_parent.fd, POLLIN, 0};
    if (in_parent.fd >= 0) fds[in_slot = count++] = {in_parent.fd, POLLOUT, 0};
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now).count();
    const int wait = static_cast<int>(std::min<long long>(left + 1, cancel ? 100 : 1000));
    if (::poll(fds, static_cast<nfds_t>(count), wait) < 0 && errno != EINTR) break;
    auto drain = [&buffer](Fd& fd, std::string& into) {
      for (;;) {
        const ssize_t got = ::read(fd.fd, buffer, sizeof buffer);
        if (got > 0) {
          into.append(buffer, static_cast<std::size_t>(got));
          continue;
        }
        if (got == 0 || (errno != EAGAIN && errno != EINTR)) fd.reset();
        return;
      }
    };
    if (out_slot >= 0 && fds[out_slot].revents != 0) drain(out_parent, run.out);
    if (err_slot >= 0 && fds[err_slot].revents != 0) drain(err_parent, run.err);
    if (in_slot >= 0 && fds[in_slot].revents != 0) {
      const ssize_t sent = ::send(in_parent.fd, call.input.data() + written, call.input.size() - written,
                                  MSG_NOSIGNAL);
      if (sent > 0) written += static_cast<std::size_t>(sent);
      // A child that closed its input without reading it all still runs; the rest is dropped.
      if ((sent < 0 && errno != EAGAIN && errno != EINTR) || written == call.input.size()) in_parent.reset();
    }
  }
  in_parent.reset();
  int status = 0;
  if (run.timed_out) {
    kill_group(pid);
    ::waitpid(pid, &status, 0);
    return run;
  }
  // The output ended; the leader may still be finishing. Its descendants holding no pipe are
  // ended with it.
  for (;;) {
    const pid_t done = ::waitpid(pid, &status, WNOHANG);
    if (done == pid) break;
    if (done < 0 && errno != EINTR) break;
    if (std::chrono::steady_clock::now() >= deadline || (cancel != nullptr && cancel->load())) {
      run.timed_out = true;
      kill_group(pid);
      ::waitpid(pid, &status, 0);
      return run;
    }
    ::usleep(2000);
  }
  ::kill(-pid, SIGKILL);
  if (WIFEXITED(status)) {
    run.exit_code = WEXITSTATUS(status);
  } else if (WIFSIGNALED(status)) {
    run.signal = WTERMSIG(status);
  }
  return run;
}

Result<int> start_detached(const std::filesystem::path& program, const std::vector<std::string>& args) {
  // posix_spawn reports a missing or non-executable program as the child's exit status 127 on
  // some C libraries; checking first keeps the cause in the answer.
  if (::access(program.c_str(), X_OK) != 0) return fail(cause_of(errno));
  struct stat info {};
  if (::stat(program.c_str(), &info) == 0 && S_ISDIR(info.st_mode)) return fail(cause_of(EISDIR));

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  sigset_t defaults;
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  posix_spawnattr_setsigdefault(&attributes, &defaults);
  sigset_t none;
  sigemptyset(&none);
  posix_spawnattr_setsigmask(&attributes, &none);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSID | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);

  const std::string path = program.string();
  std::vector<std::string> words;
  words.push_back(path);
  words.insert(words.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& word : words) argv.push_back(word.data());
  argv.push_back(nullptr);

  pid_t pid = -1;
  const int spawned = ::posix_spawn(&pid, path.c_str(), &actions, &attributes, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attributes);
  if (spawned != 0) return fail(cause_of(spawned));
  std::thread([pid] {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
  }).detach();
  return static_cast<int>(pid);
}

boost::asio::awaitable<Result<ProcessRun>> run_process_async(ProcessCall call) {
  runtime::Runtime* runtime = runtime::Runtime::current();
  if (runtime == nullptr) co_return run_process(call);
  // The flag outlives this frame: a dropped coroutine sets it, and the pool's run sees it.
  auto cancel = std::make_shared<std::atomic<bool>>(false);
  struct CancelOnDrop {
    std::shared_ptr<std::atomic<bool>> flag;
    ~CancelOnDrop() { flag->store(true); }
  } guard{cancel};
  auto job = [call = std::move(call), cancel] { return run_process(call, cancel.get()); };
  co_return co_await runtime->on_blocking_pool(std::move(job));
}

}  // namespace kelm::platform
