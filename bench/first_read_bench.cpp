// A first read of a new mailbox from a real Dovecot on loopback, from "Connect" to every body in:
// once by the running program's own scheduler (serve mode, nothing asking for a pass), and once
// by the same passes run back to back (`kelm --call mail_sync_local` again as soon as the last
// one answered). The scheduler's read shows how long the founder waits between the passes of a
// first read; the passes back to back show what the passes themselves take. A plain program
// printing tables; run by hand as root (the Dovecot fixture's mail user is nobody):
//
//   kelm_bench_first_read [--messages N]... [--program PATH]... [--limit-minutes M]
//                         [--only scheduler|passes] [--memory-every P] [--server-cpu]
//
// N (default 400) messages of the ingest benchmark's synthetic mail are seeded into a mailbox of
// their own; --messages given more than once reads a mailbox of each size. --program runs another
// build of the program (an older one, to compare), by default the one of this build tree; given
// more than once, each program reads each mailbox in turn, the programs one after the other for
// each size, so that they are measured side by side on the same machine. The scheduler's read
// gives up after M minutes (default 30) and prints how far it got. The serve-mode program is
// connected first and then started, so its first cycle comes 20 seconds after the start; the time
// is counted from the connect either way. Local-only mode is on and the local model server's
// address leads nowhere, so the model passes between the mail passes end at once.
//
// The passes back to back are each measured by the kernel (the measuring helper's wait4): the
// program's CPU time per message over the whole read, with and without what starting a process
// and opening its store costs each pass (a call that reads no mail, taken on the read's store once
// it is whole), so that the second figure is the one the running program pays.
//
// Through the scheduler's read the serve-mode program's resident memory (and the anonymous part
// of it, its heap and stacks: the rest is pages of its own file and libraries) and its CPU time are
// taken at the end of every mail pass, and printed every P passes (default 10) with how much of the
// mailbox was in by then; the peak is the kernel's high-water mark. A 100,000-message read by the
// scheduler takes hours: --limit-minutes stops it where the table says. KELM_BENCH_WRAP runs the
// serve-mode program under a profiler (its words before the program's, e.g. "heaptrack -o
// /tmp/serve"); the figures are then the program's own, found below the profiler's process, which
// is asked to end with SIGTERM so that it can write out what it gathered.
//
// --server-cpu also gives the CPU Dovecot spent serving each read, beside what it spent serving
// mbsync (isync, its default settings) fetching the same mailbox into an empty Maildir first,
// once for each size before any program reads it, which also leaves the server's own indexes of
// it built for every reader after it alike: the running program keeps a mailbox's session from
// one pass to the next, and the calls back to back each open their own. A read the limit stopped
// is extrapolated by the bodies it had stored (an estimate on the high side: the first passes
// also list the mailbox).

#include <fmt/format.h>
#include <signal.h>
#include <sqlite3.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "ingest_bench_corpus.h"
#include "ingest_server_steps.h"
#include "mbsync_reference.h"
#include "platform/keychain.h"
#include "support/child_process.h"
#include "support/dovecot.h"
#include "support/kelm_process.h"
#include "support/secret_service.h"
#include "support/temp_dir.h"
#include "whole_process.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using kelm::Result;
using kelm::fail;

constexpr std::string_view kPassword = "secret123";
constexpr std::string_view kFounder = "founder@mycompany.com";

struct Options {
  std::vector<std::size_t> sizes;
  std::vector<fs::path> programs;
  int limit_minutes = 30;
  bool scheduler = true;
  bool passes = true;
  std::size_t memory_every = 10;
  bool server_cpu = false;
};

[[noreturn]] void die(const std::string& sentence) {
  std::fprintf(stderr, "kelm_bench_first_read: %s\n", sentence.c_str());
  std::exit(2);
}

template <class T>
T or_die(Result<T> result, std::string_view what) {
  if (!result) die(std::string(what) + ": " + result.error());
  if constexpr (!std::is_void_v<T>) return std::move(*result);
}

double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

