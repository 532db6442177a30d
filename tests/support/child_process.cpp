/*
 * Starts programs by fork and exec and follows them to their end. Both ways of starting go through
 * spawn: run_program feeds and drains three pipes until both outputs close and then reaps, while
 * start_program sends output to files and returns a Child leading its own process group. A Child
 * notices an exit without reaping it and reaps only in kill(), so the number shared by program and
 * group stays reserved until the group has been signalled. The remaining helpers read process
 * states from /proc, or poll a condition or file up to a limit.
 */
#include "support/child_process.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>

extern char** environ;

namespace kelm::support {
namespace {

using namespace std::chrono_literals;

std::string errno_text(int error) { return std::strerror(error); }

// Closes a descriptor once; -1 means "none".
void close_fd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

// Owns both ends and closes them on every way out of a scope; an end closed earlier is -1 and is
// skipped.
struct Pipe {
  int read = -1;
  int write = -1;
  ~Pipe() {
    close_fd(read);
    close_fd(write);
  }
};

Result<void> open_pipe(Pipe& pipe) {
  int fds[2];
  // Close-on-exec keeps these ends out of programs started at the same time by other threads. A
  // stray copy of a write end would keep the reader from ever seeing end of file.
  if (::pipe2(fds, O_CLOEXEC) != 0) return fail("cannot create a pipe: " + errno_text(errno));
  pipe.read = fds[0];
  pipe.write = fds[1];
  return ok();
}

// Folders usually carry the execute bit too, so the regular-file test is what rules them out.
bool is_executable_file(const std::string& path) {
  struct stat info {};
  return ::stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode) &&
         ::access(path.c_str(), X_OK) == 0;
}

// The program to exec: argv[0] itself when it names a path, else the first match on the child's
// PATH.
Result<std::string> resolve_program(const ProgramCall& call, const Environment& environment) {
  if (call.argv.empty()) return fail("cannot start a program: no argument vector");
  const std::string& name = call.argv.front();
  // Not checked here: a missing file shows up when exec fails. The child changes folder before
  // exec, so a relative path counts from working_dir.
  if (name.find('/') != std::string::npos) return name;
  const auto path = environment.find("PATH");
  const std::string search =
      path == environment.end() ? "/usr/local/bin:/usr/bin:/bin" : path->second;
  std::string_view rest = search;
  while (true) {
    const auto colon = rest.find(':');
    std::string folder(rest.substr(0, colon));
    // An empty PATH entry stands for the current folder: "/a::/b" looks in /a, then ".", then /b.
    if (folder.empty()) folder = ".";
    std::string candidate = folder + "/" + name;
    if (is_executable_file(candidate)) return candidate;
    if (colon == std::string_view::npos) break;
    rest.remove_prefix(colon + 1);
  }
  return fail("cannot start " + name + ": not found on PATH");
}

struct Spawn {
  int in = -1;   // becomes the child's 0
  int out = -1;  // becomes the child's 1
  int err = -1;  // becomes the child's 2
  // The child leads a new process group whose number equals its pid.
  bool own_group = false;
  bool tethered = false;
};

// Forks and execs. Everything the child needs is prepared before fork: between fork and exec
// only async-signal-safe calls are allowed in a threaded process.
Result<pid_t> spawn(const ProgramCall& call, const Spawn& how) {
  const Environment environment = call.environment ? *call.environment : current_environment();
  KELM_TRY(const std::string program, resolve_program(call, environment));

  std::vector<char*> argv;
  for (const auto& arg : call.argv) argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);
  std::vector<std::string> entries;
  for (const auto& [name, value] : environment) entries.push_back(name + "=" + value);
  std::vector<char*> envp;
  // Taken only once `entries` is complete, because growing the vector could move the strings and
  // leave these pointers dangling.
  for (auto& entry : entries) envp.push_back(entry.data());
  envp.push_back(nullptr);
  const std::string cwd = call.working_dir ? call.working_dir->string() : std::string();

