#pragma once
// The store side of the rows that are not mail-shaped: WhatsApp messages, generated documents,
// items generated on the founder's other computers, and the chain summaries due to be pushed to
// them. Each takes the store lock itself; batches are one transaction.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"
#include "index/records.h"
#include "store/store.h"

namespace kelm::index {

// A WhatsApp chat with one person or with a group, told apart by its jid's server.
enum class WaSessionKind : std::uint8_t { kDm, kGroup };
std::string_view to_string(WaSessionKind kind);  // "dm", "group": the stored words

// One WhatsApp message as the importer builds it.
struct WaMessage {
  std::string id;  // the stanza id, unique within its chat
  std::string session_jid;
  WaSessionKind session_kind = WaSessionKind::kDm;
  std::optional<std::string> session_name;
  std::string chain_id;  // "wa:" + session_jid
  std::optional<std::string> sender_jid;
  std::optional<std::string> sender_name;
  bool is_from_me = false;
  std::string sent_at;
  std::int64_t msg_type = 0;
  std::optional<std::string> text;
};
struct WaCounts {
  std::uint64_t inserted = 0;
  std::uint64_t updated = 0;
};
Result<WaCounts> upsert_wa_messages(store::Store& store, const std::vector<WaMessage>& batch);
// The same batch handed over one message at a time, so that a large one is never held whole:
// `next` fills the message it is given and answers false after the last one. Its error, like the
// write's, ends the batch and leaves nothing of it; the store lock is held until the end.
Result<WaCounts> upsert_wa_messages(store::Store& store,
                                    const std::function<Result<bool>(WaMessage&)>& next);

struct GeneratedDoc {
  std::string kind;
  std::string id;
  std::optional<std::string> for_date;
  std::string data;
  std::string generated_at;  // kept from the first write
  std::string updated_at;
};
Result<void> save_generated_doc(store::Store& store, const GeneratedDoc& doc);
Result<std::optional<GeneratedDoc>> load_generated_doc(store::Store& store, std::string_view kind,
                                                       std::string_view id);

// Complete summaries after the cursor (summary_updated_at, id), oldest first.
Result<std::vector<ChainSummaryRow>> summaries_to_push(store::Store& store,
                                                       std::string_view cursor_at,
                                                       std::string_view cursor_id,
                                                       std::int64_t limit);

// One item pulled from the sync service.
struct PulledEnvelope {
  std::string kind;
  std::string id;
  std::optional<std::string> for_date;
  std::optional<std::string> data;  // JSON text
  std::string generated_at;
  std::string updated_at;
  bool deleted = false;
  std::int64_t seq = 0;
  std::optional<std::string> device_id;
  std::optional<std::string> device_name;
};
// True when the row was inserted or replaced by a strictly newer version.
Result<bool> upsert_sync_item(store::Store& store, const PulledEnvelope& item);
// Live items per kind, in kind order.
Result<std::vector<ReceivedCount>> sync_item_counts(store::Store& store);

}  // namespace kelm::index