Options parse(int argc, char** argv) {
  Options options;
  for (int i = 1; i < argc; ++i) {
    const std::string word = argv[i];
    const auto value = [&]() -> std::string {
      if (i + 1 >= argc) die(word + " needs a value");
      return argv[++i];
    };
    if (word == "--messages") {
      options.sizes.push_back(std::stoul(value()));
    } else if (word == "--program") {
      options.programs.emplace_back(value());
    } else if (word == "--limit-minutes") {
      options.limit_minutes = std::stoi(value());
    } else if (word == "--memory-every") {
      options.memory_every = std::max<std::size_t>(1, std::stoul(value()));
    } else if (word == "--server-cpu") {
      options.server_cpu = true;
    } else if (word == "--only") {
      const std::string only = value();
      if (only != "scheduler" && only != "passes") die("--only takes scheduler or passes");
      options.scheduler = only == "scheduler";
      options.passes = only == "passes";
    } else {
      die("unknown argument " + word);
    }
  }
  if (options.sizes.empty()) options.sizes.push_back(400);
  if (options.programs.empty()) options.programs.push_back(kelm::support::kelm_binary());
  return options;
}

std::vector<kelm::support::SeedMessage> seeds_of(const std::vector<kelm::bench::BenchMail>& mail) {
  std::vector<kelm::support::SeedMessage> seeds;
  seeds.reserve(mail.size());
  for (const auto& m : mail) {
    kelm::support::SeedMessage seed;
    seed.folder = m.folder;
    seed.content = m.text;
    if (m.seen) seed.flags.push_back("\\Seen");
    if (m.flagged) seed.flags.push_back("\\Flagged");
    seed.received = std::chrono::system_clock::time_point(std::chrono::seconds(m.received));
    seeds.push_back(std::move(seed));
  }
  return seeds;
}

// A private home for one program, its keyring on the benchmark's Secret Service.
struct Home {
  kelm::support::TempDir dir;
  kelm::support::Environment environment;
};

std::unique_ptr<Home> make_home(const kelm::support::Dovecot& server) {
  auto home = std::make_unique<Home>();
  home->environment = kelm::support::kelm_environment(home->dir.path());
  home->environment["KELM_TEST_ENDPOINTS"] =
      home->dir
          .write_file("endpoints.json",
                      nlohmann::json{{"imap_ca", server.certificate().string()}}.dump())
          .string();
  home->environment["KELM_LOCAL_ONLY"] = "1";
  home->environment["OLLAMA_HOST"] = "http://127.0.0.1:9";
  return home;
}

// One `kelm --call` through the measuring helper: its answer line, and the program's CPU time
// and peak resident memory as the kernel counted them.
struct Answer {
  nlohmann::json line;
  double cpu_seconds = 0;
  double peak_mib = 0;
};

Result<Answer> call(const fs::path& program, const Home& home, const std::string& name,
                    const nlohmann::json& args) {
  const fs::path figures = home.dir.path() / "call.measure";
  KELM_TRY(auto run, kelm::support::run_program(
                         {.argv = kelm::bench::measured(
                              {program.string(), "--call", name, args.dump()}, figures),
                          .environment = home.environment}));
  const auto measure = kelm::bench::read_measure(figures);
  if (!measure) return fail("the measuring helper did not report on " + name);
  const std::size_t last = run.out.rfind("{\"t\":\"result\"");
  if (last == std::string::npos) {
    return fail(fmt::format("{} gave no answer (exit {}): {}", name, measure->exit_code, run.err));
  }
  auto answer = nlohmann::json::parse(run.out.substr(last), nullptr, false);
  if (answer.is_discarded()) return fail(name + " answered a line that is not JSON");
  if (!answer.value("ok", false)) return fail(name + " failed: " + answer.dump());
  return Answer{std::move(answer), measure->cpu_seconds,
                static_cast<double>(measure->peak_kib) / 1024.0};
}

Result<void> connect(const fs::path& program, const Home& home, const std::string& user,
                     const kelm::support::Dovecot& server) {
  const nlohmann::json args = {
      {"address", kFounder},
      {"appPassword", kPassword},
      {"server", {{"host", "127.0.0.1"}, {"port", server.imaps_port()}, {"username", user}}}};
  KELM_TRY_VOID(call(program, home, "mail_connect_imap", args));
  return kelm::ok();
}

