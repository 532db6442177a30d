// A first read of a new mailbox from a real Dovecot on loopback, from "Connect" to every body in:
// once by the running program's own scheduler (serve mode, nothing asking for a pass), and once
// by the same passes run back to back (`kelm --call mail_sync_local` again as soon as the last
// one answered). The scheduler's read shows how long the founder waits between the passes of a
// first read; the passes back to back show what the passes themselves take. A plain program
// printing a table; run by hand as root (the Dovecot fixture's mail user is nobody):
//
//   kelm_bench_first_read [--messages N] [--program PATH] [--limit-minutes M]
//                         [--only scheduler|passes] [--server-cpu]
//
// --server-cpu also gives the CPU Dovecot spent serving each read, beside what it spent serving
// mbsync (isync, its default settings) fetching the same mailbox into an empty Maildir first,
// which also leaves the server's own indexes of it built for every reader after it alike: the
// running program keeps a mailbox's session from one pass to the next, and the calls back to
// back each open their own. A read the limit stopped is extrapolated by the bodies
// it had stored (an estimate on the high side: the first passes also list the mailbox).
//
// N (default 400) messages of the ingest benchmark's synthetic mail are seeded into each of two
// mailboxes. --program runs another build of the program (an older one, to compare), by default
// the one of this build tree; given more than once, each program reads the same mailboxes in turn
// (the reads change nothing on the server), each into a home of its own. The scheduler's read gives up after M minutes (default 30) and
// prints how far it got. The serve-mode program is connected first and then started, so its
// first cycle comes 20 seconds after the start; the time is counted from the connect either way.
// Local-only mode is on and the local model server's address leads nowhere, so the model passes
// between the mail passes end at once.

#include <fmt/format.h>
#include <sqlite3.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>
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

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using kelm::Result;
using kelm::fail;

constexpr std::string_view kPassword = "secret123";
constexpr std::string_view kFounder = "founder@mycompany.com";

