#include "platform/process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <future>
#include <memory>
#include <mutex>
#include <thread>

#include "core/text.h"
#include "runtime/runtime.h"

extern char** environ;

namespace kelm::platform {

namespace {

struct Fd {
  int fd = -1;
  Fd() = default;
  explicit Fd(int f) : fd(f) {}
  Fd(Fd&& other) noexcept : fd(other.fd) { other.fd = -1; }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() { reset(); }
  void reset() {
    if (fd >= 0) ::close(fd);
    fd = -1;
  }
};

void set_nonblocking(int fd) { ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK); }

// Kills the group and its leader; the group's other members are reaped by init.
void kill_group(pid_t pid) {
  ::kill(-pid, SIGKILL);
  ::kill(pid, SIGKILL);
}

// The exit code of a child that has exited (-1 when a signal ended it), leaving it unreaped:
// until it is reaped its number stays its own, so the group it leads can still be signalled by
// that number without reaching a process that was given the number later. None while it runs,
// unless `block` waits for it.
Result<std::optional<int>> exited_unreaped(pid_t pid, bool block) {
  siginfo_t info{};
  const int options = WEXITED | WNOWAIT | (block ? 0 : WNOHANG);
  while (::waitid(P_PID, static_cast<id_t>(pid), &info, options) != 0) {
    if (errno != EINTR) return fail(os_error_text(errno));
  }
  if (info.si_pid != pid) return std::optional<int>();
  return std::optional<int>(info.si_code == CLD_EXITED ? info.si_status : -1);
}

// Ends what is left of the group of a child that has exited, then reaps the child.
void end_group_and_reap(pid_t pid, int* status) {
  ::kill(-pid, SIGKILL);
  while (::waitpid(pid, status, 0) < 0 && errno == EINTR) {
  }
}

}  // namespace

