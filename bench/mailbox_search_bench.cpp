// A searched mailbox page as a whole process: `kelm --call index_mailbox` with a search of one word
// over 100,000 messages, timed beside `notmuch search` of the same word over the same mail written
// as a maildir and indexed by `notmuch new` beforehand, in the same run, A B A B, so a drift of the
// shared machine hits both alike. One rare word and one common word, 200 results each. In the same
// rounds, the other reads the page makes as whole processes over the same store: the first inbox
// page, the facets, the index totals, the reading progress and what runs now, and the sqlite3 shell
// reading the rare word's page and the inbox page with the same query on the program's own file. A
// plain program printing a table; meant for a Release build:
//
//   build/release/bench/kelm_bench_mailbox_search [--runs N] [--messages N] [--kelm PATH]
//                                                 [--beside PATH]
//
// --beside names another build of the program whose runs follow each of the program's own.
// Wall time is the median of the runs, CPU time (user + system) from wait4. The children run in a
// private home folder without a display. Writing the two copies of the mail and indexing them take
// a few minutes; they are not timed.

#include <fcntl.h>
#include <fmt/format.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "index/chains.h"
#include "index/messages.h"
#include "mail_copies.h"
#include "mail_corpus.h"
#include "store/sqlite.h"
#include "store/store.h"
#include "whole_process.h"

namespace {

using namespace kelm::bench;

Environment search_environment(const fs::path& scratch) {
  Environment env = child_environment(scratch);
  env["NOTMUCH_CONFIG"] = (scratch / "notmuch-config").string();
  return env;
}

std::size_t count_of(std::string_view text, std::string_view needle) {
  std::size_t n = 0;
  for (std::size_t at = text.find(needle); at != std::string_view::npos;
       at = text.find(needle, at + needle.size())) {
    ++n;
  }
  return n;
}

}  // namespace

int main(int argc, char** argv) {
  const CompareOptions options = read_compare_options(
      argc, argv, KELM_PROGRAM,
      "usage: kelm_bench_mailbox_search [--runs N] [--messages N] [--kelm PATH] [--beside PATH]");
  Scratch scratch("kelm-bench-search", {"mail/cur", "mail/new", "mail/tmp"});
  const Environment env = search_environment(scratch.path());
  const fs::path out = scratch.path() / "out.txt";
  const std::string kelm = options.kelm.string();

  // The first call creates the store file where the program looks for it.
  const fs::path store_path = prepare_store_and_notmuch(scratch.path(), kelm, env, out);
  fmt::print("writing {} messages into the store and a maildir\n", options.messages);
  std::fflush(stdout);
  write_mail(store_path, scratch.path() / "mail", options.messages);
  const auto indexing = run_once({"notmuch", "new", "--quiet"}, env, out);
  if (indexing.exit_code != 0) die("notmuch new failed: " + read_text(out));
  fmt::print("notmuch new: {:.1f} s\n", indexing.wall_ms / 1e3);

  std::vector<Series> series;
  for (const char* word : {"zyxquartz7", "budget"}) {
    series.push_back({fmt::format("kelm index_mailbox \"{}\"", word),
                      {kelm, "--call", "index_mailbox",
                       fmt::format(R"({{"limit":200,"filter":{{"query":"{}"}}}})", word)},
                      {}});
    series.push_back({fmt::format("notmuch search \"{}\"", word),
                      {"notmuch", "search", "--limit=200", "--sort=newest-first", word},
                      {}});
  }
  // The sqlite3 shell running the page's own query on the program's file: the rare word's page
  // through its matches, and the inbox page in date order. What the shell costs is the floor of a
  // process that opens the file and reads one page.
  const std::string page_columns =
      "SELECT m.id, m.thread_id, m.subject, m.from_email, m.from_name, m.received_at, m.snippet, "
      "m.is_read, m.is_starred, m.has_attachments, m.noise_class, m.importance, m.intent, "
      "m.urgency, m.needs_reply FROM messages m WHERE ";
  const std::string page_order = " ORDER BY m.received_at DESC, m.id DESC LIMIT 200;";
  series.push_back({"sqlite3 \"zyxquartz7\" page",
                    {"sqlite3", "-json", store_path.string(),
                     page_columns +
                         "m.rowid IN (SELECT rowid FROM messages_fts WHERE messages_fts MATCH "
                         "'\"zyxquartz7\"')" +
                         page_order},
                    {}});
  series.push_back({"sqlite3 inbox page",
                    {"sqlite3", "-json", store_path.string(),
                     page_columns +
                         "COALESCE(m.direction, 'in') NOT IN ('out', 'outbound', 'draft') AND "
                         "(m.gmail_category IS NULL OR m.gmail_category = 'primary')" +
                         page_order},
                    {}});
  struct Read {
    const char* name;
    const char* command;
    const char* arguments;
  };
  for (const Read read :
       {Read{"kelm index_mailbox inbox", "index_mailbox", R"({"limit":200,"filter":{"mailbox":"inbox"}})"},
        Read{"kelm index_mailbox_facets", "index_mailbox_facets", "{}"},
        Read{"kelm index_stats", "index_stats", "{}"}, Read{"kelm mail_progress", "mail_progress", "{}"},
        Read{"kelm kelm_doing", "kelm_doing", "{}"}}) {
    series.push_back({read.name, {kelm, "--call", read.command, read.arguments}, {}});
  }
  add_beside(series, options);
  // Each answer is checked once: 200 rows, and as many thread lines from notmuch; the other reads
  // only answer.
  for (auto& s : series) {
    const auto run = run_once(s.argv, env, out);
    const std::string text = read_text(out);
    if (run.exit_code != 0) die(s.name + " failed: " + text);
    // A snippet may hold a line break, so the shell writes its rows as JSON, counted like the
    // program's.
    if (s.argv[0] != "notmuch" && s.argv[0] != "sqlite3" && s.argv[2] != "index_mailbox") continue;
    const std::size_t rows =
        s.argv[0] == "notmuch" ? count_of(text, "\n") : count_of(text, "\"received_at\"");
    fmt::print("{:<34} answers {} rows\n", s.name, rows);
  }
  time_and_print(series, options.runs, env, out, 34);
  return 0;
}