struct Options {
  std::size_t messages = 400;
  fs::path program = kelm::support::kelm_binary();  // the one being read with
  std::vector<fs::path> programs;                   // every --program, in order
  int limit_minutes = 30;
  bool scheduler = true;
  bool passes = true;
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
      options.messages = std::stoul(value());
    } else if (word == "--program") {
      options.programs.push_back(value());
    } else if (word == "--limit-minutes") {
      options.limit_minutes = std::stoi(value());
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

// The answer line of one `kelm --call`.
Result<nlohmann::json> call(const Options& options, const Home& home, const std::string& name,
                            const nlohmann::json& args) {
  KELM_TRY(auto run, kelm::support::run_program(
                         {.argv = {options.program.string(), "--call", name, args.dump()},
                          .environment = home.environment}));
  const std::size_t last = run.out.rfind("{\"t\":\"result\"");
  if (last == std::string::npos) {
    return fail(fmt::format("{} gave no answer (exit {}): {}", name, run.exit_code, run.err));
  }
  auto answer = nlohmann::json::parse(run.out.substr(last), nullptr, false);
  if (answer.is_discarded()) return fail(name + " answered a line that is not JSON");
  if (!answer.value("ok", false)) return fail(name + " failed: " + answer.dump());
  return answer;
}

Result<void> connect(const Options& options, const Home& home, const std::string& user,
                     const kelm::support::Dovecot& server) {
  const nlohmann::json args = {
      {"address", kFounder},
      {"appPassword", kPassword},
      {"server", {{"host", "127.0.0.1"}, {"port", server.imaps_port()}, {"username", user}}}};
  KELM_TRY_VOID(call(options, home, "mail_connect_imap", args));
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

struct Read {
  double seconds = 0;
  std::size_t passes = 0;
  std::vector<double> pass_ends;  // seconds after the connect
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
Read scheduler_read(const Options& options, const kelm::support::Dovecot& server,
                    long long messages) {
  auto home = make_home(server);
  Read read;
  const auto start = Clock::now();
  or_die(connect(options, *home, "sched", server), "cannot connect the scheduler's mailbox");
  const auto server_before = server_cpu_now(options, server);
  auto serve = or_die(
      kelm::support::start_program({.argv = {options.program.string(), "--serve"},
                                    .environment = home->environment},
                                   home->dir.path() / "serve.out", home->dir.path() / "serve.err"),
      "cannot start serve mode");
  const auto give_up = start + std::chrono::minutes(options.limit_minutes);
  std::string seen_at;
  while (Clock::now() < give_up) {
    if (!serve.running()) die("serve mode ended early: " + home->dir.path().string());
    read.last = progress_of(*home);
    if (!read.last.mail_pass_at.empty() && read.last.mail_pass_at != seen_at) {
      seen_at = read.last.mail_pass_at;
      read.pass_ends.push_back(seconds_since(start));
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
      break;
    }
    std::this_thread::sleep_for(std::chrono::seconds(1));
  }
  read.passes = read.pass_ends.size();
  // Its kept session ends with it, and the server's CPU settles.
  serve.kill();
  read.server_cpu = server_cpu_since(options, server, server_before);
  return read;
}

// The same passes, each started as soon as the one before answered, until every body is in and a
// pass stored nothing new (mail the index cannot keep is left out, so the count may fall short of
// the corpus's).
Read passes_read(const Options& options, const kelm::support::Dovecot& server) {
  auto home = make_home(server);
  Read read;
  const auto start = Clock::now();
  or_die(connect(options, *home, "direct", server), "cannot connect the direct mailbox");
  const auto server_before = server_cpu_now(options, server);
  const std::size_t limit = options.messages / 200 + options.messages / 1000 + 10;
  while (read.passes < limit) {
    const auto answer =
        or_die(call(options, *home, "mail_sync_local", nlohmann::json::object()), "a pass failed");
    ++read.passes;
    read.pass_ends.push_back(seconds_since(start));
    read.last = progress_of(*home);
    const bool idle = answer["value"].is_array() && !answer["value"].empty() &&
                      answer["value"][0].value("inserted", 1) == 0;
    if (complete(read.last, static_cast<long long>(options.messages)) ||
        (read.last.without_body == 0 && idle)) {
      read.finished = true;
      break;
    }
  }
  read.seconds = seconds_since(start);
  read.server_cpu = server_cpu_since(options, server, server_before);
  return read;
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

}  // namespace

int main(int argc, char** argv) {
  Options options = parse(argc, argv);
  or_die(kelm::support::ensure_secret_service(), "cannot start a Secret Service");
  if (options.programs.empty()) options.programs.push_back(options.program);
  for (const auto& program : options.programs) {
    if (!fs::exists(program)) die("no program at " + program.string());
  }
  std::vector<kelm::support::MailUser> users;
  if (options.scheduler) users.push_back({"sched", std::string(kPassword)});
  if (options.passes) users.push_back({"direct", std::string(kPassword)});
  auto server = or_die(kelm::support::Dovecot::start(users), "cannot start Dovecot");
  const auto mail = kelm::bench::bench_mailbox(options.messages);
  const auto seeds = seeds_of(mail);
  for (const auto& user : users) or_die(server->seed_many(user.name, seeds), "cannot seed " + user.name);

  std::printf("First read of a %zu-message mailbox from Dovecot on 127.0.0.1 (IMAPS)\n",
              options.messages);
  std::fflush(stdout);
  std::optional<double> mbsync;
  if (options.server_cpu) {
    for (const auto& user : users) mbsync = mbsync_server_cpu(options, *server, user.name, options.messages);
  }
  for (const auto& program : options.programs) {
    Options run = options;
    run.program = program;
    std::printf("%s\n", program.string().c_str());
    auto messages = static_cast<long long>(options.messages);
    if (run.passes) {
      const Read direct = passes_read(run, *server);
      print_read("passes back to back", direct);
      print_server_cpu(direct, messages, mbsync);
      std::fflush(stdout);
      if (direct.finished) messages = direct.last.messages;
    }
    if (run.scheduler) {
      const Read scheduled = scheduler_read(run, *server, messages);
      print_read("the program's scheduler", scheduled);
      print_server_cpu(scheduled, messages, mbsync);
      std::fflush(stdout);
    }
  }
  return 0;
}