// What the program's database holds so far, read beside the running program.
struct Progress {
  long long messages = 0;
  long long without_body = 0;
  std::string mail_pass_at;
};

Progress progress_of(const Home& home) {
  Progress progress;
  sqlite3* db = nullptr;
  const std::string path = (home.dir.path() / "home/.local/share" /
                            std::string(kelm::platform::keychain_service()) / "index.sqlite3")
                               .string();
  if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
    sqlite3_close(db);
    return progress;
  }
  sqlite3_busy_timeout(db, 5000);
  const auto scalar = [db](const char* sql) -> std::string {
    sqlite3_stmt* statement = nullptr;
    std::string value;
    if (sqlite3_prepare_v2(db, sql, -1, &statement, nullptr) == SQLITE_OK &&
        sqlite3_step(statement) == SQLITE_ROW && sqlite3_column_text(statement, 0) != nullptr) {
      value = reinterpret_cast<const char*>(sqlite3_column_text(statement, 0));
    }
    sqlite3_finalize(statement);
    return value;
  };
  const std::string messages = scalar("SELECT COUNT(*) FROM messages");
  const std::string missing =
      scalar("SELECT COUNT(*) FROM messages WHERE body IS NULL AND detail_fetched_at IS NULL");
  progress.messages = messages.empty() ? 0 : std::stoll(messages);
  progress.without_body = missing.empty() ? 0 : std::stoll(missing);
  progress.mail_pass_at = scalar("SELECT value FROM sync_state WHERE key = 'pass.mail.at'");
  sqlite3_close(db);
  return progress;
}

// Every message listed (as many as the read back to back stored, or the corpus's count) and
// every body in.
bool complete(const Progress& progress, long long messages) {
  return progress.messages >= messages && progress.without_body == 0;
}

// The serve-mode program's memory and CPU time as /proc gives them, at one moment.
struct Sample {
  double rss_mib = 0;
  double anon_mib = 0;
  double peak_mib = 0;  // the high-water mark of the resident set so far
  double cpu_seconds = 0;
};

std::optional<Sample> sample_of(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  Sample sample;
  bool found = false;
  for (std::string line; std::getline(status, line);) {
    const auto kib = [&line](std::string_view key) -> std::optional<double> {
      if (!line.starts_with(key)) return std::nullopt;
      return std::strtod(line.c_str() + key.size(), nullptr) / 1024.0;
    };
    if (const auto v = kib("VmRSS:")) sample.rss_mib = *v, found = true;
    if (const auto v = kib("RssAnon:")) sample.anon_mib = *v;
    if (const auto v = kib("VmHWM:")) sample.peak_mib = *v;
  }
  if (!found) return std::nullopt;
  // utime and stime, the 14th and 15th fields, after the command name in parentheses.
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  const auto close = text.rfind(')');
  if (close == std::string::npos) return sample;
  std::istringstream fields(text.substr(close + 2));
  std::string field;
  unsigned long long ticks = 0;
  for (int i = 3; i <= 15 && fields >> field; ++i) {
    if (i >= 14) ticks += std::stoull(field);
  }
  sample.cpu_seconds = static_cast<double>(ticks) / static_cast<double>(::sysconf(_SC_CLK_TCK));
  return sample;
}

// The process of `program` at or below `root` (a profiler runs it as its child); none while it has
// not started yet.
std::optional<pid_t> program_pid(pid_t root, const fs::path& program) {
  std::error_code error;
  const fs::path wanted = fs::canonical(program, error);
  const auto parent_of = [](pid_t pid) -> pid_t {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    const auto close = text.rfind(')');
    if (close == std::string::npos) return 0;
    std::istringstream fields(text.substr(close + 2));
    std::string state;
    pid_t parent = 0;
    fields >> state >> parent;
    return parent;
  };
  for (const auto& entry : fs::directory_iterator("/proc", error)) {
    const std::string name = entry.path().filename();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    const pid_t pid = std::stoi(name);
    std::error_code unreadable;
    if (fs::read_symlink(entry.path() / "exe", unreadable) != wanted) continue;
    for (pid_t at = pid; at > 1; at = parent_of(at)) {
      if (at == root) return pid;
    }
  }
  return std::nullopt;
}

