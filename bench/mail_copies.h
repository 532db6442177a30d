#pragma once
// What the benchmarks that time a whole kelm process beside notmuch share: the same synthetic
// mail twice (into the store file the kelm program opens, with the bodies a read brings and the
// chains, and as one maildir file per message for `notmuch new`), their options, and the timed
// rounds with their table.

#include <fmt/format.h>

#include <stdlib.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "index/chains.h"
#include "index/messages.h"
#include "mail_corpus.h"
#include "store/store.h"
#include "whole_process.h"

namespace kelm::bench {

inline std::string read_text(const fs::path& path) {
  std::ifstream in(path);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// "2025-01-01T00:00:40.000Z" as a mail Date header.
inline std::string mail_date(std::string_view instant) {
  static const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                  "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  const int month = std::stoi(std::string(instant.substr(5, 2)));
  return fmt::format("{} {} {} {} +0000", instant.substr(8, 2), kMonths[month - 1],
                     instant.substr(0, 4), instant.substr(11, 8));
}

// The same mail twice: into the store file the kelm program opens, with the bodies a read brings
// and the chains, and as one maildir file per message for notmuch (none when `maildir` is empty).
// Where `frequent_sender` names an address, every tenth received message comes from it, as mail
// from a notification address does.
inline void write_mail(const fs::path& store_path, const fs::path& maildir, std::size_t count,
                       std::string_view frequent_sender = {}) {
  auto messages = MailCorpus().messages(count);
  for (std::size_t i = 5; !frequent_sender.empty() && i < messages.size(); i += 10) {
    if (messages[i].direction) continue;
    messages[i].from_email = std::string(frequent_sender);
    messages[i].from_name = "Alerts";
  }
  MailCorpus bodies(11);
  std::vector<std::optional<std::string>> body_of(messages.size());
  auto opened = kelm::store::open_store(store_path);
  if (!opened) die("cannot open the store: " + opened.error());
  auto& store = **opened;
  constexpr std::size_t kBatch = 1000;
  for (std::size_t start = 0; start < messages.size(); start += kBatch) {
    const auto end = std::min(messages.size(), start + kBatch);
    std::vector<kelm::index::NewMessage> batch(messages.begin() + static_cast<std::ptrdiff_t>(start),
                                               messages.begin() + static_cast<std::ptrdiff_t>(end));
    if (auto done = kelm::index::upsert_message(store, batch); !done) die(done.error());
  }
  for (std::size_t i = 0; i < messages.size(); i += 3) {
    auto detail = bodies.detail(messages[i]);
    body_of[i] = detail.body;
    if (auto done = kelm::index::record_message_detail(store, detail); !done) die(done.error());
  }
  {
    auto lock = kelm::store::lock_store(store);
    if (!lock) die(lock.error());
    auto done = (*lock)->exec(
        "INSERT OR REPLACE INTO sync_state (key, value, updated_at) VALUES ('account.id', 'acct', "
        "'x'); ANALYZE;");
    if (!done) die(done.error());
  }
  if (auto done = kelm::index::assign_chains(store); !done) die(done.error());

  for (std::size_t i = 0; !maildir.empty() && i < messages.size(); ++i) {
    const auto& m = messages[i];
    std::ofstream out(maildir / "cur" / fmt::format("{}.bench:2,S", i));
    out << "From: " << m.from_name.value_or("") << " <" << m.from_email << ">\n"
        << "To: founder@mycompany.com\n"
        << "Subject: " << m.subject.value_or("") << "\n"
        << "Date: " << mail_date(m.received_at) << "\n"
        << "Message-ID: <" << i << "@bench.kelm>\n"
        << "MIME-Version: 1.0\nContent-Type: text/plain; charset=utf-8\n\n"
        << m.snippet.value_or("") << "\n\n"
        << body_of[i].value_or("") << "\n";
  }
}

struct CompareOptions {
  int runs = 11;
  std::size_t messages = 100'000;
  fs::path kelm;
  fs::path beside;  // another build of the program timed in the same rounds; none when empty
};

// --runs N, --messages N, --kelm PATH and --beside PATH; anything else ends the program with the
// usage line.
inline CompareOptions read_compare_options(int argc, char** argv, fs::path kelm,
                                           const std::string& usage) {
  CompareOptions options;
  options.kelm = std::move(kelm);
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg == "--runs" && i + 1 < argc) {
      options.runs = std::max(1, std::atoi(argv[++i]));
    } else if (arg == "--messages" && i + 1 < argc) {
      options.messages = static_cast<std::size_t>(std::max(1, std::atoi(argv[++i])));
    } else if (arg == "--kelm" && i + 1 < argc) {
      options.kelm = argv[++i];
    } else if (arg == "--beside" && i + 1 < argc) {
      options.beside = argv[++i];
    } else {
      die(usage);
    }
  }
  return options;
}

