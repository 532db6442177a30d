#include "devices/sync_status.h"

#include "store/settings.h"
#include "store/store.h"
#include "index/sync_rows.h"

namespace kelm::devices {

namespace {

nlohmann::ordered_json ordered_or_null(const std::optional<std::string>& text) {
  return text ? nlohmann::ordered_json(*text) : nlohmann::ordered_json(nullptr);
}

}  // namespace

const JsonRecord<SyncRun>& json_shape(const SyncRun*) {
  static const auto shape = JsonRecord<SyncRun>("struct SyncRun")
                                .field("at", &SyncRun::at)
                                .field("deviceName", &SyncRun::device_name)
                                .field("pushed", &SyncRun::pushed)
                                .field("stale", &SyncRun::stale)
                                .field("pulled", &SyncRun::pulled)
                                .field("refused", &SyncRun::refused)
                                .field("more", &SyncRun::more)
                                .field("trouble", &SyncRun::trouble);
  return shape;
}

nlohmann::ordered_json write_sync_run(const SyncRun& run) {
  return {{"at", run.at},         {"deviceName", ordered_or_null(run.device_name)},
          {"pushed", run.pushed}, {"stale", run.stale},
          {"pulled", run.pulled}, {"refused", run.refused},
          {"more", run.more},     {"trouble", ordered_or_null(run.trouble)}};
}

std::optional<SyncRun> read_sync_run(std::string_view text) {
  auto run = read_json_text<SyncRun>(text);
  if (!run) return std::nullopt;
  return std::move(*run);
}

void save_sync_run(store::Store& store, const SyncRun& run) {
  std::string text;
  try {
    text = write_sync_run(run).dump();
  } catch (const std::exception&) {
    return;  // a name that is not UTF-8 cannot be written: the earlier record stays
  }
  (void)store::save_setting(store, store::kGensyncLast, text);
}

nlohmann::ordered_json to_json(const SyncStatus& status) {
  nlohmann::ordered_json received = nlohmann::ordered_json::array();
  for (const auto& count : status.received) {
    received.push_back({{"kind", count.kind},
                        {"count", count.count},
                        {"newestAt", ordered_or_null(count.newest_at)}});
  }
  return {{"last", status.last ? write_sync_run(*status.last) : nlohmann::ordered_json(nullptr)},
          {"received", std::move(received)}};
}

Result<SyncStatus> gensync_status(const store::Index& index) {
  KELM_TRY(store::Store& store, index.get());
  SyncStatus status;
  if (auto stored = store::load_setting(store, store::kGensyncLast); stored && *stored) {
    status.last = read_sync_run(**stored);
  }
  KELM_TRY(status.received, index::sync_item_counts(store));
  return status;
}

}  // namespace kelm::devices