  // The child reports a failed chdir or exec through this pipe; a successful exec closes it.
  Pipe status;
  KELM_TRY_VOID(open_pipe(status));
  // Read before the fork, so the child can tell whether its parent is still the process that
  // started it.
  const pid_t parent = ::getpid();

  const pid_t pid = ::fork();
  if (pid < 0) return fail("cannot start " + call.argv.front() + ": " + errno_text(errno));
  if (pid == 0) {
    // The signal mask survives exec, so without this the program would start with whatever the
    // calling thread had blocked.
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    // An ignored signal stays ignored across exec, so SIGPIPE goes back to its default even if
    // this process ignores it.
    struct sigaction default_action {};
    default_action.sa_handler = SIG_DFL;
    sigaction(SIGPIPE, &default_action, nullptr);
    if (how.own_group) setpgid(0, 0);
    if (how.tethered) {
      prctl(PR_SET_PDEATHSIG, SIGKILL);
      if (getppid() != parent) _exit(127);  // the parent died before the tether was in place
    }
    dup2(how.in, 0);
    dup2(how.out, 1);
    dup2(how.err, 2);
    // Descriptors other threads opened without O_CLOEXEC must not leak into daemons.
    close_range(3, ~0U, CLOSE_RANGE_CLOEXEC);
    int error = 0;
    if (!cwd.empty() && chdir(cwd.c_str()) != 0) {
      error = errno;
    } else {
      execve(program.c_str(), argv.data(), envp.data());
      error = errno;
    }
    [[maybe_unused]] auto written = write(status.write, &error, sizeof error);
    // Unlike exit, this neither runs the parent's exit handlers nor flushes its copied stdio
    // buffers a second time.
    _exit(127);
  }
  if (how.own_group) setpgid(pid, pid);  // also from here, so the group exists before we return

  // Must come before the read: while this process holds a write end, a successful exec would not
  // bring end of file and the read would block.
  close_fd(status.write);
  int error = 0;
  ssize_t got;
  do {
    got = ::read(status.read, &error, sizeof error);
  } while (got < 0 && errno == EINTR);
  // A whole int means chdir or exec failed, so the child is exiting and is reaped here. End of
  // file, a read of 0, means exec succeeded.
  if (got == sizeof error) {
    int ignored;
    ::waitpid(pid, &ignored, 0);
    // The error may come from chdir as well as exec, so the message names the folder when one was
    // set.
    if (!cwd.empty()) {
      return fail("cannot start " + call.argv.front() + " in " + cwd + ": " + errno_text(error));
    }
    return fail("cannot start " + call.argv.front() + ": " + errno_text(error));
  }
  return pid;
}

// On Linux only the main thread has a thread id equal to the process id.
bool is_main_thread() { return ::gettid() == ::getpid(); }

// Blocks SIGPIPE on this thread while writing to a child that may have closed its input, and
// swallows the signal a broken pipe leaves pending.
class QuietPipeWrites {
 public:
  QuietPipeWrites() {
    sigemptyset(&pipe_set_);
    sigaddset(&pipe_set_, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipe_set_, &previous_);
  }
  ~QuietPipeWrites() {
    // The SIGPIPE raised by a failed write stays pending on this thread while blocked. It has to
    // be taken before the old mask returns, or it would be delivered then; the zero timeout keeps
    // this from waiting.
    if (broken_) {
      const timespec zero{};
      sigtimedwait(&pipe_set_, nullptr, &zero);
    }
    pthread_sigmask(SIG_SETMASK, &previous_, nullptr);
  }
  void broken() { broken_ = true; }

 private:
  sigset_t pipe_set_{};
  sigset_t previous_{};
  bool broken_ = false;
};

void set_nonblocking(int fd) { ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK); }

