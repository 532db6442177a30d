#pragma once
// The process-wide list of long background work running right now, so the page can say what the
// assistant is doing. Nothing of it is stored. Any thread may call it: one mutex guards the list,
// held only for the list work; every operation on an id that is no longer listed does nothing.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/json_reader.h"

namespace kelm::runtime {

struct ActivityStep {
  std::uint64_t done = 0;
  std::uint64_t of = 0;
  bool operator==(const ActivityStep&) const = default;
};

// The pass a piece of work belongs to.
enum class ActivityPass : std::uint8_t { kMail, kSummarise, kTriage };
std::string_view to_string(ActivityPass pass);  // the pass key: "mail", "summarise", "triage"

// One running piece of work as a snapshot shows it (without its id).
struct Activity {
  ActivityPass kind = ActivityPass::kMail;
  std::string label;  // what it is doing, in the founder's words
  std::string since;  // RFC 3339 UTC with milliseconds: registration, or the last update_activity
  std::optional<std::string> subject;
  std::optional<std::string> model;
  std::optional<ActivityStep> step;  // absent until the first progress
};

// Appends the activity and answers its id (1, 2, … for the process, never reused).
std::uint64_t register_activity(ActivityPass kind, std::string label,
                                std::optional<std::string> subject,
                                std::optional<std::string> model);

// Sets subject (none clears it), step and since.
void update_activity(std::uint64_t id, std::optional<std::string> subject, std::uint64_t done,
                     std::uint64_t of);

// Sets only the step.
void set_activity_progress(std::uint64_t id, std::uint64_t done, std::uint64_t of);

void end_activity(std::uint64_t id);

// A copy of every activity, newest registration first.
std::vector<Activity> activity_snapshot();

// {"pass", "what", "subject", "model", "step": [done, of] or null, "since"}, absent fields null.
const JsonOut<Activity>& json_out(const Activity*);

// Ends its activity when it goes out of scope, however the work ends (also when the task running
// it is dropped), so an activity never outlives its work.
class ActivityGuard {
 public:
  ActivityGuard() = default;
  explicit ActivityGuard(std::uint64_t id) : id_(id) {}
  ActivityGuard(ActivityGuard&& other) noexcept : id_(other.id_) { other.id_ = 0; }
  ActivityGuard& operator=(ActivityGuard&& other) noexcept;
  ActivityGuard(const ActivityGuard&) = delete;
  ActivityGuard& operator=(const ActivityGuard&) = delete;
  ~ActivityGuard() { end(); }

  std::uint64_t id() const { return id_; }
  // Ends the activity now; later calls do nothing.
  void end();

 private:
  std::uint64_t id_ = 0;  // 0: nothing to end
};

}  // namespace kelm::runtime
