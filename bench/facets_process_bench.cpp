// The mail view's counts as whole processes: `kelm --call index_mailbox_facets` over 10,000 and
// over 100,000 messages of the synthetic corpus (a third of it IMAP mail), classed, with a flag
// sweep gone through the inbox, beside `kelm --call index_stats` on the same store, a process that
// opens the file and reads one row, in the same rounds, A B A B. A plain program printing a table
// per mailbox size; meant for a Release build:
//
//   build/release/bench/kelm_bench_facets_process [--runs N] [--messages N] [--kelm PATH]
//                                                 [--beside PATH]
//
// --messages sets the larger size (100,000 unless told; 10,000 or fewer times that size alone).
// --beside names another build of the program (the one before a change, say) timed after each of
// the program's own; the two must answer the same counts byte for byte, or the benchmark stops.
// Wall time is the median of the runs, CPU time (user + system) and peak memory from wait4.

#include <fmt/format.h>

#include <cstdio>
#include <iterator>
#include <string>
#include <vector>

#include "mail_copies.h"
#include "mail_corpus.h"
#include "store/store.h"
#include "whole_process.h"

namespace {

using namespace kelm::bench;

// What the later stages leave of a read: every message classed as the corpus's classes go, and
// the state of a flag sweep that went through the inbox, so that the counts compare every unread
// inbox message against it.
void record_classes_and_sweep(const fs::path& store_path, std::size_t messages) {
  auto opened = kelm::store::open_store(store_path);
  if (!opened) die("cannot open the store: " + opened.error());
  auto lock = kelm::store::lock_store(**opened);
  if (!lock) die(lock.error());
  std::string classes = "UPDATE messages SET noise_class = CASE rowid % 7";
  for (std::size_t i = 0; i < std::size(MailCorpus::kClasses); ++i) {
    classes += fmt::format(" WHEN {} THEN '{}'", i, MailCorpus::kClasses[i]);
  }
  classes += " END";
  if (auto done = (*lock)->exec(classes); !done) die(done.error());
  const std::string sql = fmt::format(
      "INSERT OR REPLACE INTO sync_state (key, value, updated_at) VALUES ('mail.flags.acct', "
      "'{{\"INBOX\":{{\"uidvalidity\":1,\"top\":{},\"below\":1,"
      "\"swept_at\":\"2026-01-01T00:00:00.000Z\"}}}}', 'x')",
      messages);
  if (auto done = (*lock)->exec(sql); !done) die(done.error());
}

void time_size(const CompareOptions& options, std::size_t messages) {
  Scratch scratch("kelm-bench-facets");
  const Environment env = child_environment(scratch.path());
  const fs::path out = scratch.path() / "out.txt";
  const std::string kelm = options.kelm.string();
  const fs::path store_path = prepare_store_and_notmuch(scratch.path(), kelm, env, out);
  fmt::print("\nwriting {} messages into the store\n", messages);
  std::fflush(stdout);
  write_mail(store_path, {}, messages);
  record_classes_and_sweep(store_path, messages);

  std::vector<Series> series;
  series.push_back({fmt::format("kelm index_mailbox_facets {}", messages),
                    {kelm, "--call", "index_mailbox_facets", "{}"},
                    {}});
  series.push_back({fmt::format("kelm index_stats {}", messages),
                    {kelm, "--call", "index_stats", "{}"},
                    {}});
  add_beside(series, options);
  // The counts are shown once; another build must answer them alike.
  std::string first;
  for (const auto& s : series) {
    if (s.argv[2] != "index_mailbox_facets") continue;
    const auto run = run_once(s.argv, env, out);
    const std::string text = read_text(out);
    if (run.exit_code != 0) die(s.name + " failed: " + text);
    if (first.empty()) {
      first = text;
      fmt::print("{}", text);
    } else if (text != first) {
      die(s.name + " answers other counts: " + text);
    }
  }
  time_and_print(series, options.runs, env, out, 52);
}

}  // namespace

int main(int argc, char** argv) {
  const CompareOptions options = read_compare_options(
      argc, argv, KELM_PROGRAM,
      "usage: kelm_bench_facets_process [--runs N] [--messages N] [--kelm PATH] [--beside PATH]");
  constexpr std::size_t kSmaller = 10'000;
  if (options.messages > kSmaller) time_size(options, kSmaller);
  time_size(options, options.messages);
  return 0;
}
