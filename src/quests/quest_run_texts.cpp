#include "quests/quest_run_texts.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <optional>
#include <system_error>

#include "core/fence.h"
#include "core/text.h"
#include "core/unique_fd.h"
#include "quests/quest_folder.h"
#include "quests/run_report.h"

namespace kelm::quests {

namespace {

namespace fs = std::filesystem;

constexpr std::size_t kExcerptChars = 600;

std::optional<std::string> finished_means(const Quest& quest) {
  if (!quest.done_when) return std::nullopt;
  std::string text = trim(*quest.done_when);
  if (text.empty()) return std::nullopt;
  return text;
}

std::string budget_line(const Quest& quest) {
  if (!quest.budget_ms) return "No time budget was set.";
  return "Time budget: " + short_duration(*quest.budget_ms) + " in total, " +
         short_duration(quest.spent_ms) + " used so far.";
}

// The line without white space and without the asterisks and backquotes of Markdown emphasis or
// code around it, as agents like to dress a status line.
std::string bare_status_line(std::string_view line) {
  std::string trimmed = trim(line);
  std::string_view text = trimmed;
  while (!text.empty() && (text.front() == '*' || text.front() == '`')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == '*' || text.back() == '`')) text.remove_suffix(1);
  return std::string(text);
}

// The status word of the last "QUEST:" line, in upper case; empty without one.
std::string quest_status_word(std::string_view reply) {
  std::size_t end = reply.size();
  while (true) {
    const std::size_t start = end == 0 ? std::string_view::npos : reply.rfind('\n', end - 1);
    const std::size_t from = start == std::string_view::npos ? 0 : start + 1;
    std::string_view line = reply.substr(from, end - from);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    const std::string bare = bare_status_line(line);
    if (bare.starts_with("QUEST:")) {
      std::string word = trim(std::string_view(bare).substr(6));
      for (char& c : word) {
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
      }
      return word;
    }
    if (start == std::string_view::npos) return "";
    end = start;
  }
}

// The reply without its "QUEST:" lines: the status line follows the Next Action section, and read
// as part of it (or of a section moved below it) it would stand in for an empty next action or
// count as a blocker.
std::string without_quest_status_lines(std::string_view reply) {
  std::string kept;
  kept.reserve(reply.size());
  std::size_t from = 0;
  while (from <= reply.size()) {
    const std::size_t end = std::min(reply.find('\n', from), reply.size());
    std::string_view line = reply.substr(from, end - from);
    std::string_view bare_input = line;
    if (!bare_input.empty() && bare_input.back() == '\r') bare_input.remove_suffix(1);
    if (!bare_status_line(bare_input).starts_with("QUEST:")) {
      kept.append(line);
      if (end < reply.size()) kept.push_back('\n');
    }
    from = end + 1;
  }
  return kept;
}

}  // namespace

std::string quest_system_prompt(const Quest& quest) {
  std::string text =
      "You are working on a quest: a goal the founder handed to Kelm and walked away from. Nobody "
      "is watching this run. You are one run in a chain; the previous run's handover is below, and "
      "the next run will start from yours."
      "\n\n"
      "Your working folder is the current directory. Build everything there. QUEST.md and the "
      ".kelm/ folder belong to the app; do not edit them. Put the thing the founder should open "
      "first at the top of the folder and name it in your handover."
      "\n\n"
      "Nothing sends. You may build, write, run and draft freely inside this folder. You may not, "
      "on your own, send an email or message, publish or deploy anything public, make or accept a "
      "payment, or accept an invitation. When the goal needs one of those, prepare it fully as a "
      "draft in the folder, then stop and say so under \"## Blocked on\" \u2014 the founder will "
      "do it."
      "\n\n";
  text += budget_line(quest);
  text += " This is run " + std::to_string(quest.runs + std::uint64_t{1}) + " of at most " +
          std::to_string(quest.max_runs) +
          ". Do a meaningful piece of work, then stop and hand over; you do not have to finish in "
          "one run.";
  text +=
      "\n\nEnd your reply with exactly these four sections and then one status line:\n\n"
      "## What I did\n## What I found\n## Blocked on\n"
      "(exactly the word Nothing, alone, when nothing stops you; anything else here counts as a "
      "blocker and ends the quest as stuck)\n"
      "## Next Action\n"
      "(the single next step; a step the founder takes after you are done, such as deploying, goes "
      "here, not under Blocked on)\n\n"
      "QUEST: CONTINUE | DONE | STUCK\n\n"
      "DONE only when the goal is met";
  if (auto means = finished_means(quest))
    text += " \u2014 the founder said finished means: " + *means;
  text += ". STUCK when you need the founder.";
  return text;
}

