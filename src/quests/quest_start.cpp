/*
 * Turns a start request into a folder on disk and a running row in the store. `start_quest` drives
 * it: it settles the base folder, makes the quest's own folder, writes QUEST.md there and only
 * then inserts the row, so a failure on disk leaves no row behind. Title, folder name and file
 * text come from helpers that touch neither disk nor store. The fallback base folder is shared
 * state behind a mutex, and it must have been set before a quest without a workspace can start.
 */
#include "quests/quest_start.h"

#include <mutex>
#include <system_error>

#include "core/crypto.h"
#include "core/text.h"
#include "core/time.h"
#include "quests/quest_folder.h"
#include "quests/quest_runner.h"
#include "quests/quest_store.h"
#include "quests/running_quests.h"
#include "runtime/runtime.h"
#include "store/store.h"
#include "tools/workspace.h"

namespace kelm::quests {

namespace {

namespace fs = std::filesystem;

constexpr std::size_t kTitleChars = 80;
constexpr std::size_t kSlugChars = 40;
constexpr std::uint32_t kDefaultMaxRuns = 20;

// Guards `kept_program_folder`, which is written by `set_program_folder` and read by
// `program_folder`.
std::mutex program_folder_mutex;
std::optional<fs::path> kept_program_folder;

bool ascii_word_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

// Fails while no folder has been set. A relative folder is resolved against the working directory
// at the time of each call, which is why the answer is made absolute before it goes into a quest's
// row.
Result<fs::path> program_folder() {
  std::lock_guard hold(program_folder_mutex);
  if (!kept_program_folder) return fail("the program's data folder is not known");
  std::error_code error;
  fs::path folder = fs::absolute(*kept_program_folder, error);
  if (error) return fail("cannot find the program's data folder: " + error.message());
  return folder;
}

// Folds missing, empty and white-space-only text into none, so callers have a single case to test.
std::optional<std::string> blank_is_none(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  std::string trimmed = trim(*text);
  if (trimmed.empty()) return std::nullopt;
  return trimmed;
}

}  // namespace

std::string quest_title(std::string_view goal) {
  const std::string trimmed = trim(goal);
  std::string_view line = trimmed;
  if (auto feed = line.find('\n'); feed != std::string_view::npos) line = line.substr(0, feed);
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  std::string title = trim(line);
  if (char_count(title) <= kTitleChars) return title;
  return trim_end(cut_chars(title, kTitleChars - 1)) + "\u2026";
}

fs::path quest_folder(const fs::path& base, std::string_view goal, std::string_view id) {
  const std::string trimmed = trim(goal);
  std::string slug;
  std::string word;
  bool full = false;
  // Ends the current word. Only the first word may be cut to fit; a later one goes in whole or not
  // at all. The extra 1 in the size check is the joining "-".
  const auto add_word = [&] {
    if (word.empty() || full) return;
    if (slug.empty()) {
      slug = word.substr(0, kSlugChars);
    } else if (slug.size() + 1 + word.size() <= kSlugChars) {
      slug += "-" + word;
    } else {
      full = true;  // the first word that does not fit ends the slug
    }
    word.clear();
  };
  for (char c : trimmed) {
    // Every other byte separates words, including each byte of a multi-byte UTF-8 character, so
    // the slug stays plain ASCII and can be cut at any byte.
    if (ascii_word_char(c)) {
      word += (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
    } else {
      add_word();
      // `add_word` returns early once the slug is full and leaves the word as it is, so it is
      // cleared here too.
      word.clear();
    }
  }
  add_word();
  if (slug.empty()) slug = "quest";
  return base / "quests" / (slug + "-" + std::string(id.substr(0, 8)));
}

std::string quest_file(const QuestFileValues& values) {
  std::string text = "# " + values.title + "\n\n" + values.goal + "\n";
  if (values.done_when) text += "\n## Finished means\n\n" + *values.done_when + "\n";
  text += "\n## Limits\n\n- Time budget: " +
          (values.budget_ms ? short_duration(*values.budget_ms) : std::string("none"));
  text += "\n- At most " + std::to_string(values.max_runs) + " runs\n\n";
  text += "_Started " + values.now + ". Written by Kelm; edits here are not read back._\n";
  return text;
}

void set_program_folder(fs::path folder) {
  std::lock_guard hold(program_folder_mutex);
  kept_program_folder = std::move(folder);
}

Result<Quest> start_quest(scheduler::PassHandle& handle, const QuestStartRequest& request) {
  const std::string goal = trim(request.goal);
  if (goal.empty()) return fail("a quest needs a goal");
  fs::path base;
  if (!blank_is_none(request.workspace)) {
    KELM_TRY(base, program_folder());
  } else {
    KELM_TRY(base, tools::open_workspace(*request.workspace));
  }
  const std::string id = new_uuid();
  const fs::path folder = quest_folder(base, goal, id);
  auto made = reach_quest_folder(folder, tools::MissingFolders::kMake);
  if (!made) return fail(made.error());

  QuestFileValues values;
  values.title = quest_title(goal);
  values.goal = goal;
  values.done_when = blank_is_none(request.done_when);
  if (request.budget_minutes && *request.budget_minutes > 0) {
    // Widened before multiplying: in 32 bits the product would wrap from 71583 minutes on.
    values.budget_ms = std::uint64_t{*request.budget_minutes} * 60000;
  }
  values.max_runs = request.max_runs && *request.max_runs > 0 ? *request.max_runs : kDefaultMaxRuns;
  values.now = quest_instant(handle.clock.now());
  if (auto written = write_file_at(made->fd.get(), "QUEST.md", quest_file(values)); !written) {
    return fail("could not write QUEST.md: " + written.error());
  }

  // Checked only after the disk work, so this failure leaves the new folder and its QUEST.md in
  // place.
  if (!handle.index) return fail("the local index was never opened");
  KELM_TRY(store::Store & store, handle.index->get());
  NewQuest quest{.id = id,
                 .account = request.account,
                 .title = values.title,
                 .goal = goal,
                 .done_when = values.done_when,
                 .folder = make_valid_utf8(folder.string()),
                 .budget_ms = values.budget_ms,
                 .max_runs = values.max_runs,
                 .now = values.now};
  KELM_TRY_VOID(runtime::run_blocking([&] { return insert_quest(store, quest); }));
  // The row is in the store before the event goes out and before a run is asked for. The result of
  // asking is dropped: the quest is already stored as due, so a failure there does not fail the
  // start.
  if (handle.emit) handle.emit(kQuestEvent, command::Json(id));
  (void)start_due_quest(handle);
  // Read again rather than built from `quest`, so the answer shows the row as it is after the run
  // was asked for.
  KELM_TRY(auto stored, runtime::run_blocking([&] { return quest_by_id(store, id); }));
  if (!stored) return fail("the quest vanished");
  return std::move(*stored);
}

}  // namespace kelm::quests