// One mail pass of the scheduler's read, as it ended.
struct PassEnd {
  double seconds = 0;  // after the connect
  long long messages = 0;
  long long without_body = 0;
  std::optional<Sample> sample;
};

struct Read {
  double seconds = 0;
  std::size_t passes = 0;
  double cpu_seconds = 0;      // the passes back to back, each process's own
  double peak_mib = 0;         // the largest of their peaks
  double startup_seconds = 0;  // CPU of a call that reads no mail, on the whole store
  // The passes back to back by kind: those that listed new mail (and fetched bodies besides), and
  // those that fetched bodies only.
  struct Kind {
    std::size_t passes = 0;
    double cpu_seconds = 0;
    long long messages = 0;  // listed, or bodies fetched
  } listing, bodies;
  std::vector<double> pass_ends;  // seconds after the connect
  std::vector<PassEnd> samples;   // the scheduler's read only
  std::optional<Sample> at_start;
  std::optional<Sample> at_end;
  bool finished = false;
  Progress last;
  std::optional<double> server_cpu;  // Dovecot's, serving the read (--server-cpu)
};

// Dovecot's whole CPU time so far, once no client is left on it; none without --server-cpu.
std::optional<double> server_cpu_now(const Options& options, const kelm::support::Dovecot& server) {
  if (!options.server_cpu) return std::nullopt;
  return or_die(kelm::bench::settled_server_cpu(server.pid()), "cannot read the server's CPU time");
}

std::optional<double> server_cpu_since(const Options& options, const kelm::support::Dovecot& server,
                                       std::optional<double> before) {
  const auto after = server_cpu_now(options, server);
  if (!after || !before) return std::nullopt;
  return *after - *before;
}

// mbsync fetching the user's whole mailbox into an empty Maildir, and the server's CPU for it.
double mbsync_server_cpu(const Options& options, const kelm::support::Dovecot& server,
                         const std::string& user, std::size_t messages) {
  kelm::support::TempDir folder;
  const fs::path maildir = folder / "maildir";
  fs::create_directories(maildir);
  const fs::path rc = folder.write_file(
      "mbsyncrc", kelm::bench::mbsync_config(server, user, kPassword, maildir));
  auto environment = kelm::support::current_environment();
  environment["HOME"] = folder.path().string();
  const auto before = server_cpu_now(options, server);
  const auto start = Clock::now();
  const auto run = or_die(kelm::support::run_program(
                              {.argv = {"mbsync", "-c", rc.string(), "-a"}, .environment = environment}),
                          "cannot run mbsync");
  if (run.exit_code != 0) die("mbsync failed: " + run.err + run.out);
  const double seconds = seconds_since(start);
  const double cpu = *server_cpu_since(options, server, before);
  std::printf("  %-28s %9.1f s  %zu of %zu messages, server CPU %.1f s\n", "mbsync", seconds,
              kelm::bench::maildir_messages(maildir), messages, cpu);
  std::fflush(stdout);
  return cpu;
}

