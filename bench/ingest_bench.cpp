// Mail ingest from a real Dovecot on loopback, beside its two references: mbsync (isync) with its
// default settings fetching the same mailbox over IMAPS into an empty Maildir, and a bare batched
// SQLite + full-text insert of the same messages into the same schema (the ceiling). Then the
// peak resident memory of the real program through whole reads of a small and a large mailbox
// (`kelm --call mail_connect_imap`, then `kelm --call mail_sync_local` pass after pass until a
// pass finds nothing new to store and no body to fetch), and the time of one more pass with
// nothing new; the large read's last tenth of listing passes (the same work, on a store nearly the
// large one) beside the small read's listing passes. A plain program printing tables; run by hand
// as root (the Dovecot fixture's mail user is nobody):
//
//   kelm_bench_ingest [--messages N] [--large N | --no-large] [--large-full] [--max-passes N]
//                     [--present-after N] [--hold DIR] [--rounds N] [--wait-minutes M]
//                     [--only reference|kelm|steps]
//
// The references run --rounds times (default 3) and report their median: the machine's disk is
// shared, and mbsync's fsync of every message makes single runs vary.
// --large-full reads the large mailbox's bodies to the end too (many passes of 200 bodies);
// without it the large read stops once every message is listed. --present-after N (with
// --large-full) reads the large mailbox's bodies for N passes after the listing, then writes every
// body still missing straight into the program's store (its snippet as its text), so that the next
// pass has nothing to fetch: the idle pass of a whole read, without the hundreds of body passes
// before it. The idle pass is taken three times and its median printed. --hold DIR keeps the large
// read's server and home once its figures are printed: DIR/call runs `kelm --call NAME ARGS` on
// that home (as `DIR/call mail_sync_local '{}'`, or with a profiler's words after a `--` before
// NAME), until DIR/release is made. The program's own CPU per body (the body passes, less start-up)
// is printed beside mbsync's CPU per message, and the CPU Dovecot spent serving each of them per
// body beside it, with the whole read's CPU per message beside mbsync's; for those figures alone
// a small mailbox is enough, and takes a couple of minutes:
//
//   kelm_bench_ingest --messages 2000 --no-large --rounds 1
//
// Before the program's read, one body pass is replayed with the program's own IMAP session on a
// mailbox of its own, and the server's CPU is printed step by step (--only steps for that table
// alone), with the opening of the next passes in the session kept from the pass before beside the
// same in a new session. --wait-minutes M retries the connect every five minutes while the program answers that
// the mail commands are not available. KELM_BENCH_WRAP runs each call of the program under a
// profiler (its words before the program's, e.g. "perf record -g -o /tmp/pass.data"); the figures
// of such a run include the profiler's.

#include <fmt/format.h>
#include <sqlite3.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <type_traits>
#include <vector>

#include "core/text.h"
#include "index/messages.h"
#include "ingest_bench_corpus.h"
#include "ingest_server_steps.h"
#include "mbsync_reference.h"
#include "store/sqlite.h"
#include "store/store.h"
#include "support/dovecot.h"
#include "support/kelm_process.h"
#include "support/secret_service.h"
#include "support/temp_dir.h"
#include "whole_process.h"