bool is_executable_file(const std::filesystem::path& path) {
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) return false;
  return S_ISREG(info.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

namespace {

// A started child and the parent's ends of its three pipes.
struct Spawned {
  pid_t pid = -1;
  Fd in, out, err;
};

// This process's environment with `overrides` set on top.
std::vector<std::string> environment_with(const std::vector<std::pair<std::string, std::string>>& overrides) {
  std::vector<std::string> entries;
  for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
    const std::string_view text(*entry);
    const bool replaced = std::any_of(overrides.begin(), overrides.end(), [&text](const auto& pair) {
      return text.size() > pair.first.size() && text.starts_with(pair.first) && text[pair.first.size()] == '=';
    });
    if (!replaced) entries.emplace_back(text);
  }
  for (const auto& [name, value] : overrides) entries.push_back(name + "=" + value);
  return entries;
}

// Every child is forked by one thread that lives as long as the process: the parent-death signal
// a child asks for fires when the thread that forked it ends, not the process, so forking from a
// pool thread that is later retired would end the child with it.
class Spawner {
 public:
  static Spawner& instance() {
    // Never destroyed: the thread must outlive every other, up to the process's own end.
    static Spawner* spawner = new Spawner;
    return *spawner;
  }

  // Runs `job` on the spawner's thread and waits for it.
  template <class F>
  auto run(F job) -> decltype(job()) {
    std::packaged_task<decltype(job())()> task(std::move(job));
    auto done = task.get_future();
    {
      std::lock_guard lock(mutex_);
      jobs_.emplace_back([&task] { task(); });
    }
    ready_.notify_one();
    return done.get();
  }

 private:
  Spawner() {
    std::thread([this] {
      for (;;) {
        std::function<void()> job;
        {
          std::unique_lock lock(mutex_);
          ready_.wait(lock, [this] { return !jobs_.empty(); });
          job = std::move(jobs_.front());
          jobs_.pop_front();
        }
        job();
      }
    }).detach();
  }

  std::mutex mutex_;
  std::condition_variable ready_;
  std::deque<std::function<void()>> jobs_;
};

// What the forked child does before it becomes the program. Only system calls run here: the
// parent has other threads, whose locks the child's copy of memory may hold.
[[noreturn]] void become_child(const pid_t parent, const int in_fd, const int out_fd,
                               const int err_fd, const char* working_dir, const char* program,
                               char* const* argv, char* const* envp, const int report_fd) {
  // The agent ends when this program ends, however it ends (a kill -9 included).
  ::prctl(PR_SET_PDEATHSIG, SIGKILL);
  int failure = 0;
  // The program may have ended between the fork and the line above.
  if (::getppid() != parent) ::_exit(127);
  ::setpgid(0, 0);
  if (::dup2(in_fd, STDIN_FILENO) < 0 || ::dup2(out_fd, STDOUT_FILENO) < 0 ||
      ::dup2(err_fd, STDERR_FILENO) < 0) {
    failure = errno;
  } else if (working_dir != nullptr && ::chdir(working_dir) != 0) {
    failure = errno;
  } else {
    struct sigaction standard {};
    standard.sa_handler = SIG_DFL;
    ::sigaction(SIGPIPE, &standard, nullptr);
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    ::execve(program, argv, envp);
    failure = errno;
  }
  // The report pipe closes on a successful exec; a failure sends its cause instead.
  while (::write(report_fd, &failure, sizeof failure) < 0 && errno == EINTR) {
  }
  ::_exit(127);
}

// Starts the program in a process group of its own with standard input a socket (writing to a
// child that stopped reading answers EPIPE instead of raising SIGPIPE here) and standard output
// and error pipes; the child is killed when this process ends. Fails with "cannot start PROGRAM:
// cause".
Result<Spawned> spawn_with_pipes(const std::filesystem::path& program_path, const std::vector<std::string>& args,
                                 const std::filesystem::path& working_dir,
                                 const std::vector<std::pair<std::string, std::string>>& overrides) {
  const std::string program = program_path.string();
  auto refuse = [&program](int error) {
    return fail("cannot start " + program + ": " + os_error_text(error));
  };

  int in_pair[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, in_pair) != 0) return refuse(errno);
  Fd in_child(in_pair[0]), in_parent(in_pair[1]);
  int out_pipe[2], err_pipe[2], report_pipe[2];
  if (::pipe2(out_pipe, O_CLOEXEC) != 0) return refuse(errno);
  Fd out_parent(out_pipe[0]), out_child(out_pipe[1]);
  if (::pipe2(err_pipe, O_CLOEXEC) != 0) return refuse(errno);
  Fd err_parent(err_pipe[0]), err_child(err_pipe[1]);
  if (::pipe2(report_pipe, O_CLOEXEC) != 0) return refuse(errno);
  Fd report_parent(report_pipe[0]), report_child(report_pipe[1]);

  // Everything the child needs is made before the fork: it may not allocate.
  std::vector<std::string> words;
  words.push_back(program);
  words.insert(words.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& word : words) argv.push_back(word.data());
  argv.push_back(nullptr);
  std::vector<std::string> environment;
  std::vector<char*> envp;
  if (!overrides.empty()) {
    environment = environment_with(overrides);
    for (auto& entry : environment) envp.push_back(entry.data());
    envp.push_back(nullptr);
  }
  const std::string folder = working_dir.string();
  const pid_t parent = ::getpid();

  const pid_t pid = Spawner::instance().run([&]() -> pid_t {
    const pid_t forked = ::fork();
    if (forked == 0) {
      become_child(parent, in_child.fd, out_child.fd, err_child.fd,
                   folder.empty() ? nullptr : folder.c_str(), program.c_str(), argv.data(),
                   overrides.empty() ? environ : envp.data(), report_child.fd);
    }
    return forked < 0 ? -errno : forked;
  });
  if (pid < 0) return refuse(-pid);
  report_child.reset();
  in_child.reset();
  out_child.reset();
  err_child.reset();
  int failure = 0;
  ssize_t got = 0;
  do {
    got = ::read(report_parent.fd, &failure, sizeof failure);
  } while (got < 0 && errno == EINTR);
  if (got == static_cast<ssize_t>(sizeof failure)) {
    while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
    }
    return refuse(failure);
  }

  Spawned child;
  child.pid = pid;
  set_nonblocking(in_parent.fd);
  set_nonblocking(out_parent.fd);
  set_nonblocking(err_parent.fd);
  std::swap(child.in.fd, in_parent.fd);
  std::swap(child.out.fd, out_parent.fd);
  std::swap(child.err.fd, err_parent.fd);
  return child;
}

}  // namespace

