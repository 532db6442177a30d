#pragma once
// The importer of the WhatsApp desktop store: with the founder's consent (the "whatsapp"
// integration switch) it copies the store and its write-ahead files into a snapshot folder of its
// own, reads the copy read-only, and writes the messages newer than the newest one already stored
// as wa_messages rows. It never writes the WhatsApp store and never contacts anything. Blocking:
// file copies and SQLite reads. One import runs at a time in this process, and the snapshot is
// removed on every way out of a run that made it.

#include <chrono>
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

// The store is another program's file, and anyone who can write it chooses what it holds: its
// reading is bounded. Its three files must be files, not links, of at most `max_store_bytes` in
// all, judged before anything is copied. Only ordinary tables are read (a view or a virtual table
// in place of one is refused). The whole import, its copy included, ends at `deadline` with a
// sentence, keeping what was written before. At most `max_rows` messages are taken per import (the
// next one goes on from there); a row with a value longer than `max_value_bytes`, or one that does
// not read, is skipped alone. Messages are written `batch_rows` at a time (never splitting messages
// of one instant, so the watermark skips none), and the program's store is locked only while a
// batch is written.
struct WhatsAppLimits {
  std::chrono::milliseconds deadline{std::chrono::minutes(2)};
  std::uint64_t max_store_bytes = std::uint64_t{2} << 30;
  std::uint64_t max_rows = 1'000'000;
  int max_value_bytes = 256 << 10;  // a message's text: at most 65,536 characters of UTF-8
  std::size_t batch_rows = 200;
};

// Imports from the store in `container` through the snapshot folder "wa-snapshot" under `base`.
// Failures are sentences that say what is wrong with the store (a link, too large, not a database,
// damaged), the operating system's text, or "a WhatsApp import is already running" while another
// import of this process holds the snapshot.
Result<WhatsAppStatus> import_whatsapp(store::Store& store, const std::filesystem::path& container,
                                       const std::filesystem::path& base, const WhatsAppLimits& limits = {});

}  // namespace kelm::ingest