// The serve-mode program reads the mailbox with its own scheduler; the database is looked at
// once a second.
Read scheduler_read(const Options& options, const fs::path& program,
                    const kelm::support::Dovecot& server, const std::string& user,
                    long long messages) {
  auto home = make_home(server);
  Read read;
  const auto start = Clock::now();
  or_die(connect(program, *home, user, server), "cannot connect the scheduler's mailbox");
  const auto server_before = server_cpu_now(options, server);
  std::vector<std::string> argv = kelm::bench::wrapper_words();
  const bool wrapped = !argv.empty();
  argv.insert(argv.end(), {program.string(), "--serve"});
  auto serve = or_die(kelm::support::start_program({.argv = argv, .environment = home->environment},
                                                   home->dir.path() / "serve.out",
                                                   home->dir.path() / "serve.err"),
                      "cannot start serve mode");
  std::optional<pid_t> pid;
  const auto give_up = start + std::chrono::minutes(options.limit_minutes);
  std::string seen_at;
  while (Clock::now() < give_up) {
    if (!serve.running()) die("serve mode ended early: " + home->dir.path().string());
    if (!pid) {
      pid = wrapped ? program_pid(serve.pid(), program) : serve.pid();
      if (pid) read.at_start = sample_of(*pid);
    }
    read.last = progress_of(*home);
    if (!read.last.mail_pass_at.empty() && read.last.mail_pass_at != seen_at) {
      seen_at = read.last.mail_pass_at;
      read.pass_ends.push_back(seconds_since(start));
      read.samples.push_back({read.pass_ends.back(), read.last.messages, read.last.without_body,
                              pid ? sample_of(*pid) : std::nullopt});
    }
    if (complete(read.last, messages)) {
      read.finished = true;
      break;
    }
    std::this_thread::sleep_for(std::chrono::seconds(1));
  }
  read.seconds = seconds_since(start);
  // The pass that stored the last body records its end after it: wait a little for that record,
  // so that it is counted among the passes.
  for (int look = 0; read.finished && look < 60; ++look) {
    const Progress after = progress_of(*home);
    if (!after.mail_pass_at.empty() && after.mail_pass_at != seen_at) {
      read.pass_ends.push_back(seconds_since(start));
      read.samples.push_back({read.pass_ends.back(), after.messages, after.without_body,
                              pid ? sample_of(*pid) : std::nullopt});
      break;
    }
    std::this_thread::sleep_for(std::chrono::seconds(1));
  }
  read.passes = read.pass_ends.size();
  if (pid) read.at_end = sample_of(*pid);
  if (wrapped && pid) {
    // The profiler writes out what it gathered once its program has ended by itself.
    ::kill(*pid, SIGTERM);
    (void)serve.wait(std::chrono::minutes(10));
  }
  // Its kept session ends with it, and the server's CPU settles.
  serve.kill();
  read.server_cpu = server_cpu_since(options, server, server_before);
  return read;
}

// The same passes, each started as soon as the one before answered, until every body is in and a
// pass stored nothing new (mail the index cannot keep is left out, so the count may fall short of
// the corpus's).
Read passes_read(const Options& options, const fs::path& program,
                 const kelm::support::Dovecot& server, const std::string& user,
                 std::size_t messages) {
  auto home = make_home(server);
  Read read;
  const auto start = Clock::now();
  or_die(connect(program, *home, user, server), "cannot connect the direct mailbox");
  const auto server_before = server_cpu_now(options, server);
  const std::size_t limit = messages / 200 + messages / 1000 + 10;
  while (read.passes < limit) {
    const auto answer =
        or_die(call(program, *home, "mail_sync_local", nlohmann::json::object()), "a pass failed");
    ++read.passes;
    read.cpu_seconds += answer.cpu_seconds;
    read.peak_mib = std::max(read.peak_mib, answer.peak_mib);
    read.pass_ends.push_back(seconds_since(start));
    read.last = progress_of(*home);
    const auto& value = answer.line["value"];
    const bool idle = value.is_array() && !value.empty() && value[0].value("inserted", 1) == 0;
    long long listed = 0;
    long long fetched = 0;
    for (const auto& report : value.is_array() ? value : nlohmann::json::array()) {
      listed += report.value("inserted", 0LL);
      fetched += report.value("bodiesFetched", 0LL);
    }
    auto& kind = listed > 0 ? read.listing : read.bodies;
    ++kind.passes;
    kind.cpu_seconds += answer.cpu_seconds;
    kind.messages += listed > 0 ? listed : fetched;
    if (complete(read.last, static_cast<long long>(messages)) ||
        (read.last.without_body == 0 && idle)) {
      read.finished = true;
      break;
    }
  }
  read.seconds = seconds_since(start);
  read.server_cpu = server_cpu_since(options, server, server_before);
  read.startup_seconds =
      or_die(call(program, *home, "mail_accounts", nlohmann::json::object()), "a call failed")
          .cpu_seconds;
  return read;
}

