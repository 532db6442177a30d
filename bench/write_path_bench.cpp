// What each index and each trigger on `messages` costs the mail write path on a large store: the
// writes of one listing pass (a page of new envelopes through upsert_message, their classes and
// directions through classify_unclassified, a pass of bodies through record_message_details, and
// the chain assignment after them), taken on a fresh copy of the same classified store with every
// object in place, and with each object dropped in turn. The rounds take every variant in turn;
// the figures are medians of the process's CPU time in user mode (the disk is shared, and the wall
// time of a commit varies with it) and the pages the pass wrote to the file's log. A plain program
// printing a table, run by hand:
//
//   kelm_bench_write_path [--messages N] [--rounds N] [--only NAME,NAME,...]
//
// A row's "saved" is what the pass costs less without that object. On a shared machine one pass's
// CPU time varies by a fifth from round to round, more than most single objects cost; for those,
// count instructions instead: run it under
//
//   valgrind --tool=callgrind --instr-atstart=no kelm_bench_write_path --rounds 1 ...
//
// which instruments the measured passes alone and writes one profile for each, named after the
// object it went without (its "desc: Trigger" line; "summary" is the pass's instruction count).

#include <sqlite3.h>
#include <sys/resource.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <type_traits>
#include <vector>

#if __has_include(<valgrind/callgrind.h>)
#include <valgrind/callgrind.h>
#else
#define CALLGRIND_START_INSTRUMENTATION
#define CALLGRIND_STOP_INSTRUMENTATION
#define CALLGRIND_ZERO_STATS
#define CALLGRIND_DUMP_STATS_AT(label) (void)(label)
#endif

#include "bench_store.h"
#include "index/chain_assignment.h"
#include "index/messages.h"
#include "index/noise_store.h"
#include "mail_corpus.h"
#include "store/store.h"
#include "whole_process.h"

namespace {

namespace fs = std::filesystem;
using kelm::bench::exec_or_die;
using kelm::bench::median;

constexpr std::size_t kEnvelopes = 1000;  // one listing page of new mail
constexpr std::size_t kBodies = 200;      // one pass of bodies
const std::vector<std::string> kOwners = {"founder@mycompany.com"};

template <class T>
T or_die(kelm::Result<T> result, const char* what) {
  if (!result) {
    std::fprintf(stderr, "%s failed: %s\n", what, result.error().c_str());
    std::exit(1);
  }
  if constexpr (!std::is_void_v<T>) return std::move(*result);
}

// The process's CPU time in user mode: the system's share is mostly the file's reads and writes,
// which the shared disk makes vary, and which the pages written count instead.
double cpu_ms() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return static_cast<double>(usage.ru_utime.tv_sec) * 1e3 +
         static_cast<double>(usage.ru_utime.tv_usec) / 1e3;
}

// The pages the connection has written to the file's log so far.
double pages_written(kelm::store::Store& store) {
  auto lock = or_die(kelm::store::lock_store(store), "locking the store");
  int current = 0;
  int highest = 0;
  sqlite3_db_status(lock->raw(), SQLITE_DBSTATUS_CACHE_WRITE, &current, &highest, 0);
  return current;
}

struct Options {
  std::size_t messages = 100'000;
  int rounds = 3;
  std::vector<std::string> only;
};

Options parse(int argc, char** argv) {
  Options options;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    auto value = [&]() -> std::string {
      if (i + 1 >= argc) {
        std::fprintf(stderr, "%s wants a value\n", arg.c_str());
        std::exit(2);
      }
      return argv[++i];
    };
    if (arg == "--messages") {
      options.messages = std::strtoul(value().c_str(), nullptr, 10);
    } else if (arg == "--rounds") {
      options.rounds = std::max(1, std::atoi(value().c_str()));
    } else if (arg == "--only") {
      std::string list = value();
      std::size_t start = 0;
      while (start <= list.size()) {
        const std::size_t comma = std::min(list.find(',', start), list.size());
        if (comma > start) options.only.push_back(list.substr(start, comma - start));
        start = comma + 1;
      }
    } else {
      std::fprintf(stderr,
                   "usage: kelm_bench_write_path [--messages N] [--rounds N] [--only A,B]\n");
      std::exit(2);
    }
  }
  return options;
}

struct Object {
  std::string type;  // "index" or "trigger"
  std::string name;
};

// The phases of one pass, in milliseconds of CPU.
struct Pass {
  double upsert = 0;
  double classify = 0;
  double bodies = 0;
  double chains = 0;
  double pages = 0;  // written to the log by the whole pass
  double total() const { return upsert + classify + bodies + chains; }
};

struct Work {
  std::vector<kelm::index::NewMessage> envelopes;
  std::vector<kelm::index::FetchedDetail> bodies;
};