Result<ProcessRun> run_process(const ProcessCall& call, const std::atomic<bool>* cancel) {
  KELM_TRY(Spawned child, spawn_with_pipes(call.program, call.args, call.working_dir, {}));
  const pid_t pid = child.pid;
  Fd& in_parent = child.in;
  Fd& out_parent = child.out;
  Fd& err_parent = child.err;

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
    const auto exited = exited_unreaped(pid, false);
    if (!exited || *exited) break;
    if (std::chrono::steady_clock::now() >= deadline || (cancel != nullptr && cancel->load())) {
      run.timed_out = true;
      kill_group(pid);
      ::waitpid(pid, &status, 0);
      return run;
    }
    ::usleep(2000);
  }
  end_group_and_reap(pid, &status);
  if (WIFEXITED(status)) {
    run.exit_code = WEXITSTATUS(status);
  } else if (WIFSIGNALED(status)) {
    run.signal = WTERMSIG(status);
  }
  return run;
}

Result<ChildProcess> ChildProcess::start(const ChildSpec& spec) {
  KELM_TRY(Spawned spawned, spawn_with_pipes(spec.program, spec.args, spec.working_dir, spec.environment));
  ChildProcess child;
  child.pid_ = spawned.pid;
  std::swap(child.in_, spawned.in.fd);
  std::swap(child.out_, spawned.out.fd);
  std::swap(child.err_fd_, spawned.err.fd);
  return child;
}

ChildProcess::ChildProcess(ChildProcess&& other) noexcept
    : pid_(std::exchange(other.pid_, -1)),
      in_(std::exchange(other.in_, -1)),
      out_(std::exchange(other.out_, -1)),
      err_fd_(std::exchange(other.err_fd_, -1)),
      exited_(other.exited_),
      exit_code_(other.exit_code_),
      pending_(std::move(other.pending_)),
      err_(std::move(other.err_)) {}

ChildProcess::~ChildProcess() {
  for (int fd : {in_, out_, err_fd_}) {
    if (fd >= 0) ::close(fd);
  }
  if (pid_ < 0) return;
  // Whatever the child started in its group goes with it, also after the leader exited.
  if (!exited_) ::kill(pid_, SIGKILL);
  end_group_and_reap(pid_, nullptr);
}

void ChildProcess::pump(bool want_input) {
  pollfd fds[3];
  int count = 0;
  int out_slot = -1, err_slot = -1, in_slot = -1;
  if (out_ >= 0) fds[out_slot = count++] = {out_, POLLIN, 0};
  if (err_fd_ >= 0) fds[err_slot = count++] = {err_fd_, POLLIN, 0};
  if (want_input && in_ >= 0) fds[in_slot = count++] = {in_, POLLOUT, 0};
  if (count == 0) {
    ::usleep(20000);
    return;
  }
  if (::poll(fds, static_cast<nfds_t>(count), 100) <= 0) return;
  char buffer[8192];
  auto drain = [&buffer](int& fd, std::string& into) {
    for (;;) {
      const ssize_t got = ::read(fd, buffer, sizeof buffer);
      if (got > 0) {
        into.append(buffer, static_cast<std::size_t>(got));
        // One buffer at a time for standard output, so lines go out as they arrive.
        if (static_cast<std::size_t>(got) < sizeof buffer) return;
        continue;
      }
      if (got == 0 || (errno != EAGAIN && errno != EINTR)) {
        ::close(fd);
        fd = -1;
      }
      return;
    }
  };
  if (out_slot >= 0 && fds[out_slot].revents != 0) drain(out_, pending_);
  if (err_slot >= 0 && fds[err_slot].revents != 0) drain(err_fd_, err_);
  (void)in_slot;
}