void print_read(std::string_view name, const Read& read) {
  std::printf("  %-28s %9.1f s  %4zu passes  %s\n", std::string(name).c_str(), read.seconds,
              read.passes,
              read.finished ? "every body in"
                            : fmt::format("stopped: {} messages, {} without a body",
                                          read.last.messages, read.last.without_body)
                                  .c_str());
  std::string ends;
  double before = 0;
  for (const double end : read.pass_ends) {
    ends += fmt::format(" {:.0f}(+{:.0f})", end, end - before);
    before = end;
  }
  std::printf("    mail passes ended at (s after connect, +gap):%s\n", ends.c_str());
}

// The server's CPU for the read, with the whole read's estimated from the bodies a stopped one
// had stored, beside mbsync's.
void print_server_cpu(const Read& read, long long messages, std::optional<double> mbsync) {
  if (!read.server_cpu) return;
  const long long bodies = read.last.messages - read.last.without_body;
  double whole = *read.server_cpu;
  std::string line = fmt::format("    server CPU {:.1f} s over {} passes ({:.2f} s a pass)",
                                 *read.server_cpu, read.passes,
                                 read.passes ? *read.server_cpu / read.passes : 0.0);
  if (!read.finished && bodies > 0) {
    whole = *read.server_cpu * static_cast<double>(messages) / static_cast<double>(bodies);
    line += fmt::format(", {} of {} bodies in: about {:.0f} s for the whole read", bodies,
                        messages, whole);
  }
  if (mbsync && *mbsync > 0) line += fmt::format("; {:.1f}x mbsync's", whole / *mbsync);
  std::printf("%s\n", line.c_str());
}

// The serve-mode program's resident memory and CPU time through the scheduler's read, every
// `every` passes and at the last; the CPU per message is of the messages listed so far, with
// their bodies where they are in (a read stopped early has listed more than it has bodies for).
void print_memory(const Read& read, std::size_t every) {
  if (!read.at_start || read.samples.empty()) return;
  std::printf("  serve mode's memory and CPU through the scheduler's read:\n");
  std::printf("  %5s %8s %9s %9s %10s %10s %10s %10s\n", "pass", "s", "listed", "bodies",
              "RSS MiB", "anon MiB", "cpu s", "ms/msg");
  const auto row = [](std::string_view pass, double seconds, long long messages,
                      long long bodies, const Sample& s) {
    const std::string per =
        messages > 0 ? fmt::format("{:.2f}", s.cpu_seconds * 1e3 / static_cast<double>(messages))
                     : std::string("-");
    std::printf("  %5s %8.0f %9lld %9lld %10.1f %10.1f %10.1f %10s\n",
                std::string(pass).c_str(), seconds, messages, bodies, s.rss_mib, s.anon_mib,
                s.cpu_seconds, per.c_str());
  };
  row("start", 0, 0, 0, *read.at_start);
  for (std::size_t i = 0; i < read.samples.size(); ++i) {
    const auto& end = read.samples[i];
    if (!end.sample || ((i + 1) % every != 0 && i + 1 != read.samples.size())) continue;
    row(std::to_string(i + 1), end.seconds, end.messages, end.messages - end.without_body,
        *end.sample);
  }
  if (read.at_end) {
    std::printf("  %-44s %9.1f MiB (goal: flat after the first passes, under 250)\n",
                "peak resident memory of the read", read.at_end->peak_mib);
  }
}

// The program's own CPU per message over a whole read by passes back to back.
struct CpuFigure {
  std::string program;
  std::size_t size = 0;
  const Read* read = nullptr;
};

