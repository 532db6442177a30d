// kelm_measure_child (kelm_bench_measure among the benchmarks) RESULT -- PROGRAM ARGS…: runs the program with this process's standard
// streams and environment, and writes to RESULT one line, "EXIT SIGNAL PEAK_KIB CPU_SECONDS
// WALL_SECONDS": its exit code (-1 when a signal ended it), that signal (0 when none), its peak
// resident set in KiB and its user + system CPU time with whatever it waited for, from wait4, and
// the time from its fork to its end (this helper's own start is not in it).
//
// Why a program of its own: the peak wait4 reports for a child includes what the process held
// before its exec, so a child forked straight from a benchmark or a test inherits that process's
// size (its stand-ins' recorded requests, its corpus, the mail it generated). Forked from this small process, it starts small, and
// the figure is the program's own.

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <string_view>

int main(int argc, char** argv) {
  if (argc < 4 || std::string_view(argv[2]) != "--") {
    std::fprintf(stderr, "usage: %s RESULT -- PROGRAM ARGS...\n", argv[0]);
    return 2;
  }
  const auto started = std::chrono::steady_clock::now();
  const pid_t pid = ::fork();
  if (pid < 0) return 2;
  if (pid == 0) {
    ::execvp(argv[3], argv + 3);
    ::_exit(127);
  }
  int status = 0;
  rusage usage{};
  if (::wait4(pid, &status, 0, &usage) != pid) return 2;
  const double wall =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  const double cpu = static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
                     static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
  const int exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  const int signal = WIFSIGNALED(status) ? WTERMSIG(status) : 0;
  std::FILE* result = std::fopen(argv[1], "w");
  if (result == nullptr) return 2;
  std::fprintf(result, "%d %d %ld %.6f %.6f\n", exit_code, signal, usage.ru_maxrss, cpu, wall);
  return std::fclose(result) == 0 ? 0 : 2;
}
