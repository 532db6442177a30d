#include "scheduler/pass_status.h"

#include "store/settings.h"

namespace kelm::scheduler {

namespace {

std::optional<std::string> setting_or_none(store::Store& store, const std::string& key) {
  auto value = store::load_setting(store, key);
  if (!value) return std::nullopt;
  return std::move(*value);
}

PassStatus status_of(store::Store& store, store::Pass pass) {
  const auto& row = store::pass_row(pass);
  const std::string key(row.key);
  PassStatus status{key, std::string(row.says), row.every_seconds, {}, {}, {}, {},
                    row.needs_auth, row.needs_window};
  status.last_run_at = setting_or_none(store, store::pass_at_key(key));
  if (auto said = store::load_pass_said_ok(store, key); said && *said) {
    status.last_outcome = std::move((*said)->said);
    status.last_ok = (*said)->ok;
  }
  status.unfinished_since = setting_or_none(store, store::pass_began_key(key));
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
                                .field("unfinishedSince", &PassStatus::unfinished_since)
                                .field("needsAuth", &PassStatus::needs_auth)
                                .field("needsWindow", &PassStatus::needs_window);
  return shape;
}

std::vector<PassStatus> pass_status_list(store::Store& store,
                                         std::span<const store::Pass> passes) {
  std::vector<PassStatus> list;
  for (store::Pass pass : passes) list.push_back(status_of(store, pass));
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