void print_cpu(const std::vector<CpuFigure>& figures) {
  std::printf("Kelm's own CPU per message over a whole read, passes back to back:\n");
  std::printf("  %-40s %9s %7s %9s %9s %11s %12s %9s\n", "program", "messages", "passes",
              "stored", "cpu s", "ms/message", "less start-up", "peak MiB");
  for (const auto& figure : figures) {
    const Read& read = *figure.read;
    const double stored = static_cast<double>(std::max<long long>(1, read.last.messages));
    const double own = read.cpu_seconds - static_cast<double>(read.passes) * read.startup_seconds;
    std::printf("  %-40s %9zu %7zu %9lld %9.1f %11.3f %12.3f %9.1f%s\n", figure.program.c_str(),
                figure.size, read.passes, read.last.messages, read.cpu_seconds,
                read.cpu_seconds * 1e3 / stored, own * 1e3 / stored, read.peak_mib,
                read.finished ? "" : "  (not whole)");
  }
  std::printf("  by kind of pass, less start-up (listing passes fetch a pass of bodies besides):\n");
  std::printf("  %-40s %9s %22s %22s\n", "program", "messages", "listing: passes ms/msg",
              "bodies only: passes ms/body");
  for (const auto& figure : figures) {
    const Read& read = *figure.read;
    const auto per = [&read](const Read::Kind& kind) {
      if (kind.messages == 0) return std::string("-");
      const double own =
          kind.cpu_seconds - static_cast<double>(kind.passes) * read.startup_seconds;
      return fmt::format("{} {:.3f}", kind.passes, own * 1e3 / static_cast<double>(kind.messages));
    };
    std::printf("  %-40s %9zu %22s %22s\n", figure.program.c_str(), figure.size,
                per(read.listing).c_str(), per(read.bodies).c_str());
  }
}

}  // namespace

int main(int argc, char** argv) {
  const Options options = parse(argc, argv);
  or_die(kelm::support::ensure_secret_service(), "cannot start a Secret Service");
  for (const auto& program : options.programs) {
    if (!fs::exists(program)) die("no program at " + program.string());
  }
  // One mailbox per size: the programs only read it (EXAMINE), so each reads it whole in turn.
  std::vector<kelm::support::MailUser> users;
  for (const std::size_t size : options.sizes) {
    users.push_back({fmt::format("read{}", size), std::string(kPassword)});
  }
  auto server = or_die(kelm::support::Dovecot::start(users), "cannot start Dovecot");
  for (const std::size_t size : options.sizes) {
    const auto seeds = seeds_of(kelm::bench::bench_mailbox(size));
    or_die(server->seed_many(fmt::format("read{}", size), seeds), "cannot seed a mailbox");
  }
  // mbsync reads each mailbox first, so that every program after it finds the server alike.
  std::vector<std::optional<double>> mbsync(options.sizes.size());
  if (options.server_cpu) {
    for (std::size_t i = 0; i < options.sizes.size(); ++i) {
      std::printf("mbsync's read of the %zu-message mailbox\n", options.sizes[i]);
      mbsync[i] = mbsync_server_cpu(options, *server, fmt::format("read{}", options.sizes[i]),
                                    options.sizes[i]);
    }
  }

  // Kept to the end for the summary.
  std::vector<std::unique_ptr<Read>> reads;
  std::vector<CpuFigure> figures;
  for (std::size_t i = 0; i < options.sizes.size(); ++i) {
    const std::size_t size = options.sizes[i];
    const std::string user = fmt::format("read{}", size);
    auto messages = static_cast<long long>(size);
    for (const auto& program : options.programs) {
      std::printf("First read of a %zu-message mailbox from Dovecot on 127.0.0.1 (IMAPS), %s\n",
                  size, program.string().c_str());
      std::fflush(stdout);
      if (options.passes) {
        reads.push_back(std::make_unique<Read>(passes_read(options, program, *server, user, size)));
        print_read("passes back to back", *reads.back());
        print_server_cpu(*reads.back(), messages, mbsync[i]);
        figures.push_back({program.string(), size, reads.back().get()});
        std::fflush(stdout);
        if (reads.back()->finished) messages = reads.back()->last.messages;
      }
      if (options.scheduler) {
        const Read scheduled = scheduler_read(options, program, *server, user, messages);
        print_read("the program's scheduler", scheduled);
        print_server_cpu(scheduled, messages, mbsync[i]);
        print_memory(scheduled, options.memory_every);
        std::fflush(stdout);
      }
    }
  }
  if (!figures.empty()) print_cpu(figures);
  return 0;
}
