#pragma once
// The founder memory and the gaps as the store holds them. Every operation takes the account (the
// chief of staff's, found by the caller), except the gap marks, which address a gap by its id.
// Each takes the store lock once and keeps it for its whole length; the two writers that make
// several statements (state_memory, open_gap) run them in one transaction. Failures answer the
// lock's or SQLite's error text unchanged, or the sentence of normalise_path.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json_writer.h"
#include "core/result.h"
#include "core/time.h"
#include "memory/memory.h"
#include "store/store.h"

namespace kelm::memory {

// --- Memory entries ---------------------------------------------------------------------------

// The entry's decisions in (at, append) order; rows whose state or source is not one of the known
// names are dropped, a row that cannot be read fails the whole log.
Result<std::vector<MemoryDecision>> memory_decision_log(store::StoreLock& lock,
                                                        std::string_view entry_id);

// The live entry at exactly this path (not normalised here) whose standing is stated, with its
// details; none otherwise.
Result<std::optional<MemoryEntry>> memory_entry_at(store::Store& store, std::string_view account,
                                                   std::string_view path);
// The same inside the caller's hold of the lock.
Result<std::optional<MemoryEntry>> memory_entry_at(store::StoreLock& lock,
                                                   std::string_view account,
                                                   std::string_view path);

// The account's visible entries, of one namespace when a name is given, newest updated_at first,
// each with an empty `details`.
Result<std::vector<MemoryEntry>> list_memory_entries(
    store::Store& store, std::string_view account,
    const std::optional<std::string>& memory_namespace = std::nullopt);

// A person states the path: the entry is made, or restated (summary replaced, a forgotten entry
// revived under its old id), and a stated decision by a person is appended. Answers the entry id.
Result<std::string> state_memory(store::Store& store, std::string_view account,
                                 MemoryNamespace memory_namespace, std::string_view raw_path,
                                 std::string_view summary, const std::optional<std::string>& detail,
                                 const std::optional<std::string>& quote,
                                 const Clock& clock = process_clock());

// Soft delete of the account's live entry with this id; no match changes nothing and succeeds.
Result<void> forget_memory_entry(store::Store& store, std::string_view account, std::string_view id,
                                 const Clock& clock = process_clock());

// --- Gaps -------------------------------------------------------------------------------------

// An open gap as the page receives it.
struct Gap {
  std::string id;
  std::optional<std::string> subject;
  std::string question;
  std::optional<std::string> attempts;  // stored JSON text, passed through unparsed
  std::string created_at;
  std::string updated_at;
};
const JsonOut<Gap>& json_out(const Gap*);

// The id of the gap with this identity: a new open gap, or the one already stored (open or
// closed), which is never reopened. A gap without a subject is unique too. The lookup, the insert
// and the read-back run in one transaction.
Result<std::string> open_gap(store::Store& store, std::string_view account,
                             const std::optional<std::string>& subject, std::string_view question);
// The same statements inside the caller's hold of the lock and the caller's transaction, for a
// writer of many gaps at once.
Result<std::string> open_gap(store::StoreLock& lock, std::string_view account,
                             const std::optional<std::string>& subject, std::string_view question);

// True only for an open gap of this account: another account's gap, a closed one and an unknown
// id are all false.
Result<bool> gap_is_open(store::Store& store, std::string_view account, std::string_view id);
Result<bool> gap_is_open(store::StoreLock& lock, std::string_view account, std::string_view id);

// The first instant of each mark stays; an unknown id or a repeated mark changes nothing.
Result<void> mark_gap_answered(store::Store& store, std::string_view id,
                               const Clock& clock = process_clock());
Result<void> mark_gap_dismissed(store::Store& store, std::string_view id,
                                const Clock& clock = process_clock());

Result<std::int64_t> count_open_gaps(store::Store& store, std::string_view account);
// Newest created_at first.
Result<std::vector<Gap>> list_open_gaps(store::Store& store, std::string_view account);

}  // namespace kelm::memory
