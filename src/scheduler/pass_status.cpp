#include "scheduler/pass_status.h"

#include "core/trouble.h"
#include "store/settings.h"

namespace kelm::scheduler {

namespace {

std::optional<std::string> setting_or_none(store::StoreLock* lock, const std::string& key) {
  if (!lock) return std::nullopt;
  auto value = store::query_setting(*lock, key);
  if (!value) return std::nullopt;
  return std::move(*value);
}

// Without a lock (it could not be taken) only the table's fields are set.
PassStatus status_of(store::StoreLock* lock, store::Pass pass) {
  const auto& row = store::pass_row(pass);
  const std::string key(row.key);
  PassStatus status{key, std::string(row.says), row.every_seconds, {}, {}, {}, {}, {},
                    row.needs_auth, row.needs_window};
  status.last_run_at = setting_or_none(lock, store::pass_at_key(key));
  if (lock) {
    if (auto said = store::query_pass_said_ok(*lock, key); said && *said) {
      status.last_outcome = std::move((*said)->said);
      status.last_ok = (*said)->ok;
    }
  }
  // A run recorded before kinds were kept failed with no kind the page could act on.
  if (status.last_ok == false) {
    const auto stored = setting_or_none(lock, store::pass_kind_key(key));
    const auto kind = stored ? error_kind_from_string(*stored) : std::nullopt;
    status.last_kind = std::string(to_string(kind.value_or(ErrorKind::kOther)));
  }
  status.unfinished_since = setting_or_none(lock, store::pass_began_key(key));
  return status;
}

}  // namespace

const JsonOut<PassStatus>& json_out(const PassStatus*) {
  static const auto shape = JsonOut<PassStatus>("PassStatus")
                                .field("key", &PassStatus::key)
                                .field("says", &PassStatus::says)
                                .field("everySeconds", &PassStatus::every_seconds)
                                .field("lastRunAt", &PassStatus::last_run_at)
                                .field("lastOutcome", &PassStatus::last_outcome)
                                .field("lastOk", &PassStatus::last_ok)
                                .field("lastKind", &PassStatus::last_kind)
                                .field("unfinishedSince", &PassStatus::unfinished_since)
                                .field("needsAuth", &PassStatus::needs_auth)
                                .field("needsWindow", &PassStatus::needs_window);
  return shape;
}

std::vector<PassStatus> pass_status_list(store::Store& store,
                                         std::span<const store::Pass> passes) {
  // Every key in one hold of a reader: the page asks every 10 seconds from each window, and a
  // hold per key made each answer wait its turn some fifty times behind the passes' writes.
  auto lock = store::read_store(store);
  std::vector<PassStatus> list;
  for (store::Pass pass : passes) list.push_back(status_of(lock ? &*lock : nullptr, pass));
  return list;
}

std::vector<PassStatus> collect_pass_statuses(store::Store& store,
                                              std::span<const store::Pass> passes) {
  std::vector<PassStatus> list;
  list.reserve(passes.size());
  for (auto& status : pass_status_list(store, passes)) list.push_back(std::move(status));
  return list;
}

}  // namespace kelm::scheduler