// The store file the program opens, made by a first call, and notmuch's configuration for the
// maildir beside it; answers the store's path.
inline fs::path prepare_store_and_notmuch(const fs::path& scratch, const std::string& kelm,
                                          const Environment& env, const fs::path& out) {
  if (run_once({kelm, "--call", "index_stats"}, env, out).exit_code != 0) {
    die("kelm --call index_stats failed: " + read_text(out));
  }
  const fs::path store_path = scratch / "home/.local/share/app.kelm.desktop/index.sqlite3";
  if (!fs::exists(store_path)) die("the program made no store at " + store_path.string());
  std::ofstream config(scratch / "notmuch-config");
  config << "[database]\npath=" << (scratch / "mail").string()
         << "\n[user]\nname=Founder\nprimary_email=founder@mycompany.com\n"
         << "[new]\ntags=inbox;\n[search]\nexclude_tags=\n[maildir]\nsynchronize_flags=false\n";
  return store_path;
}

struct Series {
  std::string name;
  std::vector<std::string> argv;
  std::vector<Run> runs;
};

// After each series of the kelm program, the same command line run by the other build named by
// --beside, marked "(beside)"; nothing when none was named.
inline void add_beside(std::vector<Series>& series, const CompareOptions& options) {
  if (options.beside.empty()) return;
  std::vector<Series> both;
  for (auto& s : series) {
    const bool ours = s.argv.front() == options.kelm.string();
    both.push_back(s);
    if (!ours) continue;
    Series other = std::move(s);
    other.name += " (beside)";
    other.argv.front() = options.beside.string();
    both.push_back(std::move(other));
  }
  series = std::move(both);
}

// The median wall and CPU time and peak resident memory of each series' runs as a table.
inline void print_series(const std::vector<Series>& series, int runs, int width) {
  double load[3] = {};
  if (getloadavg(load, 3) < 3) load[0] = load[1] = load[2] = -1;
  fmt::print("\n{} runs each, load average {:.2f} {:.2f} {:.2f}\n", runs, load[0], load[1], load[2]);
  fmt::print("{:<{}} {:>12} {:>12} {:>12}\n", "", width, "wall ms", "cpu ms", "peak MiB");
  for (const auto& s : series) {
    std::vector<double> wall;
    std::vector<double> cpu;
    std::vector<double> peak;
    for (const auto& run : s.runs) {
      if (run.exit_code != 0) die(s.name + " failed in a timed run");
      wall.push_back(run.wall_ms);
      cpu.push_back(run.cpu_ms);
      peak.push_back(run.peak_mib);
    }
    fmt::print("{:<{}} {:>12.1f} {:>12.1f} {:>12.1f}\n", s.name, width, median(wall), median(cpu),
               median(peak));
  }
}

// Every series run `runs` times, A B A B, then the table of print_series.
inline void time_and_print(std::vector<Series>& series, int runs, const Environment& env,
                           const fs::path& out, int width) {
  for (int i = 0; i < runs; ++i) {
    for (auto& s : series) s.runs.push_back(run_once(s.argv, env, out));
  }
  print_series(series, runs, width);
}

}  // namespace kelm::bench
