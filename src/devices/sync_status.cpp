/*
 * Keeps the result of the last gensync run as one JSON text in a setting and reads it back for
 * display. A single static field table drives both writing and reading of the record, so the two
 * use the same keys. gensync_status pairs that stored record with the received counts, which it
 * asks the store for on each call.
 */
#include "devices/sync_status.h"

#include "core/json_writer.h"
#include "store/settings.h"
#include "store/store.h"
#include "index/sync_rows.h"

namespace kelm::devices {

const JsonFields<SyncRun>& json_fields(const SyncRun*) {
  // Built on the first call and then shared. The unnamed pointer is never read; its type alone
  // picks the overload.
  static const auto fields = JsonFields<SyncRun>("SyncRun")
                                 .field("at", &SyncRun::at)
                                 .field("deviceName", &SyncRun::device_name)
                                 .field("pushed", &SyncRun::pushed)
                                 .field("stale", &SyncRun::stale)
                                 .field("pulled", &SyncRun::pulled)
                                 .field("refused", &SyncRun::refused)
                                 .field("more", &SyncRun::more)
                                 .field("trouble", &SyncRun::trouble);
  return fields;
}

nlohmann::ordered_json write_sync_run(const SyncRun& run) { return write_json(run); }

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

const JsonOut<SyncStatus>& json_out(const SyncStatus*) {
  static const auto shape = JsonOut<SyncStatus>("SyncStatus")
                                .field("last", &SyncStatus::last)
                                .field("received", &SyncStatus::received);
  return shape;
}

Result<SyncStatus> gensync_status(const store::Index& index) {
  KELM_TRY(store::Store& store, index.get());
  SyncStatus status;
  // A failed load, an absent setting and an unreadable text all leave last empty, so only opening
  // the store or counting the items can fail the call.
  if (auto stored = store::load_setting(store, store::kGensyncLast); stored && *stored) {
    status.last = read_sync_run(**stored);
  }
  KELM_TRY(status.received, index::sync_item_counts(store));
  return status;
}

}  // namespace kelm::devices
