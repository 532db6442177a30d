#pragma once
// The founder's memory and the open questions about them as the store holds them: an entry's
// decisions and the stated details they carry, and the single-row reads of memory entries and
// gaps. Each read runs inside the calling operation's hold of the store lock (the guard it passes)
// and answers its read error text unchanged unless its comment names a sentence of its own.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"
#include "store/store.h"

namespace kelm::memory {

// A memory entry's decision, as far as its view needs it.
enum class MemoryState : std::uint8_t { kObserved, kStated, kRejected };
enum class DecisionSource : std::uint8_t { kPerson, kKelm };
std::string_view to_string(MemoryState state);
std::string_view to_string(DecisionSource source);

struct MemoryDecision {
  MemoryState state = MemoryState::kObserved;
  DecisionSource source = DecisionSource::kKelm;
  std::optional<std::string> detail;
  std::optional<std::string> quote;
  std::string at;
};

struct StatedDetail {
  std::string detail;
  std::string source;  // "person" or "kelm"
  std::string at;
  std::optional<std::string> quote;
};

// The stated decisions that carry a detail, in stored order.
std::vector<StatedDetail> stated_details(const std::vector<MemoryDecision>& decisions);

// --- Memory entries and gaps ------------------------------------------------------------------

struct MemoryEntryHead {
  std::string id;
  std::string memory_namespace;  // 'you', 'people', 'areas' or 'preferences'
  std::string summary;
  std::string updated_at;
};
// The live (not forgotten) entry at the path; none when there is none.
Result<std::optional<MemoryEntryHead>> memory_entry_at(store::StoreLock& lock,
                                                       std::string_view account,
                                                       std::string_view path);
// The read-back after the entry's upsert in the same hold (forgotten entries too).
Result<std::string> state_memory_id(store::StoreLock& lock, std::string_view account,
                                    std::string_view path);

// The stored gap with this identity (subject compared with IS, so an absent subject matches a gap
// without one), the oldest first; none when there is none. Checked before inserting a gap, in the
// same hold, because the unique index treats NULL subjects as distinct.
Result<std::optional<std::string>> find_gap(store::StoreLock& lock, std::string_view account,
                                            const std::optional<std::string>& subject,
                                            std::string_view question);
// The read-back after the gap's insert in the same hold: the new gap or the identical one kept.
Result<std::string> open_gap_id(store::StoreLock& lock, std::string_view account,
                                const std::optional<std::string>& subject,
                                std::string_view question);
// No for an answered, a dismissed and an unknown gap alike.
Result<bool> gap_is_open(store::StoreLock& lock, std::string_view id);
Result<std::int64_t> count_open_gaps(store::StoreLock& lock, std::string_view account);

}  // namespace kelm::memory
