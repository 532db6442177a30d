#pragma once
// The importer of the WhatsApp desktop store: with the founder's consent (the "whatsapp"
// integration switch) it copies the store and its write-ahead files into a snapshot folder of its
// own, reads the copy read-only, and writes the messages newer than the newest one already stored
// as wa_messages rows. It never writes the WhatsApp store and never contacts anything. Blocking:
// file copies and SQLite reads. One import runs at a time in this process, and the snapshot is
// removed on every way out of a run that made it.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "core/json_writer.h"
#include "core/result.h"
#include "store/store.h"

namespace kelm::ingest {

// The result of one import, as whatsapp_sync answers it.
struct WhatsAppStatus {
  bool permitted = false;    // the switch is on
  bool available = false;    // the store file exists
  std::uint64_t scanned = 0;   // messages that went to the batch write
  std::uint64_t ingested = 0;  // of those, rows that were new
};
const JsonOut<WhatsAppStatus>& json_out(const WhatsAppStatus*);

// HOME + "Library/Group Containers/group.net.whatsapp.WhatsApp.shared"; none when HOME is not set.
std::optional<std::filesystem::path> whatsapp_container_dir();
// Whether the container folder's "ChatStorage.sqlite" is a file.
bool whatsapp_store_exists();

// Imports from the store in `container` through the snapshot folder "wa-snapshot" under `base`.
// Failures are the operating system's, SQLite's or the store's text; "a WhatsApp import is already
// running" while another import of this process holds the snapshot.
Result<WhatsAppStatus> import_whatsapp(store::Store& store, const std::filesystem::path& container,
                                       const std::filesystem::path& base);

}  // namespace kelm::ingest