// An exit with 3 gives exit_code 3 and signal 0; death by SIGKILL gives exit_code -1 and signal 9.
ProgramRun status_to_run(int status) {
  ProgramRun run;
  if (WIFEXITED(status)) {
    run.exit_code = WEXITSTATUS(status);
  } else if (WIFSIGNALED(status)) {
    run.signal = WTERMSIG(status);
  }
  return run;
}

}  // namespace

Environment current_environment() {
  Environment environment;
  for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
    std::string_view text(*entry);
    const auto equals = text.find('=');
    if (equals == std::string_view::npos) continue;
    // Splits at the first '=', so "A=b=c" gives A the value "b=c". If a name occurs twice, emplace
    // keeps the first.
    environment.emplace(std::string(text.substr(0, equals)), std::string(text.substr(equals + 1)));
  }
  return environment;
}

void prepend_path(Environment& environment, const std::filesystem::path& folder) {
  // operator[] adds an empty PATH when there is none. Unset and empty are then handled alike,
  // without a trailing ':' that would add the current folder to the search.
  auto& path = environment["PATH"];
  path = path.empty() ? folder.string() : folder.string() + ":" + path;
}

Result<ProgramRun> run_program(const ProgramCall& call) {
  Pipe in, out, err;
  KELM_TRY_VOID(open_pipe(in));
  KELM_TRY_VOID(open_pipe(out));
  KELM_TRY_VOID(open_pipe(err));
  KELM_TRY(const pid_t pid, spawn(call, {.in = in.read, .out = out.write, .err = err.write}));
  // The child has its own copies by now. Keeping the write ends open here would stop the reads
  // below from ever reaching end of file.
  close_fd(in.read);
  close_fd(out.write);
  close_fd(err.write);

  ProgramRun run;
  std::size_t written = 0;
  if (call.input.empty()) close_fd(in.write);
  // Writability does not promise room for the whole input. A blocking write could wait on a
  // program that is itself waiting for its output to be drained, and neither would move.
  if (in.write >= 0) set_nonblocking(in.write);
  {
    QuietPipeWrites quiet;
    char buffer[65536];
    // Ends when both outputs reach end of file, not when the program exits, so a descendant that
    // inherited them keeps the loop going.
    while (out.read >= 0 || err.read >= 0) {
      // poll skips negative descriptors and reports no events for them, so closed streams can keep
      // their slots.
      pollfd fds[3] = {{out.read, POLLIN, 0}, {err.read, POLLIN, 0}, {in.write, POLLOUT, 0}};
      if (::poll(fds, 3, -1) < 0) {
        if (errno == EINTR) continue;
        break;
      }
      // Also true for an error event, which is how a closed reader shows up; the write then fails
      // with EPIPE.
      if (fds[2].revents != 0 && in.write >= 0) {
        const ssize_t n =
            ::write(in.write, call.input.data() + written, call.input.size() - written);
        if (n > 0) written += static_cast<std::size_t>(n);
        if (n < 0 && errno == EPIPE) quiet.broken();
        // Closing tells the program its input is complete. EAGAIN and EINTR leave the pipe open
        // for another round.
        if ((n < 0 && errno != EAGAIN && errno != EINTR) || written == call.input.size()) {
          close_fd(in.write);
        }
      }
      const std::pair<int*, std::string*> streams[] = {{&out.read, &run.out},
                                                       {&err.read, &run.err}};
      for (std::size_t i = 0; i < 2; ++i) {
        if (fds[i].revents == 0) continue;
        const ssize_t n = ::read(*streams[i].first, buffer, sizeof buffer);
        if (n > 0) {
          streams[i].second->append(buffer, static_cast<std::size_t>(n));
        } else if (n == 0 || (errno != EINTR && errno != EAGAIN)) {
          close_fd(*streams[i].first);
        }
      }
    }
    close_fd(in.write);
  }

  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR)
      return fail("cannot wait for " + call.argv.front() + ": " + errno_text(errno));
  }
  // Only the exit fields are copied over, since `run` already holds the captured output.
  const ProgramRun ended = status_to_run(status);
  run.exit_code = ended.exit_code;
  run.signal = ended.signal;
  return run;
}