std::vector<Object> objects_on_messages(kelm::store::Store& store) {
  auto lock = or_die(kelm::store::lock_store(store), "locking the store");
  auto statement = or_die(lock->prepare("SELECT type, name FROM sqlite_master "
                                        "WHERE tbl_name = 'messages' AND sql IS NOT NULL "
                                        "AND type IN ('index', 'trigger') ORDER BY type, name"),
                          "reading the schema");
  std::vector<Object> objects;
  while (or_die(statement.step(), "reading the schema")) {
    objects.push_back({statement.text(0), statement.text(1)});
  }
  return objects;
}

// The store the passes start from: `count` messages with their chains, classes and directions as
// the passes before would have left them, and a body for every fifth.
void build_base(const fs::path& folder, std::size_t count, kelm::bench::MailCorpus& corpus,
                const std::vector<kelm::index::NewMessage>& stored) {
  auto store = kelm::bench::store_with_corpus(folder, count);
  or_die(kelm::index::classify_unclassified(*store, kOwners, static_cast<std::int64_t>(count)),
         "classifying the stored mail");
  std::vector<kelm::index::FetchedDetail> details;
  for (std::size_t i = 0; i < stored.size(); i += 5) details.push_back(corpus.detail(stored[i]));
  for (std::size_t start = 0; start < details.size(); start += 1000) {
    const std::size_t n = std::min<std::size_t>(1000, details.size() - start);
    auto recorded = kelm::index::record_message_details(
        *store, std::span<const kelm::index::FetchedDetail>(details.data() + start, n));
    if (recorded.failure) {
      std::fprintf(stderr, "storing the bodies failed: %s\n", recorded.failure->c_str());
      std::exit(1);
    }
  }
  or_die(kelm::index::assign_chains(*store), "assigning the chains");
  exec_or_die(*store, "PRAGMA wal_checkpoint(TRUNCATE)");
}

Pass run_pass(const fs::path& base, const fs::path& folder, const std::optional<Object>& dropped,
              const Work& work, const std::string& label) {
  std::error_code ignored;
  fs::remove_all(folder, ignored);
  fs::create_directories(folder);
  fs::copy_file(base / "index.sqlite3", folder / "index.sqlite3");
  // The drop lands in the file before the pass, and every variant reopens it: a drop left in the
  // log, or a connection that made it, would weigh on the pass it is meant to lighten.
  {
    auto store = or_die(kelm::store::open_store(folder / "index.sqlite3"), "opening the copy");
    if (dropped) exec_or_die(*store, "DROP " + dropped->type + " " + dropped->name);
    exec_or_die(*store, "PRAGMA wal_checkpoint(TRUNCATE)");
  }
  auto store = or_die(kelm::store::open_store(folder / "index.sqlite3"), "opening the copy");
  Pass pass;
  const double pages_before = pages_written(*store);
  CALLGRIND_START_INSTRUMENTATION;
  CALLGRIND_ZERO_STATS;
  double at = cpu_ms();
  (void)or_die(kelm::index::upsert_message(*store, work.envelopes), "the upsert");
  double now = cpu_ms();
  pass.upsert = now - at;
  at = now;
  or_die(kelm::index::classify_unclassified(*store, kOwners, kEnvelopes), "the classification");
  now = cpu_ms();
  pass.classify = now - at;
  at = now;
  auto recorded = kelm::index::record_message_details(*store, work.bodies);
  if (recorded.failure) {
    std::fprintf(stderr, "the bodies failed: %s\n", recorded.failure->c_str());
    std::exit(1);
  }
  now = cpu_ms();
  pass.bodies = now - at;
  at = now;
  or_die(kelm::index::assign_chains(*store), "the chain assignment");
  pass.chains = cpu_ms() - at;
  CALLGRIND_DUMP_STATS_AT(label.c_str());
  CALLGRIND_STOP_INSTRUMENTATION;
  pass.pages = pages_written(*store) - pages_before;
  return pass;
}

Pass median_pass(const std::vector<Pass>& passes) {
  auto of = [&](double Pass::*field) {
    std::vector<double> values;
    for (const auto& p : passes) values.push_back(p.*field);
    return median(values);
  };
  return {of(&Pass::upsert), of(&Pass::classify), of(&Pass::bodies), of(&Pass::chains),
          of(&Pass::pages)};
}

double median_total(const std::vector<Pass>& passes) {
  std::vector<double> totals;
  for (const auto& p : passes) totals.push_back(p.total());
  return median(totals);
}

double fastest_total(const std::vector<Pass>& passes) {
  double low = passes.front().total();
  for (const auto& p : passes) low = std::min(low, p.total());
  return low;
}