namespace {

using kelm::fail;
using kelm::join;
using kelm::Result;
using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

constexpr std::string_view kPassword = "secret123";
constexpr std::string_view kFounder = "founder@mycompany.com";
constexpr std::size_t kIngestBatch = 1000;  // one new-mail page of the IMAP source
constexpr std::size_t kBodyQueue = 200;     // the bodies one pass fetches

struct Options {
  std::size_t messages = 10'000;
  std::size_t large = 100'000;
  bool large_full = false;
  std::size_t max_passes = 0;  // 0: enough for the mailbox's bodies, with room to spare
  std::size_t present_after = 0;  // 0: the large read fetches every body itself
  std::string hold;               // empty: the large read's server and home go at the end
  int wait_minutes = 0;
  std::size_t rounds = 3;
  bool reference = true;
  bool kelm = true;
  bool steps = true;  // the replayed pass with the server's CPU per step
};

double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// This process's CPU time; beside wall time it shows what a busy shared machine took away.
double cpu_seconds() {
  timespec now{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
  return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}

struct Timing {
  double seconds = 0;
  double cpu_seconds = 0;
  double server_cpu_seconds = 0;  // Dovecot's, serving a client (none for the bare inserts)
};

[[noreturn]] void die(const std::string& sentence) {
  std::fprintf(stderr, "kelm_bench_ingest: %s\n", sentence.c_str());
  std::exit(2);
}

template <class T>
T or_die(Result<T> result, std::string_view what) {
  if (!result) die(std::string(what) + ": " + result.error());
  if constexpr (!std::is_void_v<T>) return std::move(*result);
}

// --- Child processes measured by the kernel --------------------------------------------------

struct Measured {
  int exit_code = -1;
  int signal = 0;
  double seconds = 0;
  double cpu_seconds = 0;  // user + system of the child and anything it waited for
  long max_rss_kib = 0;    // the child's peak resident set (VmHWM), from wait4
  std::string out;
  std::string err;
};

std::string slurp(const fs::path& file) { return kelm::support::read_text_file(file).value_or(""); }

// Runs a program to its end with its output in files (so no pipe can fill up), through the
// measuring helper, which takes the program's own peak resident memory and CPU time from wait4.
Result<Measured> run_measured(const std::vector<std::string>& argv,
                              const kelm::support::Environment& environment,
                              const fs::path& scratch) {
  const fs::path out_file = scratch / "child.out";
  const fs::path err_file = scratch / "child.err";
  const fs::path result_file = scratch / "child.measure";
  const pid_t pid =
      kelm::bench::start(kelm::bench::measured(argv, result_file), environment, out_file, err_file);
  int status = 0;
  if (::waitpid(pid, &status, 0) != pid)
    return fail(std::string("cannot wait for ") + argv[0] + ": " + std::strerror(errno));
  const auto measure = kelm::bench::read_measure(result_file);
  if (!measure) return fail("the measuring helper did not report on " + argv[0]);
  Measured run;
  run.exit_code = measure->exit_code;
  run.signal = measure->signal;
  run.max_rss_kib = measure->peak_kib;
  run.cpu_seconds = measure->cpu_seconds;
  run.seconds = measure->wall_seconds;
  run.out = slurp(out_file);
  run.err = slurp(err_file);
  return run;
}

double mib(long kib) { return static_cast<double>(kib) / 1024.0; }

// --- The server's CPU ------------------------------------------------------------------------

// The clients here talk to the server one at a time, so the difference of two settled readings is
// that client's. Why /proc: another process's rusage cannot be asked for, and the master's
// RUSAGE_CHILDREN is only the master's to ask. A private cgroup would count exactly, but it needs
// a writable cgroup hierarchy, which a benchmark cannot count on (a container's is often shared or
// read-only).
Result<double> server_cpu_seconds(const kelm::support::Dovecot& server) {
  return kelm::bench::settled_server_cpu(server.pid());
}

// --- The mailbox on the server -----------------------------------------------------------------

std::vector<kelm::support::SeedMessage> seed_messages(
    const std::vector<kelm::bench::BenchMail>& mail) {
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

std::size_t total_bytes(const std::vector<kelm::bench::BenchMail>& mail) {
  std::size_t bytes = 0;
  for (const auto& m : mail) bytes += m.text.size();
  return bytes;
}

// --- The ceiling: a bare batched insert --------------------------------------------------------

constexpr std::string_view kBareInsert = R"sql(
  INSERT INTO messages (id, account, thread_id, subject, from_email, from_name, received_at,
                        snippet, is_read, is_starred, has_attachments, first_seen_at, direction,
                        to_emails, cc_emails, body, body_html, server_body_state, body_stored_at,
                        detail_fetched_at, bulk)
  VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?7, ?12, ?13, ?14, ?15, ?16, ?17, ?7, ?7,
          ?18)
)sql";

// Every message with its body in one row each, 1000 rows a transaction, through one prepared
// statement: the same tables, indexes and full-text triggers that Kelm's writes go through.
Result<Timing> bare_insert(const std::vector<kelm::bench::BenchMail>& mail, bool with_bodies) {
  kelm::support::TempDir folder;
  KELM_TRY(auto store, kelm::store::open_store(folder / "index.sqlite3"));
  const auto start = Clock::now();
  const double cpu_start = cpu_seconds();
  {
    KELM_TRY(auto lock, kelm::store::lock_store(*store));
    KELM_TRY(auto insert, lock->prepare(kBareInsert));
    for (std::size_t first = 0; first < mail.size(); first += kIngestBatch) {
      KELM_TRY(auto transaction, kelm::store::Transaction::begin(lock.connection()));
      for (std::size_t i = first; i < std::min(mail.size(), first + kIngestBatch); ++i) {
        const auto& r = mail[i].record;
        const auto& d = mail[i].detail;
        const std::optional<std::string> none;
        KELM_TRY_VOID(
            insert.bind_all(r.id, r.account, r.thread_id, r.subject, r.from_email, r.from_name,
                            r.received_at, r.snippet, r.is_read, r.is_starred, r.has_attachments,
                            r.direction, with_bodies ? std::optional(join(d.to, "\n")) : none,
                            with_bodies && !d.cc.empty() ? std::optional(join(d.cc, "\n")) : none,
                            with_bodies ? d.body : none, with_bodies ? d.body_html : none,
                            with_bodies ? std::optional<std::string>("available") : none, 0));
        KELM_TRY_VOID(insert.run());
        KELM_TRY_VOID(insert.reset());
      }
      KELM_TRY_VOID(transaction.commit());
    }
  }
  return Timing{seconds_since(start), cpu_seconds() - cpu_start};
}

// --- The reference client: mbsync -------------------------------------------------------------

struct MbsyncRun {
  Measured run;
  std::size_t files = 0;
  double server_cpu_seconds = 0;
};

Result<MbsyncRun> run_mbsync(const kelm::support::Dovecot& server, const std::string& user) {
  kelm::support::TempDir folder;
  const fs::path maildir = folder / "maildir";
  fs::create_directories(maildir);
  const std::string rc = kelm::bench::mbsync_config(server, user, kPassword, maildir);
  const fs::path rc_file = folder.write_file("mbsyncrc", rc);
  auto environment = kelm::support::current_environment();
  environment["HOME"] = folder.path().string();
  KELM_TRY(auto server_before, server_cpu_seconds(server));
  KELM_TRY(auto run,
           run_measured({"mbsync", "-c", rc_file.string(), "-a"}, environment, folder.path()));
  if (run.exit_code != 0) {
    return fail("mbsync failed (" + std::to_string(run.exit_code) + "): " + run.err + run.out);
  }
  KELM_TRY(auto server_after, server_cpu_seconds(server));
  return MbsyncRun{std::move(run), kelm::bench::maildir_messages(maildir), server_after - server_before};
}

// --- Kelm through its headless driver --------------------------------------------------------

struct KelmCall {
  Measured run;
  std::optional<nlohmann::json> result;  // the final {"t":"result",…} line
};

Result<KelmCall> call_kelm(const kelm::support::Environment& environment, const fs::path& scratch,
                           const std::string& name, const nlohmann::json& args) {
  std::vector<std::string> argv = kelm::bench::wrapper_words();
  argv.insert(argv.end(), {kelm::support::kelm_binary().string(), "--call", name, args.dump()});
  KELM_TRY(auto run, run_measured(argv, environment, scratch));
  if (run.signal != 0) {
    return fail(fmt::format("kelm --call {} ended by signal {}: {}", name, run.signal, run.err));
  }
  KelmCall call{std::move(run), std::nullopt};
  std::istringstream lines(call.run.out);
  std::string line;
  while (std::getline(lines, line)) {
    try {
      auto value = nlohmann::json::parse(line);
      if (value.is_object() && value.value("t", "") == "result") call.result = std::move(value);
    } catch (const nlohmann::json::exception&) {
      return fail("kelm printed a line that is not JSON: " + line.substr(0, 200));
    }
  }
  return call;
}

// Why the program cannot be measured yet, when it answers that its mail commands have not
// arrived or refuses the certificate setting; none when the call was answered otherwise.
std::optional<std::string> not_ready(const KelmCall& call) {
  if (call.result && call.result->value("ok", false)) return std::nullopt;
  const std::string error = call.result ? call.result->value("error", std::string()) : "";
  if (error.find("is not available yet") != std::string::npos) return error;
  if (call.run.err.find("imap_ca") != std::string::npos) return call.run.err;
  return std::nullopt;
}

std::string call_failure(const KelmCall& call) {
  if (call.result) return call.result->value("error", call.result->dump());
  return fmt::format("exit {}, no answer: {}", call.run.exit_code, call.run.err);
}

struct PassFigures {
  double seconds = 0;
  double cpu_seconds = 0;
  long max_rss_kib = 0;
  double server_cpu_seconds = 0;  // Dovecot's, serving the pass
  std::uint64_t seen = 0, inserted = 0, bodies = 0, gone = 0, flags = 0, chains = 0;
  std::size_t opens = 0;  // the folders the pass opened (EXAMINE), each a fresh look for the server
};

// The EXAMINE commands the server's sessions have received so far.
Result<std::size_t> folder_opens(const kelm::support::Dovecot& server) {
  KELM_TRY(const auto commands, server.commands());
  return static_cast<std::size_t>(
      std::count_if(commands.begin(), commands.end(),
                    [](const std::string& command) { return command.starts_with("EXAMINE "); }));
}

PassFigures pass_figures(const KelmCall& call) {
  PassFigures pass{call.run.seconds, call.run.cpu_seconds, call.run.max_rss_kib};
  for (const auto& report : call.result->value("value", nlohmann::json::array())) {
    pass.seen += report.value("seen", 0ULL);
    pass.inserted += report.value("inserted", 0ULL);
    pass.bodies += report.value("bodiesFetched", 0ULL);
    pass.gone += report.value("bodiesGone", 0ULL);
    pass.flags += report.value("flagsChanged", 0ULL);
    pass.chains = std::max<std::uint64_t>(pass.chains, report.value("chains", 0ULL));
  }
  return pass;
}

struct StoreCounts {
  std::int64_t messages = 0;
  std::int64_t bodies = 0;
};

// Counts read straight from the program's database file once it has exited.
StoreCounts store_counts(const fs::path& home) {
  StoreCounts counts;
  std::error_code error;
  for (auto it = fs::recursive_directory_iterator(home, error);
       !error && it != fs::recursive_directory_iterator(); it.increment(error)) {
    if (it->path().filename() != "index.sqlite3") continue;
    sqlite3* db = nullptr;
    if (sqlite3_open_v2(it->path().c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
      sqlite3_stmt* statement = nullptr;
      if (sqlite3_prepare_v2(db, "SELECT count(*), count(body_stored_at) FROM messages", -1,
                             &statement, nullptr) == SQLITE_OK &&
          sqlite3_step(statement) == SQLITE_ROW) {
        counts.messages = sqlite3_column_int64(statement, 0);
        counts.bodies = sqlite3_column_int64(statement, 1);
      }
      sqlite3_finalize(statement);
    }
    sqlite3_close(db);
    break;
  }
  return counts;
}

struct KelmRead {
  std::vector<PassFigures> passes;
  std::optional<std::size_t> listed_after;  // passes until every message was listed
  std::optional<std::size_t> whole_after;   // passes until every body was fetched too
  std::optional<PassFigures> idle;          // the median of the passes with nothing new
  std::vector<PassFigures> idles;           // each of them, in order
  bool bodies_written = false;              // the bodies left were written straight into the store
  double connect_seconds = 0;
  long connect_rss_kib = 0;
  StoreCounts stored;
  std::optional<Measured> startup;  // a call that does no mail work, on the read's home
  std::string stopped;              // why the read ended early, when it did
  // The read's home, removed with the last copy of the read, and the program's environment in it.
  std::shared_ptr<kelm::support::TempDir> home;
  kelm::support::Environment environment;
};

std::string shell_quoted(std::string_view text) {
  std::string quoted = "'";
  for (char c : text) {
    if (c == '\'') {
      quoted += "'\\''";
    } else {
      quoted += c;
    }
  }
  return quoted + "'";
}

// Writes DIR/call (the program on the held home, with its environment) and waits for DIR/release.
void hold_read(const fs::path& dir, const fs::path& home,
               const kelm::support::Environment& environment) {
  fs::create_directories(dir);
  std::string script = "#!/bin/sh\n# The held large read: [words of a profiler --] NAME ARGS\n";
  script += "wrap=\nif [ \"$1\" != \"${1#-}\" ] || [ $# -gt 2 ]; then\n";
  script += "  while [ $# -gt 0 ] && [ \"$1\" != -- ]; do wrap=\"$wrap $1\"; shift; done; shift\n";
  script += "fi\nexec env -i";
  for (const auto& [name, value] : environment) script += " " + shell_quoted(name + "=" + value);
  script += " $wrap " + shell_quoted(kelm::support::kelm_binary().string()) + " --call \"$@\"\n";
  const fs::path call = dir / "call";
  {
    std::ofstream out(call);
    out << script;
    if (!out) die("cannot write " + call.string());
  }
  fs::permissions(call, fs::perms::owner_all, fs::perm_options::add);
  std::printf("  held: %s on %s until %s exists\n", call.c_str(), home.c_str(),
              (dir / "release").c_str());
  std::fflush(stdout);
  while (!fs::exists(dir / "release")) std::this_thread::sleep_for(std::chrono::seconds(2));
}

// The program's database file in a home, once it has exited.
std::optional<fs::path> store_file(const fs::path& home) {
  std::error_code error;
  for (auto it = fs::recursive_directory_iterator(home, error);
       !error && it != fs::recursive_directory_iterator(); it.increment(error)) {
    if (it->path().filename() == "index.sqlite3") return it->path();
  }
  return std::nullopt;
}

// Every message without a body gets its snippet as its text, as if its body had been fetched: the
// queue of bodies to fetch is empty afterwards.
constexpr std::string_view kBodiesPresent = R"sql(
  UPDATE messages SET body = coalesce(snippet, ''), server_body_state = 'available',
                      body_stored_at = received_at, detail_fetched_at = received_at
  WHERE body IS NULL AND detail_fetched_at IS NULL
)sql";

Result<void> write_bodies_present(const fs::path& home) {
  const auto file = store_file(home);
  if (!file) return fail("the program's store is missing");
  KELM_TRY(auto store, kelm::store::open_store(*file));
  KELM_TRY(auto lock, kelm::store::lock_store(*store));
  return lock->exec(kBodiesPresent);
}

// Connects the mailbox in a fresh home and reads it pass after pass. `present_after` (0: never):
// after that many passes that fetched bodies only, the bodies left are written into the store.
Result<std::optional<KelmRead>> kelm_read(const kelm::support::Dovecot& server,
                                          const std::string& user, std::size_t messages,
                                          bool bodies_too, std::size_t max_passes, int wait_minutes,
                                          std::size_t present_after = 0) {
  auto kept_home = std::make_shared<kelm::support::TempDir>();
  const kelm::support::TempDir& home = *kept_home;
  auto environment = kelm::support::kelm_environment(home.path());
  environment["KELM_TEST_ENDPOINTS"] =
      home.write_file("endpoints.json",
                      nlohmann::json{{"imap_ca", server.certificate().string()}}.dump())
          .string();
  const nlohmann::json connect_args = {
      {"address", kFounder},
      {"appPassword", kPassword},
      {"server", {{"host", "127.0.0.1"}, {"port", server.imaps_port()}, {"username", user}}}};

  KelmRead read;
  read.home = kept_home;
  const auto give_up = Clock::now() + std::chrono::minutes(wait_minutes);
  while (true) {
    KELM_TRY(auto connect, call_kelm(environment, home.path(), "mail_connect_imap", connect_args));
    if (const auto why = not_ready(connect)) {
      if (Clock::now() >= give_up) {
        std::printf("  Kelm not measured: %s\n", why->c_str());
        return std::optional<KelmRead>();
      }
      std::printf("  waiting five minutes: %s\n", why->c_str());
      std::fflush(stdout);
      std::this_thread::sleep_for(std::chrono::minutes(5));
      continue;
    }
    if (!connect.result || !connect.result->value("ok", false)) {
      return fail("mail_connect_imap failed: " + call_failure(connect));
    }
    read.connect_seconds = connect.run.seconds;
    read.connect_rss_kib = connect.run.max_rss_kib;
    break;
  }

  const nlohmann::json sync_args = {{"onEvent", {{"$channel", 1}}}};
  const std::size_t limit = max_passes != 0 ? max_passes : messages / 200 + messages / 1000 + 10;
  std::uint64_t inserted = 0;
  std::size_t body_passes = 0;
  constexpr std::size_t kIdlePasses = 3;
  while (read.passes.size() < limit) {
    KELM_TRY(auto server_before, server_cpu_seconds(server));
    KELM_TRY(const std::size_t opens_before, folder_opens(server));
    KELM_TRY(auto sync, call_kelm(environment, home.path(), "mail_sync_local", sync_args));
    if (!sync.result || !sync.result->value("ok", false)) {
      read.stopped = "mail_sync_local failed: " + call_failure(sync);
      break;
    }
    PassFigures pass = pass_figures(sync);
    KELM_TRY(auto server_after, server_cpu_seconds(server));
    pass.server_cpu_seconds = server_after - server_before;
    KELM_TRY(const std::size_t opens_after, folder_opens(server));
    pass.opens = opens_after - opens_before;
    read.passes.push_back(pass);
    inserted += pass.inserted;
    if (!read.listed_after && (inserted >= messages || (pass.inserted == 0 && inserted > 0)))
      read.listed_after = read.passes.size();
    const bool nothing_done = pass.inserted == 0 && pass.bodies == 0 && pass.gone == 0;
    if (nothing_done && inserted > 0) {
      // This pass found nothing: it is an idle pass, and the read was whole before the first.
      if (!read.whole_after) read.whole_after = read.passes.size() - 1;
      read.idles.push_back(pass);
      read.passes.pop_back();
      if (read.idles.size() < kIdlePasses) continue;
      std::vector<PassFigures> sorted = read.idles;
      std::sort(sorted.begin(), sorted.end(),
                [](const PassFigures& a, const PassFigures& b) { return a.seconds < b.seconds; });
      read.idle = sorted[sorted.size() / 2];
      break;
    }
    if (pass.inserted == 0 && pass.bodies != 0) ++body_passes;
    if (present_after != 0 && body_passes == present_after && !read.bodies_written) {
      KELM_TRY_VOID(write_bodies_present(home.path()));
      read.bodies_written = true;
    }
    if (!bodies_too && read.listed_after) break;
    if (read.passes.size() % 10 == 0) {
      std::printf("  … %zu passes, %llu listed\n", read.passes.size(),
                  static_cast<unsigned long long>(inserted));
      std::fflush(stdout);
    }
  }
  if (read.stopped.empty() && !read.idle && bodies_too)
    read.stopped = fmt::format("not whole after {} passes", read.passes.size());
  if (read.whole_after && !read.idle) read.stopped = "fewer idle passes than asked";
  read.stored = store_counts(home.path());
  // The part of every pass that is the program starting and opening its store, not the ingest.
  KELM_TRY(auto startup,
           call_kelm(environment, home.path(), "mail_accounts", nlohmann::json::object()));
  read.startup = std::move(startup.run);
  read.environment = environment;
  return std::optional<KelmRead>(std::move(read));
}

// One figure summed over the first `count` passes.
double sum_of(const std::vector<PassFigures>& passes, std::size_t count,
              double PassFigures::*figure) {
  double total = 0;
  for (std::size_t i = 0; i < std::min(count, passes.size()); ++i) total += passes[i].*figure;
  return total;
}

long peak_rss(const std::vector<PassFigures>& passes, std::size_t first, std::size_t end) {
  long peak = 0;
  for (std::size_t i = first; i < std::min(end, passes.size()); ++i)
    peak = std::max(peak, passes[i].max_rss_kib);
  return peak;
}

void print_passes(const KelmRead& read, std::size_t every) {
  std::printf("  %5s %9s %8s %9s %9s %8s %7s %6s %6s %8s %6s\n", "pass", "wall s", "cpu s",
              "dovecot s", "peak MiB", "listed", "bodies", "gone", "flags", "chains", "opens");
  for (std::size_t i = 0; i < read.passes.size(); ++i) {
    if (i % every != 0 && i + 1 != read.passes.size()) continue;
    const auto& p = read.passes[i];
    std::printf("  %5zu %9.2f %8.2f %9.2f %9.1f %8llu %7llu %6llu %6llu %8llu %6zu\n", i + 1,
                p.seconds, p.cpu_seconds, p.server_cpu_seconds, mib(p.max_rss_kib),
                static_cast<unsigned long long>(p.inserted),
                static_cast<unsigned long long>(p.bodies), static_cast<unsigned long long>(p.gone),
                static_cast<unsigned long long>(p.flags), static_cast<unsigned long long>(p.chains),
                p.opens);
  }
  if (read.bodies_written) {
    std::printf("  (the bodies still missing were then written straight into the store)\n");
  }
  for (const auto& idle : read.idles) {
    std::printf("  %5s %9.2f %8.2f %9.2f %9.1f   (a pass with nothing new)\n", "idle", idle.seconds,
                idle.cpu_seconds, idle.server_cpu_seconds, mib(idle.max_rss_kib));
  }
  if (read.startup) {
    std::printf("  %5s %9.2f %8.2f %9s %9.1f   (start-up alone: kelm --call mail_accounts)\n",
                "start", read.startup->seconds, read.startup->cpu_seconds, "-",
                mib(read.startup->max_rss_kib));
  }
}

// The median, slowest and peak memory of each kind of pass: those that listed new mail (and took
// their bodies besides), and those that only fetched bodies. A busy shared machine stretches single
// passes, so the median is the figure; the slowest shows how far one pass strayed.
void print_pass_kinds(const KelmRead& read) {
  const auto kind = [&](const char* what, auto&& wanted) {
    std::vector<double> seconds, cpu;
    long peak = 0;
    for (const auto& pass : read.passes) {
      if (!wanted(pass)) continue;
      seconds.push_back(pass.seconds);
      cpu.push_back(pass.cpu_seconds);
      peak = std::max(peak, pass.max_rss_kib);
    }
    if (seconds.empty()) {
      std::printf("  %-44s %9s\n", what, "none");
      return;
    }
    const double slowest = *std::max_element(seconds.begin(), seconds.end());
    std::nth_element(seconds.begin(), seconds.begin() + seconds.size() / 2, seconds.end());
    std::nth_element(cpu.begin(), cpu.begin() + cpu.size() / 2, cpu.end());
    std::printf("  %-44s %6zu passes, median %.2f s (cpu %.2f s), slowest %.2f s, peak %.1f MiB\n",
                what, seconds.size(), seconds[seconds.size() / 2], cpu[cpu.size() / 2], slowest,
                mib(peak));
  };
  kind("passes listing new mail", [](const PassFigures& pass) { return pass.inserted != 0; });
  kind("passes fetching bodies only",
       [](const PassFigures& pass) { return pass.inserted == 0 && pass.bodies != 0; });
}

// The median wall and CPU time of the passes that listed new mail, over the last `tenths` tenths
// of those passes (10: all of them). The last tenth of a large read is the same pass as a small
// read's, taken on a store that is nearly the large one: what it costs beyond the small store's
// is what grows with the store.
struct ListingMedian {
  std::size_t passes = 0;
  double seconds = 0;
  double cpu_seconds = 0;
};

ListingMedian listing_median(const KelmRead& read, std::size_t tenths) {
  std::vector<const PassFigures*> listing;
  for (const auto& pass : read.passes) {
    if (pass.inserted != 0) listing.push_back(&pass);
  }
  if (listing.empty()) return {};
  const std::size_t keep = std::max<std::size_t>(1, listing.size() * tenths / 10);
  std::vector<double> seconds, cpu;
  for (std::size_t i = listing.size() - keep; i < listing.size(); ++i) {
    seconds.push_back(listing[i]->seconds);
    cpu.push_back(listing[i]->cpu_seconds);
  }
  std::nth_element(seconds.begin(), seconds.begin() + seconds.size() / 2, seconds.end());
  std::nth_element(cpu.begin(), cpu.begin() + cpu.size() / 2, cpu.end());
  return {seconds.size(), seconds[seconds.size() / 2], cpu[cpu.size() / 2]};
}

// mbsync's CPU and the server's CPU serving it, per message of its whole fetch.
struct PeerCpu {
  double own_per_message = 0;
  double server_per_message = 0;
};

// The program's own CPU per body: the passes that fetched bodies and listed nothing new, less
// what starting the program and opening its store cost each of them. Dovecot's CPU per body over
// the same passes is taken whole: logging in and opening the folders is part of what each pass
// asks of the server.
void print_cpu_per_body(const KelmRead& read, const std::optional<PeerCpu>& mbsync) {
  double cpu = 0;
  double server_cpu = 0;
  std::uint64_t bodies = 0;
  std::size_t passes = 0;
  for (const auto& pass : read.passes) {
    if (pass.inserted != 0 || pass.bodies == 0) continue;
    cpu += pass.cpu_seconds;
    server_cpu += pass.server_cpu_seconds;
    bodies += pass.bodies;
    ++passes;
  }
  if (bodies == 0 || !read.startup) {
    std::printf("  %-44s %9s\n", "own CPU per body after start-up", "no body pass");
    return;
  }
  const double own_ms = (cpu - static_cast<double>(passes) * read.startup->cpu_seconds) * 1e3 /
                        static_cast<double>(bodies);
  std::printf("  %-44s %9.2f ms (%zu passes, %llu bodies, start-up %.2f s CPU each)\n",
              "own CPU per body after start-up", own_ms, passes,
              static_cast<unsigned long long>(bodies), read.startup->cpu_seconds);
  if (mbsync) {
    std::printf("  %-44s %9.2f ms (goal: within 2x, %.2f ms)\n", "mbsync CPU per message",
                mbsync->own_per_message * 1e3, mbsync->own_per_message * 2e3);
  }
  const double server_ms = server_cpu * 1e3 / static_cast<double>(bodies);
  std::printf("  %-44s %9.2f ms (%.2f s over the same passes)\n",
              "Dovecot CPU per body, Kelm's body passes", server_ms, server_cpu);
  if (mbsync) {
    const double mbsync_ms = mbsync->server_per_message * 1e3;
    std::printf("  %-44s %9.2f ms\n", "Dovecot CPU per message, mbsync's fetch", mbsync_ms);
    if (mbsync_ms > 0) {
      std::printf("  %-44s %9.2fx (goal: within 3x, %.2f ms per body)\n",
                  "Dovecot CPU per body, Kelm vs mbsync", server_ms / mbsync_ms, mbsync_ms * 3);
    }
  }
}

// Where the server's CPU per body goes: the fixed work of every pass spread over its bodies, the
// folder changes of a queue that takes the newest messages whatever their folder, and the fetches.
void print_server_steps(const kelm::bench::ServerSteps& steps,
                        const std::optional<PeerCpu>& mbsync) {
  std::printf("  %-44s %6s %10s %10s %10s\n", "step", "count", "ms each", "ms in all", "ms/body");
  const double bodies = static_cast<double>(std::max<std::size_t>(1, steps.bodies));
  double total = 0;
  const auto rows = [&](const std::vector<kelm::bench::ServerStep>& list, bool in_pass) {
    double sum = 0;
    for (const auto& step : list) {
      std::printf("  %-44s %6zu %10.2f %10.2f %10s\n", step.what.c_str(), step.count,
                  step.milliseconds / static_cast<double>(std::max<std::size_t>(1, step.count)),
                  step.milliseconds,
                  in_pass ? fmt::format("{:.3f}", step.milliseconds / bodies).c_str() : "-");
      sum += step.milliseconds;
    }
    return sum;
  };
  const double fixed = rows(steps.before_queue, true);
  total += fixed;
  total += rows(steps.queue, true);
  std::printf("  %-44s %6zu %10s %10.2f %10.3f\n", "the pass's bodies", steps.bodies, "", total,
              total / bodies);
  std::printf("  %-44s %6s %10s %10.2f %10.3f\n", "  of which before the first body", "", "", fixed,
              fixed / bodies);
  if (mbsync) {
    std::printf("  %-44s %6s %10s %10s %10.3f\n", "  mbsync's whole fetch, per message", "", "", "",
                mbsync->server_per_message * 1e3);
  }
  std::printf(
      "  for scale, the next %zu bodies of the queue one folder after the other (not what a\n"
      "  pass does: it takes the newest first whatever their folder):\n",
      steps.bodies);
  const double grouped = fixed + rows(steps.grouped, true);
  std::printf("  %-44s %6zu %10s %10.2f %10.3f\n", "  the same pass's fixed work and these",
              steps.bodies, "", grouped, grouped / bodies);
  std::printf(
      "  and steps outside a body pass (a sweep window runs once a day, a walk once per\n"
      "  folder generation):\n");
  rows(steps.sweeps, false);
  const double passes = static_cast<double>(std::max<std::size_t>(1, steps.next_passes));
  std::printf("  the opening of each of the next %zu passes, in the session kept from the pass before:\n",
              steps.next_passes);
  const double kept = rows(steps.next_kept, false) / passes;
  std::printf("  and in a new session of its own:\n");
  const double anew = rows(steps.next_new, false) / passes;
  std::printf("  %-44s %6s %10.2f\n", "  a pass's opening, kept session", "", kept);
  std::printf("  %-44s %6s %10.2f\n", "  a pass's opening, new session", "", anew);
}

Options parse(int argc, char** argv) {
  Options options;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    const auto number = [&]() -> std::size_t {
      if (i + 1 >= argc) die(arg + " needs a number");
      return static_cast<std::size_t>(std::strtoull(argv[++i], nullptr, 10));
    };
    if (arg == "--messages") {
      options.messages = number();
    } else if (arg == "--large") {
      options.large = number();
    } else if (arg == "--no-large") {
      options.large = 0;
    } else if (arg == "--large-full") {
      options.large_full = true;
    } else if (arg == "--max-passes") {
      options.max_passes = number();
    } else if (arg == "--hold" && i + 1 < argc) {
      options.hold = argv[++i];
    } else if (arg == "--present-after") {
      options.present_after = number();
    } else if (arg == "--rounds") {
      options.rounds = std::max<std::size_t>(1, number());
    } else if (arg == "--wait-minutes") {
      options.wait_minutes = static_cast<int>(number());
    } else if (arg == "--only" && i + 1 < argc) {
      const std::string which = argv[++i];
      options.reference = which == "reference";
      options.kelm = which == "kelm";
      options.steps = which == "steps";
      if (!options.reference && !options.kelm && !options.steps)
        die("--only takes reference, kelm or steps");
    } else {
      die("unknown argument " + arg);
    }
  }
  if (options.messages == 0) die("--messages must be above 0");
  if (options.present_after != 0 && !options.large_full) die("--present-after needs --large-full");
  return options;
}

}  // namespace