Child::Child(Child&& other) noexcept : pid_(other.pid_), ended_(std::move(other.ended_)) {
  // Disarms the source, whose destructor would otherwise kill the program just handed over.
  other.pid_ = -1;
}

Child& Child::operator=(Child&& other) noexcept {
  if (this != &other) {
    // Ends the program held so far; overwriting its pid would leave it running with nobody to reap
    // it.
    kill();
    pid_ = other.pid_;
    ended_ = std::move(other.ended_);
    other.pid_ = -1;
  }
  return *this;
}

Child::~Child() { kill(); }

void Child::record_status(int status) { ended_ = status_to_run(status); }

namespace {

// How the program ended, when it has, leaving it unreaped: until it is reaped its number stays
// its own, so the group it leads can still be signalled by that number without reaching a
// process that was given the number later.
std::optional<ProgramRun> exited_unreaped(pid_t pid) {
  siginfo_t info{};
  while (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) != 0) {
    if (errno != EINTR) return std::nullopt;
  }
  // With WNOHANG the call also succeeds when nothing has ended; si_pid then stays 0.
  if (info.si_pid != pid) return std::nullopt;
  ProgramRun run;
  if (info.si_code == CLD_EXITED) {
    run.exit_code = info.si_status;
  } else {
    run.signal = info.si_status;
  }
  return run;
}

}  // namespace

bool Child::running() {
  if (pid_ < 0 || ended_) return false;
  if (auto run = exited_unreaped(pid_)) {
    // The outcome is remembered, but the program stays a zombie until kill() reaps it.
    ended_ = std::move(run);
    return false;
  }
  return true;
}

Result<ProgramRun> Child::wait(std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  // A limit of zero still checks once. Running out of time leaves the program alone, so the caller
  // may wait again.
  while (running()) {
    if (std::chrono::steady_clock::now() >= deadline) {
      return fail("program " + std::to_string(pid_) + " still running after " +
                  std::to_string(limit.count()) + " ms");
    }
    std::this_thread::sleep_for(5ms);
  }
  // The loop also stops at once for a handle that holds no program, and then there is no outcome
  // to return.
  if (!ended_) return fail("no program was started");
  return *ended_;
}

void Child::kill() {
  if (pid_ < 0) return;
  // The leader is reaped only below, so the group's number cannot have passed to another
  // process meanwhile.
  ::kill(-pid_, SIGKILL);
  // Reaches the program even when no group carries its number, as can be the case for a Child made
  // from a bare pid.
  if (!ended_) ::kill(pid_, SIGKILL);
  // Members of the group that the program forked are reparented to init, which reaps them in
  // its own time; wait until none is still alive, so that their ports and files are free.
  const auto deadline = std::chrono::steady_clock::now() + 5s;
  // The leader may be an unreaped zombie here, which process_group_alive does not count, so it
  // cannot hold up this loop.
  while (process_group_alive(pid_) && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(2ms);
  }
  int status = 0;
  while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
  }
  // An outcome already seen by running() is kept; otherwise it comes from the status just reaped.
  if (!ended_) record_status(status);
  pid_ = -1;
}

std::optional<char> process_state(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text;
  if (!std::getline(stat, text)) return std::nullopt;
  // "pid (command) state ...": the command may hold spaces and parentheses.
  const auto close = text.rfind(')');
  // In "42 (a) b) S 1" the last ')' is followed by a space and then the letter, hence the offset
  // of 2. A line cut short gives none.
  if (close == std::string::npos || close + 2 >= text.size()) return std::nullopt;
  return text[close + 2];
}