Result<void> ChildProcess::write_input(std::string_view text, const StopCheck& stop) {
  std::size_t written = 0;
  std::optional<std::string> failure;
  while (in_ >= 0 && written < text.size()) {
    if (stop && stop()) {
      failure = "the run was cancelled";
      break;
    }
    const ssize_t sent = ::send(in_, text.data() + written, text.size() - written, MSG_NOSIGNAL);
    if (sent > 0) {
      written += static_cast<std::size_t>(sent);
      continue;
    }
    if (sent < 0 && (errno == EAGAIN || errno == EINTR)) {
      pump(true);
      continue;
    }
    failure =
        sent == 0 ? std::string("the program stopped reading its input") : os_error_text(errno);
    break;
  }
  if (in_ >= 0) ::close(in_);
  in_ = -1;
  if (failure) return fail(*failure);
  return ok();
}

std::optional<std::string> ChildProcess::read_line(const StopCheck& stop) {
  std::size_t searched = 0;
  for (;;) {
    const auto end = pending_.find('\n', searched);
    if (end != std::string::npos) {
      std::string line = pending_.substr(0, end);
      pending_.erase(0, end + 1);
      if (line.ends_with('\r')) line.pop_back();
      return line;
    }
    searched = pending_.size();
    if (out_ < 0) {
      if (pending_.empty()) return std::nullopt;
      std::string line = std::move(pending_);
      pending_.clear();
      if (line.ends_with('\r')) line.pop_back();
      return line;
    }
    if (stop && stop()) return std::nullopt;
    pump(false);
  }
}

Result<int> ChildProcess::wait(const StopCheck& stop) {
  // The child is reaped only when the handle goes, so that its group can be ended then.
  while (!exited_) {
    KELM_TRY(const auto code, exited_unreaped(pid_, false));
    if (code) {
      exited_ = true;
      exit_code_ = *code;
      break;
    }
    if (stop && stop()) {
      kill_group(pid_);
      (void)exited_unreaped(pid_, true);
      exited_ = true;
      return fail("the wait was cancelled");
    }
    // Standard error stays drained while the child finishes; standard output that nobody reads
    // any more is dropped, so a child still writing there is not held up either.
    pump(false);
    pending_.clear();
  }
  // The rest of standard error that the child wrote before it exited.
  while (err_fd_ >= 0) {
    char buffer[8192];
    const ssize_t got = ::read(err_fd_, buffer, sizeof buffer);
    if (got > 0) {
      err_.append(buffer, static_cast<std::size_t>(got));
      continue;
    }
    if (got < 0 && errno == EINTR) continue;
    // A descendant may hold the pipe open; what it writes later is not the child's.
    ::close(err_fd_);
    err_fd_ = -1;
  }
  return exit_code_;
}

Result<int> start_detached(const std::filesystem::path& program, const std::vector<std::string>& args) {
  // posix_spawn reports a missing or non-executable program as the child's exit status 127 on
  // some C libraries; checking first keeps the cause in the answer.
  if (::access(program.c_str(), X_OK) != 0) return fail(os_error_text(errno));
  struct stat info {};
  if (::stat(program.c_str(), &info) == 0 && S_ISDIR(info.st_mode))
    return fail(os_error_text(EISDIR));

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
  if (spawned != 0) return fail(os_error_text(spawned));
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
