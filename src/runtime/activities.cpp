#include "runtime/activities.h"

#include <algorithm>
#include <atomic>
#include <mutex>
#include <utility>

#include "core/json_writer.h"
#include "core/time.h"

namespace kelm::runtime {
namespace {

struct Entry {
  std::uint64_t id = 0;
  Activity activity;
};

struct Registry {
  std::atomic<std::uint64_t> last_id{0};
  std::mutex mutex;
  std::vector<Entry> entries;  // registration order
  // Set when list work failed half-way (out of memory) while the mutex was held; the list may
  // then be inconsistent, so the registry stops touching it rather than fail its callers.
  bool broken = false;
};

// Process-wide because it lists what the whole process is doing, for the diagnostics that show it.
Registry& registry() {
  static Registry instance;
  return instance;
}

// Runs work on the list under the mutex, unless the registry is broken. Nothing escapes: the
// registry is a display aid and must never fail the work that reports to it.
template <class F>
void with_list(F&& work) noexcept {
  Registry& r = registry();
  std::lock_guard lock(r.mutex);
  if (r.broken) return;
  try {
    work(r.entries);
  } catch (...) {
    r.broken = true;
  }
}

template <class F>
void with_activity(std::uint64_t id, F&& change) noexcept {
  with_list([&](std::vector<Entry>& entries) {
    for (auto& entry : entries) {
      if (entry.id == id) change(entry.activity);
    }
  });
}

}  // namespace

std::string_view to_string(ActivityPass pass) {
  switch (pass) {
    case ActivityPass::kMail:
      return "mail";
    case ActivityPass::kSummarise:
      return "summarise";
    case ActivityPass::kTriage:
      return "triage";
  }
  return "mail";
}

std::uint64_t register_activity(ActivityPass kind, std::string label,
                                std::optional<std::string> subject,
                                std::optional<std::string> model) {
  // The id is taken before the mutex so ids stay unique and increasing even when registrations
  // race; the list order is the order the mutex was taken.
  const std::uint64_t id = registry().last_id.fetch_add(1, std::memory_order_relaxed) + 1;
  try {
    // The process's clock: the runtime sits below the command context, and activities are
    // registered from every layer.
    Entry entry{id, Activity{kind, std::move(label), now_rfc3339(), std::move(subject),
                             std::move(model), std::nullopt}};
    with_list([&](std::vector<Entry>& entries) { entries.push_back(std::move(entry)); });
  } catch (...) {
    // Building the entry ran out of memory: the work goes on unlisted.
  }
  return id;
}

void update_activity(std::uint64_t id, std::optional<std::string> subject, std::uint64_t done,
                     std::uint64_t of) {
  try {
    std::string since = now_rfc3339();
    with_activity(id, [&](Activity& activity) {
      activity.subject = subject;
      activity.step = ActivityStep{done, of};
      activity.since = since;
    });
  } catch (...) {
  }
}

void set_activity_progress(std::uint64_t id, std::uint64_t done, std::uint64_t of) {
  with_activity(id, [&](Activity& activity) { activity.step = ActivityStep{done, of}; });
}

void end_activity(std::uint64_t id) {
  with_list([id](std::vector<Entry>& entries) {
    std::erase_if(entries, [id](const Entry& entry) { return entry.id == id; });
  });
}

std::vector<Activity> activity_snapshot() {
  std::vector<Activity> copy;
  with_list([&](std::vector<Entry>& entries) {
    copy.reserve(entries.size());
    for (auto it = entries.rbegin(); it != entries.rend(); ++it) copy.push_back(it->activity);
  });
  return copy;
}

const JsonOut<Activity>& json_out(const Activity*) {
  using Step = std::optional<std::pair<std::uint64_t, std::uint64_t>>;
  static const auto shape =
      JsonOut<Activity>("Activity")
          .field("pass", &Activity::kind)
          .field("what", &Activity::label)
          .field("subject", &Activity::subject)
          .field("model", &Activity::model)
          .computed<Step>("step",
                          [](const Activity& activity) -> Step {
                            if (!activity.step) return std::nullopt;
                            return std::pair(activity.step->done, activity.step->of);
                          })
          .field("since", &Activity::since);
  return shape;
}

ActivityGuard& ActivityGuard::operator=(ActivityGuard&& other) noexcept {
  if (this != &other) {
    end();
    id_ = std::exchange(other.id_, 0);
  }
  return *this;
}

void ActivityGuard::end() {
  if (id_ != 0) end_activity(std::exchange(id_, 0));
}

}  // namespace kelm::runtime