bool process_group_alive(pid_t group) {
  std::error_code error;
  for (std::filesystem::directory_iterator it("/proc", error), end; !error && it != end;
       it.increment(error)) {
    const std::string name = it->path().filename().string();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream stat_file(it->path() / "stat");
    std::string stat;
    if (!std::getline(stat_file, stat)) continue;  // ended meanwhile
    // "pid (command) state ppid pgrp ...": the command may hold spaces and parentheses.
    const auto close = stat.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream fields(stat.substr(close + 1));
    char state = 0;
    pid_t parent = 0;
    pid_t process_group = 0;
    // Zombies and dead entries are passed over because they no longer hold ports or files.
    if (fields >> state >> parent >> process_group && process_group == group && state != 'Z' &&
        state != 'X') {
      return true;
    }
  }
  return false;
}

Result<Child> start_program(const ProgramCall& call, const std::filesystem::path& out_file,
                            const std::filesystem::path& err_file) {
  constexpr std::size_t kPipeCapacity = 65536;
  // The input goes out in one non-blocking write that may happen before the program reads
  // anything, so it has to fit an empty pipe.
  if (call.input.size() > kPipeCapacity) {
    return fail("input for a background program must not exceed 64 KiB");
  }
  // Append mode keeps earlier output when a file is reused, and lets both streams share one file
  // without overwriting each other.
  const int out = ::open(out_file.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  if (out < 0) return fail("cannot open " + out_file.string() + ": " + errno_text(errno));
  const int err = ::open(err_file.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  if (err < 0) {
    ::close(out);
    return fail("cannot open " + err_file.string() + ": " + errno_text(errno));
  }
  Pipe in;
  auto opened = open_pipe(in);
  // A pipe failure is carried in `pid` instead of returning at once, so both files are closed in
  // one place on either outcome.
  auto pid = opened ? spawn(call, {.in = in.read,
                                   .out = out,
                                   .err = err,
                                   .own_group = true,
                                   .tethered = is_main_thread()})
                    : Result<pid_t>(std::unexpected(opened.error()));
  ::close(out);
  ::close(err);
  if (!pid) return std::unexpected(pid.error());
  // From here the handle owns the program, so leaving early would kill and reap it.
  Child child(*pid);
  // With this copy gone, writing to a program that has already ended fails with EPIPE.
  close_fd(in.read);
  if (!call.input.empty()) {
    QuietPipeWrites quiet;
    set_nonblocking(in.write);
    const ssize_t n = ::write(in.write, call.input.data(), call.input.size());
    if (n < 0 && errno == EPIPE) quiet.broken();
  }
  close_fd(in.write);
  return child;
}

bool eventually(const std::function<bool()>& holds, std::chrono::milliseconds limit) {
  const auto give_up = std::chrono::steady_clock::now() + limit;
  // The condition is tested before the clock, so it is tested at least once and again after the
  // last sleep.
  while (!holds()) {
    if (std::chrono::steady_clock::now() > give_up) return false;
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

Result<std::string> wait_for_text(const std::filesystem::path& file, std::string_view text,
                                  std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  std::string content;
  while (true) {
    // Reopened and read whole each round, so the file may appear late or be replaced while
    // waiting.
    std::ifstream stream(file, std::ios::binary);
    if (stream) {
      std::ostringstream buffer;
      buffer << stream.rdbuf();
      content = buffer.str();
      if (content.find(text) != std::string::npos) return content;
    }
    if (std::chrono::steady_clock::now() >= deadline) {
      return fail("no \"" + std::string(text) + "\" in " + file.string() + " after " +
                  std::to_string(limit.count()) + " ms; it holds: " + content);
    }
    std::this_thread::sleep_for(5ms);
  }
}

Result<std::string> read_text_file(const std::filesystem::path& file) {
  std::ifstream stream(file, std::ios::binary);
  if (!stream) return fail("cannot read " + file.string());
  std::ostringstream buffer;
  buffer << stream.rdbuf();
  if (stream.bad()) return fail("cannot read " + file.string());
  // An empty file gives an empty string: inserting nothing sets the fail flag on `buffer`, which
  // is not checked.
  return buffer.str();
}

}  // namespace kelm::support
