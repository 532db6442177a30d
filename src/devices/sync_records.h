#pragma once
// What travels between the founder's computers through the account service: pushed items (kinds
// "summary", "obligation" and "brief") with their data, the batches they go in, and the push and
// pull answers. Mail itself never travels; a pushed item holds generated text and ledger facts.
// Push bodies are built as plain JSON trees, whose objects keep their members in key order.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/json_reader.h"
#include "index/records.h"
#include "index/sync_rows.h"
#include "ledger/obligation_record.h"

namespace kelm::devices {

// The most items, and bytes of item JSON, one push request carries.
inline constexpr std::size_t kBatchItems = 100;
inline constexpr std::size_t kBatchBytes = 900'000;

struct PushItem {
  std::string kind;
  std::string id;
  std::optional<std::string> for_date;
  std::string generated_at;
  std::string updated_at;
  bool deleted = false;
  nlohmann::json data;  // null only when the data could not be formed
};
nlohmann::json write_push_item(const PushItem& item);

// The text itself when it is 1-128 bytes of ASCII letters, digits, "-", ".", ":" and "_", else
// "h." and the SHA-256 of its bytes in lower-case hex.
std::string sync_id(std::string_view text);

// None when the summary is only white space.
std::optional<PushItem> summary_item(const index::ChainSummaryRow& row);
// None when the obligation has no standing. Evidence ids go only when `send_evidence`.
std::optional<PushItem> obligation_item(const ledger::Obligation& obligation, bool send_evidence);

// A pushed item with the cursor id its batch moves the push cursor to; the id is never sent.
using PushEntry = std::pair<std::string, PushItem>;
std::vector<PushEntry> summary_push_items(const std::vector<index::ChainSummaryRow>& rows);

// In order, at most 100 items and 900,000 bytes of item JSON per batch, each item measured once
// on its own; an item larger than that alone is left out without a word.
std::vector<std::vector<PushEntry>> batch_push_items(std::vector<PushEntry> entries);

struct PushResult {
  std::string kind;
  std::string id;
  std::string status;  // "accepted" and "stale" are told apart; any other is neither
  std::optional<std::int64_t> seq;
};
const JsonRecord<PushResult>& json_shape(const PushResult*);
struct PushAnswer {
  std::vector<PushResult> results;
};
const JsonRecord<PushAnswer>& json_shape(const PushAnswer*);

struct PulledEnvelope {
  std::string kind;
  std::string id;
  std::optional<std::string> for_date;
  std::string generated_at;
  std::string updated_at;
  bool deleted = false;
  nlohmann::json data;  // null when absent
  std::int64_t seq = 0;
  std::optional<std::string> device_id;
  std::optional<std::string> device_name;
};
const JsonRecord<PulledEnvelope>& json_shape(const PulledEnvelope*);
struct PullAnswer {
  std::vector<PulledEnvelope> items;
  std::int64_t next_since = 0;
  bool has_more = false;
};
const JsonRecord<PullAnswer>& json_shape(const PullAnswer*);

Result<PushAnswer> read_push_answer(std::string_view body);
Result<PullAnswer> read_pull_answer(std::string_view body);

// The row of sync_items an envelope fills: data as compact JSON, none when absent, null or deleted.
index::PulledEnvelope pulled_row(const PulledEnvelope& envelope);

}  // namespace kelm::devices