int main(int argc, char** argv) {
  const Options options = parse(argc, argv);
  // The keyring must be up before anything in this process touches the session bus; the program
  // under test inherits its address.
  if (options.kelm) or_die(kelm::support::ensure_secret_service(), "cannot start a Secret Service");
  if (options.kelm && !fs::exists(kelm::support::kelm_binary())) {
    die("build the kelm target first: " + kelm::support::kelm_binary().string() + " is missing");
  }

  std::vector<kelm::support::MailUser> users = {{"mbsync", std::string(kPassword)},
                                                {"kelm", std::string(kPassword)}};
  if (options.steps) users.push_back({"replay", std::string(kPassword)});
  if (options.large != 0) users.push_back({"large", std::string(kPassword)});
  auto server = or_die(kelm::support::Dovecot::start(users), "cannot start Dovecot");

  std::printf("Ingest of a %zu-message mailbox from Dovecot on 127.0.0.1 (IMAPS)\n",
              options.messages);
  auto start = Clock::now();
  const auto mail = kelm::bench::bench_mailbox(options.messages);
  const double generated = seconds_since(start);
  std::size_t sent = 0;
  for (const auto& m : mail) sent += m.folder == "Sent";
  std::printf("  corpus: %zu messages (%zu in Sent), %.1f MiB, generated in %.2f s\n", mail.size(),
              sent, static_cast<double>(total_bytes(mail)) / 1048576.0, generated);
  start = Clock::now();
  {
    const auto seeds = seed_messages(mail);
    if (options.reference) or_die(server->seed_many("mbsync", seeds), "cannot seed for mbsync");
    if (options.kelm) or_die(server->seed_many("kelm", seeds), "cannot seed for Kelm");
    if (options.steps) or_die(server->seed_many("replay", seeds), "cannot seed the replay");
  }
  std::printf("  seeded straight into Maildir in %.2f s\n\n", seconds_since(start));
  std::fflush(stdout);

  const double n = static_cast<double>(options.messages);
  std::optional<double> mbsync_rate, ceiling_rate, listing_ceiling_rate;
  std::optional<PeerCpu> mbsync_cpu;
  if (options.reference) {
    std::vector<Timing> listing, whole, mbsync;
    long mbsync_rss = 0;
    for (std::size_t round = 0; round < options.rounds; ++round) {
      listing.push_back(or_die(bare_insert(mail, false), "bare insert failed"));
      whole.push_back(or_die(bare_insert(mail, true), "bare insert failed"));
      const auto run = or_die(run_mbsync(*server, "mbsync"), "mbsync");
      if (run.files != options.messages)
        std::printf("  (mbsync wrote %zu files for %zu messages)\n", run.files, options.messages);
      mbsync.push_back({run.run.seconds, run.run.cpu_seconds, run.server_cpu_seconds});
      mbsync_rss = std::max(mbsync_rss, run.run.max_rss_kib);
    }
    std::printf("  %-44s %9s %10s %15s %8s %9s\n", "reference (median of rounds)", "seconds",
                "msg/s", "range s", "cpu s", "peak MiB");
    const auto row = [&](const char* what, std::vector<Timing>& timings, std::string peak) {
      std::sort(timings.begin(), timings.end(),
                [](const Timing& a, const Timing& b) { return a.seconds < b.seconds; });
      const Timing median = timings[timings.size() / 2];
      std::printf("  %-44s %9.2f %10.0f %7.2f-%-7.2f %8.2f %9s\n", what, median.seconds,
                  n / median.seconds, timings.front().seconds, timings.back().seconds,
                  median.cpu_seconds, peak.c_str());
      return n / median.seconds;
    };
    listing_ceiling_rate = row("bare insert, listing rows only", listing, "-");
    ceiling_rate = row("bare insert, rows with bodies (the ceiling)", whole, "-");
    mbsync_rate =
        row("mbsync, IMAPS to an empty Maildir", mbsync, fmt::format("{:.1f}", mib(mbsync_rss)));
    const Timing& median = mbsync[mbsync.size() / 2];
    mbsync_cpu = PeerCpu{median.cpu_seconds / n, median.server_cpu_seconds / n};
    std::printf("  %-44s %9.2f s CPU (%.2f ms per message)\n", "Dovecot serving mbsync's fetch",
                median.server_cpu_seconds, median.server_cpu_seconds * 1e3 / n);
    std::printf("\n");
    std::fflush(stdout);
  }

  if (options.steps) {
    // On a mailbox of its own, so that every body it fetches is read for the first time, as in a
    // pass of the program's.
    std::printf(
        "Dovecot's CPU per step of a pass of %zu bodies, replayed by the program's own IMAP\n"
        "session on the same mailbox once it is listed (EXAMINE again at every change of\n"
        "folder, as the newest-first queue asks):\n",
        kBodyQueue);
    const auto steps = or_die(kelm::bench::measure_server_steps(
                                  *server, "replay", std::string(kPassword), mail, kBodyQueue),
                              "the replayed pass failed");
    print_server_steps(steps, mbsync_cpu);
    std::printf("\n");
    std::fflush(stdout);
  }

  if (!options.kelm) return 0;
  auto small = or_die(
      kelm_read(*server, "kelm", options.messages, true, options.max_passes, options.wait_minutes),
      "Kelm's read failed");
  if (!small) return 0;
  std::printf(
      "Kelm, %zu messages: connect %.2f s (peak %.1f MiB), then passes of mail_sync_local\n",
      options.messages, small->connect_seconds, mib(small->connect_rss_kib));
  print_passes(*small, 1);
  if (!small->stopped.empty()) std::printf("  stopped: %s\n", small->stopped.c_str());
  std::printf("  stored: %lld messages, %lld with bodies\n\n",
              static_cast<long long>(small->stored.messages),
              static_cast<long long>(small->stored.bodies));

  std::printf("  %-44s %9s %10s %12s %12s %8s\n", "Kelm", "seconds", "msg/s", "vs mbsync",
              "vs ceiling", "cpu s");
  // Each figure against the ceiling of the same work: listing rows, or rows with their bodies.
  const auto row = [&](const std::string& what, std::optional<std::size_t> passes,
                       const std::optional<double>& ceiling) {
    if (!passes) {
      std::printf("  %-44s %9s\n", what.c_str(), "not reached");
      return;
    }
    const double seconds = sum_of(small->passes, *passes, &PassFigures::seconds);
    const double rate = n / seconds;
    const auto ratio = [&](const std::optional<double>& reference) {
      return reference ? fmt::format("{:.2f}x", rate / *reference) : std::string("-");
    };
    std::printf("  %-44s %9.2f %10.0f %12s %12s %8.2f\n", what.c_str(), seconds, rate,
                ratio(mbsync_rate).c_str(), ratio(ceiling).c_str(),
                sum_of(small->passes, *passes, &PassFigures::cpu_seconds));
  };
  row(fmt::format("every message listed ({} passes)", small->listed_after.value_or(0)),
      small->listed_after, listing_ceiling_rate);
  row(fmt::format("every body fetched too ({} passes)", small->whole_after.value_or(0)),
      small->whole_after, ceiling_rate);
  std::printf("  goals: >= 2x mbsync, approaching 0.5x the ceiling\n");
  if (small->whole_after) {
    std::printf("  %-44s %9.2f s CPU\n", "Dovecot serving the whole read",
                sum_of(small->passes, *small->whole_after, &PassFigures::server_cpu_seconds));
  }
  if (small->idle) {
    std::printf("  %-44s %9.2f   (goal < 1 s, median of %zu)\n", "a pass with nothing new",
                small->idle->seconds, small->idles.size());
  }
  std::printf("  %-44s %9.1f MiB (goal < 150)\n", "peak resident memory over the read",
              mib(peak_rss(small->passes, 0, small->passes.size())));
  print_cpu_per_body(*small, mbsync_cpu);
  if (small->whole_after && mbsync_cpu && mbsync_cpu->own_per_message > 0) {
    // The whole read, listing passes and start-ups included, against mbsync's whole fetch.
    const double own = sum_of(small->passes, *small->whole_after, &PassFigures::cpu_seconds) / n;
    std::printf("  %-44s %9.2f ms, %.2fx mbsync's (goal: within 2x)\n",
                "own CPU per message over the whole read", own * 1e3,
                own / mbsync_cpu->own_per_message);
  }
  std::printf("\n");
  std::fflush(stdout);

  if (options.large == 0) return 0;
  std::printf("Kelm, %zu messages (peak resident memory)\n", options.large);
  start = Clock::now();
  {
    const auto large_mail = kelm::bench::bench_mailbox(options.large, 13);
    or_die(server->seed_many("large", seed_messages(large_mail)), "cannot seed the large mailbox");
  }
  std::printf("  generated and seeded in %.1f s\n", seconds_since(start));
  std::fflush(stdout);
  auto large = or_die(kelm_read(*server, "large", options.large, options.large_full,
                                options.max_passes, 0, options.present_after),
                      "Kelm's large read failed");
  if (!large) return 0;
  print_passes(*large, 10);
  print_pass_kinds(*large);
  {
    const auto small_listing = listing_median(*small, 10);
    const auto late_listing = listing_median(*large, 1);
    std::printf("  %-44s %6zu passes, median %.2f s (cpu %.2f s)\n",
                "listing passes, last tenth of the large read", late_listing.passes,
                late_listing.seconds, late_listing.cpu_seconds);
    std::printf("  %-44s %6zu passes, median %.2f s (cpu %.2f s)\n",
                fmt::format("listing passes, {} messages", options.messages).c_str(),
                small_listing.passes, small_listing.seconds, small_listing.cpu_seconds);
    if (small_listing.seconds > 0 && small_listing.cpu_seconds > 0) {
      std::printf("  %-44s %9.2fx wall, %.2fx cpu (goal: within 1.3x)\n",
                  "late listing pass vs the small store's",
                  late_listing.seconds / small_listing.seconds,
                  late_listing.cpu_seconds / small_listing.cpu_seconds);
    }
  }
  if (!large->stopped.empty()) std::printf("  stopped: %s\n", large->stopped.c_str());
  std::printf("  stored: %lld messages, %lld with bodies\n",
              static_cast<long long>(large->stored.messages),
              static_cast<long long>(large->stored.bodies));
  const std::size_t count = large->passes.size();
  std::printf("  %-44s %9.1f MiB\n", "peak over the first tenth of the passes",
              mib(peak_rss(large->passes, 0, std::max<std::size_t>(1, count / 10))));
  std::printf("  %-44s %9.1f MiB\n", "peak over the last tenth of the passes",
              mib(peak_rss(large->passes, count - std::max<std::size_t>(1, count / 10), count)));
  std::printf("  %-44s %9.1f MiB (goal < 150, %zu messages: %.1f MiB)\n",
              "peak over the whole read", mib(peak_rss(large->passes, 0, count)), options.messages,
              mib(peak_rss(small->passes, 0, small->passes.size())));
  std::printf("  %-44s %9.2f s over %zu passes\n", "time of the read",
              sum_of(large->passes, count, &PassFigures::seconds), count);
  if (large->idle) {
    std::printf("  %-44s %9.2f s, cpu %.2f s (median of %zu)\n", "a pass with nothing new",
                large->idle->seconds, large->idle->cpu_seconds, large->idles.size());
  }
  std::fflush(stdout);
  if (!options.hold.empty()) hold_read(options.hold, large->home->path(), large->environment);
  return 0;
}
