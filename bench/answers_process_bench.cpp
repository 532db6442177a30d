// Sender questions as whole processes: `kelm --call chat_local_answer` asking how many messages
// a small and a large sender wrote and who writes most, over 100,000 messages, each count timed
// beside `notmuch count from:` the same address over the same mail written as a maildir and
// indexed by `notmuch new` beforehand, in the same run, A B A B. A plain program printing a table;
// meant for a Release build:
//
//   build/release/bench/kelm_bench_answers_process [--runs N] [--messages N] [--kelm PATH]
//                                                  [--beside PATH]
//
// --beside names another build of the program (the one before a change, say) whose answers and
// times are shown after each of the program's own, from the same rounds.
// Without notmuch on the machine the comparison is skipped with a sentence and only kelm is
// timed. Wall time is the median of the runs, CPU time (user + system) from wait4.

#include <fmt/format.h>
#include <stdlib.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "mail_copies.h"
#include "whole_process.h"

namespace {

using namespace kelm::bench;

bool notmuch_present(const Environment& env, const fs::path& out) {
  for (const char* folder : {"/usr/bin/", "/usr/local/bin/", "/bin/"}) {
    if (fs::exists(fs::path(folder) / "notmuch")) return run_once({"notmuch", "--version"}, env, out).exit_code == 0;
  }
  return false;
}

}  // namespace

int main(int argc, char** argv) {
  const CompareOptions options = read_compare_options(
      argc, argv, KELM_PROGRAM,
      "usage: kelm_bench_answers_process [--runs N] [--messages N] [--kelm PATH] [--beside PATH]");
  Scratch scratch("kelm-bench-answers", {"mail/cur", "mail/new", "mail/tmp"});
  Environment env = child_environment(scratch.path());
  env["NOTMUCH_CONFIG"] = (scratch.path() / "notmuch-config").string();
  env["TZ"] = "UTC";
  const fs::path out = scratch.path() / "out.txt";
  const std::string kelm = options.kelm.string();
  const bool with_notmuch = notmuch_present(env, out);
  if (!with_notmuch) {
    fmt::print("notmuch is not installed, so the comparison with notmuch count is skipped\n");
  }

  // The first call creates the store file where the program looks for it.
  const fs::path store_path = prepare_store_and_notmuch(scratch.path(), kelm, env, out);
  fmt::print("writing {} messages into the store and a maildir\n", options.messages);
  std::fflush(stdout);
  constexpr std::string_view kFrequentSender = "alerts@service.example";
  write_mail(store_path, scratch.path() / "mail", options.messages, kFrequentSender);
  if (with_notmuch) {
    const auto indexing = run_once({"notmuch", "new", "--quiet"}, env, out);
    if (indexing.exit_code != 0) die("notmuch new failed: " + read_text(out));
    fmt::print("notmuch new: {:.1f} s\n", indexing.wall_ms / 1e3);
  }

  // A sender of two dozen messages, and one of a tenth of the mail.
  std::vector<Series> series;
  for (const std::string_view sender : {std::string_view("ann14@icloud.com"), kFrequentSender}) {
    series.push_back({fmt::format("kelm chat_local_answer {}", sender),
                      {kelm, "--call", "chat_local_answer",
                       fmt::format(R"({{"text":"how many emails from {}"}})", sender)},
                      {}});
    if (with_notmuch) {
      series.push_back({fmt::format("notmuch count from:{}", sender),
                        {"notmuch", "count", fmt::format("from:{}", sender)},
                        {}});
    }
  }
  // A question over every sender, answered from the same store.
  series.push_back({"kelm chat_local_answer who emails me most",
                    {kelm, "--call", "chat_local_answer", R"({"text":"who emails me most"})"},
                    {}});
  add_beside(series, options);
  // Each answer is shown once, so a wrong count is seen beside the times.
  for (auto& s : series) {
    const auto run = run_once(s.argv, env, out);
    std::string text = read_text(out);
    if (run.exit_code != 0) die(s.name + " failed: " + text);
    if (s.argv[0] != "notmuch") {
      const auto at = text.find("**");
      text = at == std::string::npos ? text : text.substr(at, text.find('(', at) - at);
    }
    while (!text.empty() && text.back() == '\n') text.pop_back();
    fmt::print("{:<56} answers {}\n", s.name, text);
  }
  time_and_print(series, options.runs, env, out, 56);
  return 0;
}