// The spread of the passes' totals, "min-max".
std::string spread(const std::vector<Pass>& passes) {
  double low = passes.front().total();
  double high = low;
  for (const auto& p : passes) {
    low = std::min(low, p.total());
    high = std::max(high, p.total());
  }
  char text[48];
  std::snprintf(text, sizeof text, "%.0f-%.0f", low, high);
  return text;
}

}  // namespace

int main(int argc, char** argv) {
  const Options options = parse(argc, argv);
  static kelm::bench::BenchFolder folder("kelm-write-path-bench");
  const fs::path base = folder.path / "base";

  // The corpus's first `messages` are the stored ones (store_with_corpus draws the same); the page
  // after them is the new mail of the measured pass.
  kelm::bench::MailCorpus corpus;
  const auto all = corpus.messages(options.messages + kEnvelopes);
  const std::vector<kelm::index::NewMessage> stored(
      all.begin(), all.begin() + static_cast<std::ptrdiff_t>(options.messages));
  Work work;
  work.envelopes.assign(all.begin() + static_cast<std::ptrdiff_t>(options.messages), all.end());
  for (std::size_t i = 0; i < kBodies; ++i) work.bodies.push_back(corpus.detail(work.envelopes[i]));

  std::fprintf(stderr, "building a store of %zu messages...\n", options.messages);
  build_base(base, options.messages, corpus, stored);
  std::vector<Object> objects;
  {
    auto store = or_die(kelm::store::open_store(base / "index.sqlite3"), "opening the base");
    objects = objects_on_messages(*store);
  }
  if (!options.only.empty()) {
    std::erase_if(objects, [&](const Object& o) {
      return std::find(options.only.begin(), options.only.end(), o.name) == options.only.end();
    });
  }

  std::vector<std::optional<Object>> variants = {std::nullopt};
  for (const auto& o : objects) variants.emplace_back(o);
  std::vector<std::vector<Pass>> passes(variants.size());
  // One pass unmeasured first (the base file's first copy reads it from the disk), then the
  // rounds, every other one in reverse order so that no variant always follows the same one.
  (void)run_pass(base, folder.path / "work", std::nullopt, work, "warm-up");
  for (int round = 0; round < options.rounds; ++round) {
    for (std::size_t i = 0; i < variants.size(); ++i) {
      const std::size_t v = round % 2 == 0 ? i : variants.size() - 1 - i;
      passes[v].push_back(run_pass(base, folder.path / "work", variants[v], work,
                                   variants[v] ? variants[v]->name : "every object"));
    }
    std::fprintf(stderr, "round %d of %d done\n", round + 1, options.rounds);
  }

  const Pass all_in = median_pass(passes[0]);
  const double all_total = median_total(passes[0]);
  std::printf(
      "Write path at %zu messages: %zu envelopes, their classes, %zu bodies, chains; "
      "user CPU ms and pages written, medians of %d rounds\n",
      options.messages, kEnvelopes, kBodies, options.rounds);
  std::printf(
      "with every object: upsert %.1f, classify %.1f, bodies %.1f, chains %.1f, pass %.1f "
      "(%s; %.0f us per envelope upserted), %.0f pages written\n\n",
      all_in.upsert, all_in.classify, all_in.bodies, all_in.chains, all_total,
      spread(passes[0]).c_str(), all_in.upsert * 1000.0 / static_cast<double>(kEnvelopes),
      all_in.pages);
  std::printf("Saved by dropping one object (what the pass costs less without it):\n");
  std::printf("(phases and pass: medians; fastest: the fastest pass against the fastest)\n");
  std::printf("| %-28s | %-7s | %7s | %8s | %7s | %7s | %7s | %6s | %7s | %6s | %-11s |\n",
              "object", "kind", "upsert", "classify", "bodies", "chains", "pass", "pass %",
              "fastest", "pages", "pass w/o it");
  for (const int width : {30, 9, 9, 10, 9, 9, 9, 8, 9, 8, 13}) {
    std::printf("|%s", std::string(static_cast<std::size_t>(width), '-').c_str());
  }
  std::printf("|\n");
  for (std::size_t v = 1; v < variants.size(); ++v) {
    const Pass without = median_pass(passes[v]);
    const double saved = all_total - median_total(passes[v]);
    std::printf(
        "| %-28s | %-7s | %7.1f | %8.1f | %7.1f | %7.1f | %7.1f | %5.1f%% | %7.1f | %6.0f | %-11s "
        "|\n",
        variants[v]->name.c_str(), variants[v]->type.c_str(), all_in.upsert - without.upsert,
        all_in.classify - without.classify, all_in.bodies - without.bodies,
        all_in.chains - without.chains, saved, 100.0 * saved / all_total,
        fastest_total(passes[0]) - fastest_total(passes[v]), all_in.pages - without.pages,
        spread(passes[v]).c_str());
  }
  return 0;
}
