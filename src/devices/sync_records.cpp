/*
 * Turns chain summaries and ledger obligations into the JSON items pushed to the account service,
 * packs them into batches, and reads the service's answers. On the way out, a row becomes a
 * PushItem with its texts cut to byte limits, and batch_push_items measures it in the form
 * write_push_item gives it. On the way in, the json_shape tables tell the JSON reader which keys
 * to expect and in what order, and pulled_row turns an envelope into a row for the store. The
 * shape tables, each built on first use, are the only state kept between calls.
 */
#include "devices/sync_records.h"

#include <algorithm>
#include <cmath>

#include "core/crypto.h"
#include "core/text.h"

namespace kelm::devices {

namespace {

// These limits count bytes, not characters. A cut ends on a whole character, so a text can come
// out a little shorter: 3,000 bytes of three-byte characters become 2,046, not 2,048.
constexpr std::size_t kSummaryBytes = 2048;
constexpr std::size_t kModelBytes = 100;
constexpr std::size_t kActionBytes = 500;
constexpr std::size_t kDueRawBytes = 200;
constexpr std::size_t kWordBytes = 40;  // addressed, verdict, source
constexpr std::size_t kEvidenceIdBytes = 256;

// Plain ASCII ranges, because std::isalnum depends on the locale and is undefined for a negative
// char, which a byte of a non-ASCII character can be.
bool id_byte(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '.' || c == ':' || c == '_';
}

// An absent text becomes null, so the key is still written.
nlohmann::json optional_text(const std::optional<std::string>& text) {
  return text ? nlohmann::json(*text) : nlohmann::json(nullptr);
}

nlohmann::json standing_data(const ledger::Standing& standing) {
  return {{"verdict", cut_bytes(ledger::to_string(standing.verdict), kWordBytes)},
          {"source", cut_bytes(ledger::to_string(standing.source), kWordBytes)},
          {"at", standing.at},
          {"settled_by_person", standing.settled_by_person},
          {"housekeeping", standing.housekeeping}};
}

nlohmann::json obligation_data(const ledger::Obligation& obligation, const ledger::Standing& standing,
                               bool send_evidence) {
  nlohmann::json confidence = nullptr;
  // NaN would pass through std::clamp unchanged and infinity would turn into 0 or 1 as if it were
  // a real value, so both go as null.
  if (obligation.confidence && std::isfinite(*obligation.confidence)) {
    confidence = std::clamp(*obligation.confidence, 0.0, 1.0);
  }
  nlohmann::json evidence = nullptr;
  const std::size_t evidence_bytes = obligation.evidence_message_id.size();
  // An id that is too long goes as null and is not cut, since a shortened id would no longer match
  // its message.
  if (send_evidence && evidence_bytes >= 1 && evidence_bytes <= kEvidenceIdBytes) {
    evidence = obligation.evidence_message_id;
  }
  std::optional<std::string> due_raw;
  if (obligation.due_raw) due_raw = cut_bytes(*obligation.due_raw, kDueRawBytes);
  // owed_by is a fixed empty text, not taken from the obligation. The verdict is written twice,
  // here and inside "standing".
  return {{"action_text", cut_bytes(obligation.action_text, kActionBytes)},
          {"owed_by", ""},
          {"verdict", cut_bytes(ledger::to_string(standing.verdict), kWordBytes)},
          {"due_raw", optional_text(due_raw)},
          {"due_at", optional_text(obligation.due_at)},
          {"addressed", cut_bytes(ledger::to_string(obligation.addressed), kWordBytes)},
          {"confidence", confidence},
          {"evidence_message_id", evidence},
          {"standing", standing_data(standing)}};
}

}  // namespace

nlohmann::json write_push_item(const PushItem& item) {
  // batch_push_items measures the dump of this tree, so a member added here also counts towards
  // the size of a batch.
  return {{"kind", item.kind},
          {"id", item.id},
          {"for_date", optional_text(item.for_date)},
          {"generated_at", item.generated_at},
          {"updated_at", item.updated_at},
          {"deleted", item.deleted},
          {"data", item.data}};
}

std::string sync_id(std::string_view text) {
  // std::all_of is true for an empty range, so without the first check an empty text would be
  // returned as an empty id.
  if (!text.empty() && text.size() <= 128 && std::all_of(text.begin(), text.end(), id_byte)) {
    return std::string(text);
  }
  return "h." + sha256_hex(text);
}

std::optional<PushItem> summary_item(const index::ChainSummaryRow& row) {
  if (trim(row.summary).empty()) return std::nullopt;
  PushItem item;
  item.kind = "summary";
  item.id = sync_id(row.id);
  item.generated_at = row.summary_updated_at;
  item.updated_at = row.summary_updated_at;
  // The summary goes with its outer white space, as trimming served only the check above. A
  // negative message count goes as 0.
  item.data = {{"summary", cut_bytes(row.summary, kSummaryBytes)},
               {"through_at", row.summary_through_at},
               {"message_count", std::max<std::int64_t>(row.message_count, 0)},
               {"model", cut_bytes(row.summary_model, kModelBytes)}};
  return item;
}

std::optional<PushItem> obligation_item(const ledger::Obligation& obligation, bool send_evidence) {
  if (!obligation.standing) return std::nullopt;
  const ledger::Standing& standing = *obligation.standing;
  PushItem item;
  item.kind = "obligation";
  item.id = sync_id(obligation.id);
  item.generated_at = obligation.first_seen_at;
  // Compares the instants as text, which gives the order in time only while both have the same
  // fixed-width UTC form. Taking the later one means that a new decision and a new sighting each
  // lift the obligation past the push cursor.
  item.updated_at = std::max(standing.at, obligation.last_seen_at);
  item.data = obligation_data(obligation, standing, send_evidence);
  return item;
}

std::vector<PushEntry> summary_push_items(const std::vector<index::ChainSummaryRow>& rows) {
  std::vector<PushEntry> out;
  out.reserve(rows.size());
  for (const auto& row : rows) {
    // The plain row id travels beside the item because the item's own id may be a hash, from which
    // the cursor could not be rebuilt. A blank summary leaves no entry, so the result can be
    // shorter than the rows.
    if (auto item = summary_item(row)) out.emplace_back(row.id, std::move(*item));
  }
  return out;
}

std::vector<std::vector<PushEntry>> batch_push_items(std::vector<PushEntry> entries) {
  std::vector<std::vector<PushEntry>> batches;
  std::vector<PushEntry> open;
  std::size_t open_bytes = 0;
  for (auto& entry : entries) {
    std::size_t bytes = 0;
    try {
      bytes = write_push_item(entry.second).dump().size();
    } catch (const std::exception&) {
      continue;  // a text that is not UTF-8 cannot be written: the item is left out
    }
    // Dropped before the open batch is looked at, so an oversized item does not close it early.
    if (bytes > kBatchBytes) continue;
    // The batch is closed before the entry that would break a limit is added. With three items of
    // 400,000 bytes, two make 800,000, the third would make 1,200,000, and the batches hold 2 and
    // 1. A sum of exactly 900,000 still fits.
    if (!open.empty() && (open.size() >= kBatchItems || open_bytes + bytes > kBatchBytes)) {
      batches.push_back(std::move(open));
      // A moved-from vector is valid but its content is unspecified, so it is cleared before it is
      // filled again.
      open.clear();
      open_bytes = 0;
    }
    open.push_back(std::move(entry));
    open_bytes += bytes;
  }
  if (!open.empty()) batches.push_back(std::move(open));
  return batches;
}

// The pointer is never read; its type picks the overload. The order of the fields matters, because
// an answer may also come as an array read by position, such as ["obligation","b","stale",7].
const JsonRecord<PushResult>& json_shape(const PushResult*) {
  static const auto shape = JsonRecord<PushResult>("struct PushResult")
                                .field("kind", &PushResult::kind)
                                .field("id", &PushResult::id)
                                .field("status", &PushResult::status)
                                .field("seq", &PushResult::seq);
  return shape;
}

const JsonRecord<PushAnswer>& json_shape(const PushAnswer*) {
  static const auto shape =
      JsonRecord<PushAnswer>("struct PushAnswer").field("results", &PushAnswer::results);
  return shape;
}

// A key marked as defaulted may be missing, leaving deleted false and data null, but an explicit
// null for deleted is refused. A missing seq refuses the whole answer.
const JsonRecord<PulledEnvelope>& json_shape(const PulledEnvelope*) {
  static const auto shape = JsonRecord<PulledEnvelope>("struct PulledEnvelope")
                                .field("kind", &PulledEnvelope::kind)
                                .field("id", &PulledEnvelope::id)
                                .field("for_date", &PulledEnvelope::for_date)
                                .field("generated_at", &PulledEnvelope::generated_at)
                                .field("updated_at", &PulledEnvelope::updated_at)
                                .field("deleted", &PulledEnvelope::deleted, {.defaulted = true})
                                .field("data", &PulledEnvelope::data, {.defaulted = true})
                                .field("seq", &PulledEnvelope::seq)
                                .field("device_id", &PulledEnvelope::device_id)
                                .field("device_name", &PulledEnvelope::device_name);
  return shape;
}

// has_more stands last so that an answer in array form can leave it off the end, as in [[], 3].
const JsonRecord<PullAnswer>& json_shape(const PullAnswer*) {
  static const auto shape = JsonRecord<PullAnswer>("struct PullAnswer")
                                .field("items", &PullAnswer::items)
                                .field("next_since", &PullAnswer::next_since)
                                .field("has_more", &PullAnswer::has_more, {.defaulted = true});
  return shape;
}

Result<PushAnswer> read_push_answer(std::string_view body) { return read_json_text<PushAnswer>(body); }

Result<PullAnswer> read_pull_answer(std::string_view body) { return read_json_text<PullAnswer>(body); }

index::PulledEnvelope pulled_row(const PulledEnvelope& envelope) {
  index::PulledEnvelope row;
  row.kind = envelope.kind;
  row.id = envelope.id;
  row.for_date = envelope.for_date;
  // The null check keeps the four letters "null" from being stored as data, which is what dump()
  // would return.
  if (!envelope.deleted && !envelope.data.is_null()) row.data = envelope.data.dump();
  row.generated_at = envelope.generated_at;
  row.updated_at = envelope.updated_at;
  row.deleted = envelope.deleted;
  row.seq = envelope.seq;
  row.device_id = envelope.device_id;
  row.device_name = envelope.device_name;
  return row;
}

}  // namespace kelm::devices