std::string quest_prompt(const Quest& quest) {
  std::string text = "The quest: " + trim(quest.goal) + "\n";
  if (auto means = finished_means(quest)) text += "Finished means: " + *means + "\n";
  if (!quest.baton) {
    text += "\nThis is the first run. Start by looking at the folder and planning.\n";
    return text;
  }
  return text;
}

std::optional<std::string> quest_handover(const Quest& quest) {
  if (!quest.baton) return std::nullopt;
  const Baton& baton = *quest.baton;
  std::string handed;
  if (!baton.did.empty()) handed += "What it did: " + baton.did + "\n";
  if (!baton.found.empty()) handed += "What it found: " + baton.found + "\n";
  if (baton.blocked) handed += "It was blocked on: " + *baton.blocked + "\n";
  handed += "Next action: " + baton.next_action;
  const std::vector<FenceAttribute> from = {{"from", "previous-run"}};
  std::string text =
      "The previous run handed over:\n" + fence_untrusted(OutsideKind::Model, from, handed) + "\n";
  if (quest.reason) {
    text += "\nThe founder resumed the quest after:\n" +
            fence_untrusted(OutsideKind::Model, from, *quest.reason) + "\n";
  }
  return text;
}

QuestOutcome parse_quest_reply(std::string_view reply) {
  using Kind = QuestOutcome::Kind;
  auto baton = split_run_report(without_quest_status_lines(reply));
  if (!baton) {
    return {.kind = Kind::kFailed,
            .baton = {},
            .error = "the run ended without saying what it did or what comes next"};
  }
  const std::string word = quest_status_word(reply);
  Kind kind = Kind::kContinue;
  if (baton->blocked) {
    kind = Kind::kStuck;
  } else if (word.starts_with("DONE")) {
    kind = Kind::kDone;
  } else if (word.starts_with("STUCK")) {
    kind = Kind::kStuck;
  }
  return {.kind = kind, .baton = std::move(*baton), .error = {}};
}

std::string quest_excerpt(std::string_view reply, const QuestOutcome& outcome) {
  std::string source;
  if (outcome.kind == QuestOutcome::Kind::kFailed) {
    source = outcome.error;
  } else if (outcome.kind == QuestOutcome::Kind::kStopped) {
    // Why, then what the agent had written by then.
    source = outcome.error;
    if (const std::string work = trim(report_work(reply)); !work.empty()) source += " " + work;
  } else if (!outcome.baton.did.empty()) {
    source = outcome.baton.did;
  } else {
    source = report_work(reply);
  }
  source = trim(source);
  if (char_count(source) <= kExcerptChars) return source;
  return cut_chars(source, kExcerptChars - 1) + "\u2026";
}

Result<void> write_run_transcript(const fs::path& folder, std::uint32_t n, std::string_view started,
                                  const QuestOutcome& outcome, std::string_view reply) {
  KELM_TRY(const ReachedFolder quest, reach_quest_folder(folder, tools::MissingFolders::kMake));
  // The agent works in the quest's folder and could have put a link where the program's own
  // folders go.
  auto runs = tools::open_folders_at(quest.fd.get(), ".kelm/runs", tools::MissingFolders::kMake);
  if (!runs) return fail(os_error_text(runs.error().error));

  std::string text = "# Run " + std::to_string(n) + "\n\n";
  text += "Started " + std::string(started) + ". Outcome: " + std::string(to_string(outcome.kind)) +
          ".\n\n";
  if (outcome.kind == QuestOutcome::Kind::kFailed) text += "**Failed:** " + outcome.error + "\n\n";
  if (outcome.kind == QuestOutcome::Kind::kStopped) text += "**Stopped:** " + outcome.error + "\n\n";
  text += reply;
  text += "\n";

  const std::string name = std::to_string(n) + ".md";
  return write_file_at(runs->get(), name.c_str(), text);
}

}  // namespace kelm::quests
