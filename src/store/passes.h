#pragma once
// The twelve background passes and their fixed constants: the one table the scheduler, the pass
// runner, the status command and the page's "what is running" list all read. A pass is known
// outside the program only by its key; nothing stores a pass's position in either order.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "core/result.h"
#include "store/store.h"

namespace kelm::store {

// In the table's own order, which is not the order the scheduler walks them (kWalkingOrder).
enum class Pass : std::uint8_t {
  kMail,
  kSummarise,
  kTriage,
  kAge,
  kVerify,
  kEras,
  kPrepare,
  kChain,
  kGensync,
  kBrief,
  kNotify,
  kQuest,
};

struct PassRow {
  Pass pass;
  std::string_view key;
  std::string_view says;
  std::uint32_t every_seconds;
  // 0: never held back by the reading budget; 1-3: its class. The brief's 3 holds only while its
  // route is local, which the scheduler decides.
  std::uint8_t budget_class;
  bool needs_auth;
  bool needs_window;
  std::uint32_t time_limit_seconds;
};

inline constexpr std::array<PassRow, 12> kPassTable = {{
    {Pass::kMail, "mail", "Check for new mail", 600, 0, true, false, 1200},
    {Pass::kSummarise, "summarise", "Keep each conversation's summary up with its mail", 1200, 1,
     false, false, 4200},
    {Pass::kTriage, "triage", "Read new conversations and find what is owed", 1200, 1, false, false,
     2760},
    {Pass::kAge, "age", "Retire obligations on conversations that went quiet", 3600, 0, false, false,
     600},
    {Pass::kVerify, "verify", "Re-check what you owe against replies that arrived since", 2400, 2,
     false, false, 1380},
    {Pass::kEras, "eras", "Group your conversations into dated phases of your work", 3600, 2, false,
     false, 480},
    {Pass::kPrepare, "prepare", "Draft replies to what is waiting on you, for you to review", 3600,
     2, false, false, 660},
    {Pass::kChain, "chain", "Continue a task that is waiting to try again", 30, 0, false, true, 300},
    {Pass::kGensync, "gensync", "Keep what Kelm wrote in step with your other computers", 900, 0,
     true, false, 600},
    {Pass::kBrief, "brief", "Write this morning's brief and keep your narrative current", 86400, 3,
     false, false, 660},
    {Pass::kNotify, "notify", "Tell you when new mail cannot wait", 60, 0, false, false, 300},
    {Pass::kQuest, "quest", "Keep working on the quests you handed to Kelm", 30, 0, false, false,
     300},
}};

// The order of every scheduler cycle, of the status list and of key lookups.
inline constexpr std::array<Pass, 12> kWalkingOrder = {
    Pass::kMail,   Pass::kNotify,  Pass::kSummarise, Pass::kTriage,  Pass::kAge,   Pass::kVerify,
    Pass::kEras,   Pass::kPrepare, Pass::kChain,     Pass::kGensync, Pass::kQuest, Pass::kBrief,
};

inline constexpr const PassRow& pass_row(Pass pass) {
  return kPassTable[static_cast<std::size_t>(pass)];
}

// Exact, case-sensitive match of the whole key; none for any other text.
std::optional<Pass> pass_from_key(std::string_view key);

// What one run of a pass produced: the sentence shown as its last outcome, whether it did its
// job, whether it stopped with work left and asks to run again soon, and when it did not do its
// job, the kind of what failed (its trouble class is what the run's fact records).
struct PassOutcome {
  std::string says;
  bool ok = true;
  bool more = false;
  ErrorKind kind = ErrorKind::kOther;
};
// The outcome of a run that failed with this error: its sentence and its kind.
inline PassOutcome failed_outcome(Error error) {
  const ErrorKind kind = error.kind();
  return PassOutcome{std::move(error), false, false, kind};
}
// The same, its sentence led by `lead` ("could not summarise: ").
inline PassOutcome failed_outcome(std::string_view lead, const Error& error) {
  return failed_outcome(in_context(lead, error));
}

struct PassBegan {
  std::string key;
  std::string says;
  std::string since;  // pass.<key>.began as stored
};
// The pass's began mark while a run is in progress (or was left by a run the program did not
// finish); none when it is absent or cannot be read.
std::optional<PassBegan> pass_began_at(Store& store, Pass pass);

}  // namespace kelm::store
