/*
 * Works out the eras of one account from stored rows, linked conversations and the founder's
 * rulings, and records new rulings. The status is computed on each load: load_eras reads the rows,
 * replays the rulings oldest first, and only then sets the status, because a ruling can add or
 * remove an end. list_eras filters and sorts that result, and rule_era uses it to find the era
 * before it appends a decision. On a separate path, era_candidates offers summarised chains that
 * no era is linked to, and marks some as considered so that they stay away until their summary
 * moves on.
 */
#include "brief/eras.h"

#include <algorithm>
#include <chrono>
#include <map>

#include <fmt/format.h>

#include "core/text.h"
#include "index/flags.h"
#include "store/queries.h"

namespace kelm::brief {

std::string_view to_string(EraStatus status) {
  switch (status) {
    case EraStatus::kCurrent:
      return "current";
    case EraStatus::kHistorical:
      return "historical";
    case EraStatus::kUnknown:
      return "unknown";
  }
  // Reached only by a value outside the enumerators. With no default case, a compiler can warn
  // when a new enumerator is left out of the switch.
  return "unknown";
}

std::string_view to_string(EraTruth truth) {
  switch (truth) {
    case EraTruth::kInferred:
      return "inferred";
    case EraTruth::kConfirmed:
      return "confirmed";
    case EraTruth::kRejected:
      return "rejected";
  }
  return "inferred";
}

std::string_view to_string(EraKind kind) {
  switch (kind) {
    case EraKind::kProject:
      return "project";
    case EraKind::kPerson:
      return "person";
    case EraKind::kTheme:
      return "theme";
  }
  return "theme";
}

// The match is exact, so "Project" or "theme " gives none and the caller decides what to do about
// it.
std::optional<EraKind> parse_era_kind(std::string_view text) {
  if (text == "project") return EraKind::kProject;
  if (text == "person") return EraKind::kPerson;
  if (text == "theme") return EraKind::kTheme;
  return std::nullopt;
}

// A stored kind that can't be read becomes a theme, so one odd row doesn't make the whole load
// fail.
EraKind stored_era_kind(std::string_view text) {
  return parse_era_kind(text).value_or(EraKind::kTheme);
}

std::string date_part(std::string_view text) {
  // Cuts after ten bytes, so "2026-01-05T08:00:00Z" gives "2026-01-05". A byte of the form
  // 10xxxxxx at index 10 continues a UTF-8 character that the cut would split, so such text is
  // returned whole. The length test comes first and keeps that index in range.
  if (text.size() <= 10 || (static_cast<unsigned char>(text[10]) & 0xC0u) == 0x80u) return std::string(text);
  return std::string(text.substr(0, 10));
}

namespace {

// One row per era, with the span and count of the linked conversations that still exist in the
// era's own namespace.
constexpr std::string_view kLoadEras = R"sql(
  SELECT e.id, e.kind, e.subject, e.title, e.summary, e.follows_id,
         min(c.first_message_at), max(c.last_message_at), count(c.id)
  FROM eras e
  LEFT JOIN era_evidence v ON v.era_id = e.id
  LEFT JOIN chains c ON c.id = v.chain_id AND c.account = e.account
  WHERE e.account = ?1
  GROUP BY e.id
)sql";

// Ordering by rowid after the time keeps rulings with the same timestamp in a fixed order, which
// matters because fold_rulings lets the last one win.
constexpr std::string_view kLoadEraDecisions = R"sql(
  SELECT d.era_id, d.verdict, d.source, d.note
  FROM era_decisions d JOIN eras e ON e.id = d.era_id
  WHERE e.account = ?1
  ORDER BY d.at, d.rowid
)sql";

// What the note holds depends on the verdict: the new title for "renamed", the end date for
// "ended".
struct Decision {
  std::string verdict;
  std::string source;
  std::optional<std::string> note;
};

// The stored text when, trimmed, it reads as an instant.
std::optional<std::string> instant_text(const std::optional<std::string>& text) {
  // The text is checked trimmed but returned as stored, so later code has to trim it again before
  // parsing.
  if (!text || !parse_rfc3339(trim(*text))) return std::nullopt;
  return text;
}

// The founder's rulings, oldest first: the newest of each aspect (truth, title, end) wins.
void fold_rulings(Era& era, const std::string& stored_title, const std::vector<Decision>& decisions) {
  for (const Decision& decision : decisions) {
    // Decisions from any other source have no effect here, and neither has a verdict that isn't
    // listed below.
    if (decision.source != "person") continue;
    if (decision.verdict == "confirmed") {
      era.truth = EraTruth::kConfirmed;
    } else if (decision.verdict == "rejected") {
      era.truth = EraTruth::kRejected;
    } else if (decision.verdict == "renamed") {
      // A rename with a blank note goes back to the title from the era row. That title is passed
      // in separately because an earlier rename in the same replay may already have replaced
      // era.title.
      era.title = decision.note && !trim(*decision.note).empty() ? *decision.note : stored_title;
    } else if (decision.verdict == "ended") {
      era.ended_at = decision.note;
    } else if (decision.verdict == "reopened") {
      era.ended_at.reset();
    }
  }
}

constexpr std::int64_t kCurrentForDays = 30;

void set_status(Era& era, TimePoint now) {
  // A marked end settles the status before any message date is looked at, so new mail doesn't make
  // an ended era current; only a "reopened" ruling takes the end away.
  if (era.ended_at) {
    era.status = EraStatus::kHistorical;
    era.why = "you marked it ended on " + date_part(*era.ended_at);
    return;
  }
  if (!era.latest_at) {
    era.status = EraStatus::kUnknown;
    era.why = "none of its conversations carries a usable date";
    return;
  }
  const auto latest = parse_rfc3339(trim(*era.latest_at));
  // A latest message dated after `now` would give a negative age; it is raised to 0 and the era
  // reads as current, "today".
  const auto age = std::max<std::int64_t>(
      0, std::chrono::duration_cast<std::chrono::seconds>(now - (latest ? *latest : now)).count());
  // The limit itself still counts as current: 30 days are 2,592,000 seconds, and only one second
  // more makes the era historical.
  if (age > kCurrentForDays * 86'400) {
    era.status = EraStatus::kHistorical;
    era.why = fmt::format("nothing since {}, more than {} days ago", date_part(*era.latest_at), kCurrentForDays);
    return;
  }
  // Days are full spans of 24 hours, not calendar dates: 47 hours are 169,200 seconds, which
  // divide to 1 and read "yesterday".
  const std::int64_t days = age / 86'400;
  era.status = EraStatus::kCurrent;
  era.why = "its latest message was " +
            (days == 0 ? std::string("today") : days == 1 ? std::string("yesterday") : fmt::format("{} days ago", days));
}

// The indexes follow the column order of kLoadEras, so both must change together. Truth, end and
// status are not read here; fold_rulings and set_status fill them in afterwards.
Result<Era> era_from_row(const store::Row& row) {
  Era era;
  KELM_TRY(era.id, row.text(0));
  KELM_TRY(auto kind, row.text(1));
  era.kind = stored_era_kind(kind);
  KELM_TRY(era.subject, row.text(2));
  KELM_TRY(era.title, row.text(3));
  KELM_TRY(era.summary, row.optional_text(4));
  KELM_TRY(era.follows_id, row.optional_text(5));
  KELM_TRY(auto first, row.optional_text(6));
  KELM_TRY(auto last, row.optional_text(7));
  KELM_TRY(const std::int64_t count, row.integer(8));
  era.started_at = instant_text(first);
  era.latest_at = instant_text(last);
  // The count is held at 0 or above before the cast, since a negative number would wrap to a huge
  // unsigned one.
  era.conversations = static_cast<std::uint64_t>(std::max<std::int64_t>(count, 0));
  return era;
}

// An era's id and one of its decisions.
Result<std::pair<std::string, Decision>> decision_from_row(const store::Row& row) {
  std::pair<std::string, Decision> out;
  KELM_TRY(out.first, row.text(0));
  KELM_TRY(out.second.verdict, row.text(1));
  KELM_TRY(out.second.source, row.text(2));
  KELM_TRY(out.second.note, row.optional_text(3));
  return out;
}

}  // namespace

Result<std::vector<Era>> load_eras(store::Store& store, std::string_view account, TimePoint now) {
  std::vector<Era> eras;
  {
    // The lock and the statement last only for this block, so the second query takes a lock of its
    // own. A decision whose era was not in this first read matches nothing below and is ignored.
    KELM_TRY(auto lock, store::lock_store(store));
    KELM_TRY(auto statement, lock->prepare(kLoadEras));
    KELM_TRY_VOID(statement.bind(1, account));
    KELM_TRY(eras, store::collect_rows(statement, era_from_row));
  }
  std::vector<std::string> stored_titles;
  stored_titles.reserve(eras.size());
  // Copied before any ruling is applied: fold_rulings writes era.title while it still needs the
  // original, and handing it the same string for both would lose it.
  for (const Era& era : eras) stored_titles.push_back(era.title);
  std::map<std::string, std::vector<Decision>, std::less<>> decisions;
  {
    KELM_TRY(auto lock, store::lock_store(store));
    KELM_TRY(auto statement, lock->prepare(kLoadEraDecisions));
    KELM_TRY_VOID(statement.bind(1, account));
    KELM_TRY(auto rows, store::collect_rows(statement, decision_from_row));
    // Appending in row order keeps each era's decisions oldest first, as the query sorted them.
    for (auto& [era_id, decision] : rows) decisions[era_id].push_back(std::move(decision));
  }
  for (std::size_t i = 0; i < eras.size(); ++i) {
    if (auto found = decisions.find(eras[i].id); found != decisions.end()) {
      fold_rulings(eras[i], stored_titles[i], found->second);
    }
    // Has to come after the rulings, as they decide ended_at. It also runs for eras that have no
    // decisions.
    set_status(eras[i], now);
  }
  return eras;
}

Result<std::vector<Era>> list_eras(store::Store& store, std::string_view account, TimePoint now) {
  KELM_TRY(auto eras, load_eras(store, account, now));
  // Rejected eras are dropped here and not in load_eras, so rule_era can still find one and
  // confirm it again.
  std::erase_if(eras, [](const Era& era) { return era.truth == EraTruth::kRejected; });
  // Instants compared as instants, not as text: the stored offsets may differ.
  std::vector<std::optional<TimePoint>> latest;
  // Parsed once per era instead of in each comparison. The entries line up with `eras` by index,
  // which is why the sort below moves indexes and leaves both vectors in place.
  latest.reserve(eras.size());
  for (const Era& era : eras) {
    auto at = era.latest_at ? parse_rfc3339(trim(*era.latest_at)) : Result<TimePoint>(fail(""));
    latest.push_back(at ? std::optional<TimePoint>(*at) : std::nullopt);
  }
  std::vector<std::size_t> order(eras.size());
  for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
  // Status comes first, in the order of the enumerators' values, then the newer latest message,
  // then dated before undated. Two undated eras of one status compare as equal, and the stable
  // sort keeps them in load order.
  std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
    if (eras[a].status != eras[b].status) return eras[a].status < eras[b].status;
    if (latest[a] && latest[b]) return *latest[a] > *latest[b];
    return latest[a].has_value() && !latest[b].has_value();
  });
  std::vector<Era> sorted;
  sorted.reserve(eras.size());
  // Each index occurs once in `order`, so no era is moved from twice.
  for (const std::size_t i : order) sorted.push_back(std::move(eras[i]));
  return sorted;
}

namespace {

// Both joins test the account, so an era id from another mailbox gives an empty list and not an
// error. The chain id settles ties between equal dates.
constexpr std::string_view kEraConversations = R"sql(
  SELECT c.id, c.title, c.first_message_at, c.last_message_at, c.message_count
  FROM era_evidence v
  JOIN eras e ON e.id = v.era_id AND e.account = ?1
  JOIN chains c ON c.id = v.chain_id AND c.account = ?1
  WHERE v.era_id = ?2
  ORDER BY c.last_message_at DESC, c.id
)sql";

Result<EraConversation> conversation_from_row(const store::Row& row) {
  EraConversation out;
  KELM_TRY(out.chain_id, row.text(0));
  KELM_TRY(out.title, row.optional_text(1));
  KELM_TRY(out.first_message_at, row.optional_text(2));
  KELM_TRY(out.last_message_at, row.optional_text(3));
  KELM_TRY(out.message_count, row.integer(4));
  return out;
}

// A considered mark holds a chain back only while its summary watermark stays where it was.
constexpr std::string_view kEraCandidates = R"sql(
  SELECT c.id, c.title, c.first_message_at, c.last_message_at, c.summary, c.summary_through_at
  FROM chains c
  LEFT JOIN era_considered k ON k.chain_id = c.id
  WHERE c.account = ?1
    AND c.summary IS NOT NULL AND trim(c.summary) <> ''
    AND NOT EXISTS (SELECT 1 FROM era_evidence v WHERE v.chain_id = c.id)
    AND (k.chain_id IS NULL OR coalesce(k.through, '') <> coalesce(c.summary_through_at, ''))
  ORDER BY c.last_message_at DESC, c.id
  LIMIT ?2
)sql";

Result<EraCandidate> candidate_from_row(const store::Row& row) {
  EraCandidate out;
  KELM_TRY(out.chain_id, row.text(0));
  KELM_TRY(auto title, row.optional_text(1));
  out.title = title ? std::move(*title) : "(no subject)";
  KELM_TRY(out.first_message_at, row.optional_text(2));
  KELM_TRY(out.last_message_at, row.optional_text(3));
  // Read as required text, which holds because the query leaves out chains whose summary is NULL
  // or blank.
  KELM_TRY(out.summary, row.text(4));
  KELM_TRY(out.through, row.optional_text(5));
  return out;
}

// There is one mark per chain, and a repeat replaces its watermark. If the old one stayed, it
// would differ from the chain's and the chain would be offered again on the next call.
constexpr std::string_view kMarkConsidered = R"sql(
  INSERT INTO era_considered (chain_id, through, at) VALUES (?1, ?2, ?3)
  ON CONFLICT(chain_id) DO UPDATE SET through = excluded.through, at = excluded.at
)sql";

// "YYYY-MM-DD" exactly: four, two and two digits.
bool reads_as_day(std::string_view text) {
  // Checks the shape only: "2026-13-40" passes, and whether such a day exists is left to the parse
  // in end_note.
  if (text.size() != 10 || text[4] != '-' || text[7] != '-') return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (i == 4 || i == 7) continue;
    if (text[i] < '0' || text[i] > '9') return false;
  }
  return true;
}

constexpr std::size_t kTitleChars = 120;

// The stored note of an "end" ruling, or the refusal.
Result<std::string> end_note(const Era& era, const std::optional<std::string>& note, TimePoint now) {
  const std::string given = note ? trim(*note) : std::string();
  // With no date given, the era ends at its latest message, in the text form it was stored in, or
  // at `now` if it has no usable date.
  if (given.empty()) return era.latest_at ? *era.latest_at : seconds_rfc3339(now);
  if (auto instant = parse_rfc3339(given)) return seconds_rfc3339(*instant);
  // A bare day means the end of that day: "2026-02-01" is stored as "2026-02-01T23:59:59Z", so
  // messages sent on it still fall within the era.
  if (reads_as_day(given)) {
    if (auto end = parse_rfc3339(given + "T23:59:59Z")) return seconds_rfc3339(*end);
  }
  return fail("an end date reads YYYY-MM-DD");
}

// Rulings are only added, and a later one outweighs an earlier one on replay. The source must stay
// 'person', as fold_rulings skips everything else.
constexpr std::string_view kAppendRuling = R"sql(
  INSERT INTO era_decisions (era_id, verdict, source, note, at) VALUES (?1, ?2, 'person', ?3, ?4)
)sql";

}  // namespace

std::string seconds_rfc3339(TimePoint t) {
  // Floored and not rounded, so 08:00:00.999 stays at 08:00:00.
  std::string text = format_rfc3339(std::chrono::floor<std::chrono::seconds>(t));
  // "….000Z": the fraction is always three digits.
  if (text.size() > 5) text.erase(text.size() - 5, 4);
  return text;
}

Result<std::vector<EraConversation>> era_conversations(store::Store& store, std::string_view account,
                                                       std::string_view era_id) {
  // Declared before the statement, so it is destroyed after it and the statement is finished while
  // the lock is still held.
  KELM_TRY(auto lock, store::lock_store(store));
  KELM_TRY(auto statement, lock->prepare_cached(kEraConversations));
  KELM_TRY_VOID(statement.bind_all(account, era_id));
  return store::collect_rows(statement, conversation_from_row);
}

Result<std::vector<EraCandidate>> era_candidates(store::Store& store, std::string_view account,
                                                 std::size_t limit, const Clock& clock) {
  std::vector<EraCandidate> rows;
  {
    KELM_TRY(auto lock, store::lock_store(store));
    KELM_TRY(auto statement, lock->prepare_cached(kEraCandidates));
    // Asks for twice the limit because some rows may be dropped below. With a limit of 5, ten rows
    // are read, and up to five can go without leaving the result short.
    KELM_TRY_VOID(statement.bind_all(account, static_cast<std::int64_t>(limit * 2)));
    KELM_TRY(rows, store::collect_rows(statement, candidate_from_row));
  }
  if (rows.empty()) return rows;
  std::vector<std::string> ids;
  ids.reserve(rows.size());
  for (const auto& row : rows) ids.push_back(row.chain_id);
  // Called after the block above has given up its lock, since the check is handed the store
  // itself.
  KELM_TRY(const auto checked, index::chain_simulation_check(store, ids));
  // True when the chain's two counts are equal and above zero: (3, 3) is dropped, while (2, 3),
  // (0, 0) and a chain missing from the result are kept.
  const auto rehearsal_only = [&checked](const EraCandidate& c) {
    const auto found = checked.find(c.chain_id);
    return found != checked.end() && found->second.second > 0 &&
           found->second.first == found->second.second;
  };
  // The clock is read and the lock taken only if there is something to mark. The marks use up no
  // place in the next query, so a later call reaches chains further down even when this one comes
  // back short.
  if (std::any_of(rows.begin(), rows.end(), rehearsal_only)) {
    const std::string at = clock.now_rfc3339();
    KELM_TRY(auto lock, store::lock_store(store));
    for (const auto& row : rows) {
      if (!rehearsal_only(row)) continue;
      KELM_TRY(auto statement, lock->prepare_cached(kMarkConsidered));
      // The mark stores the watermark as read above, so if the summary has moved on meanwhile, the
      // chain still comes back.
      KELM_TRY_VOID(statement.bind_all(row.chain_id, row.through, at));
      KELM_TRY_VOID(statement.run());
    }
  }
  // Must follow the marking loop, which needs the rows that are removed here.
  std::erase_if(rows, rehearsal_only);
  if (rows.size() > limit) rows.resize(limit);
  return rows;
}

Result<void> rule_era(store::Store& store, std::string_view account, std::string_view era_id,
                      std::string_view action, const std::optional<std::string>& note, TimePoint now) {
  // Loads with rulings applied and rejected eras included. An era of another account isn't in the
  // list, so it gets the same answer as an id that doesn't exist.
  KELM_TRY(const auto eras, load_eras(store, account, now));
  const auto era = std::find_if(eras.begin(), eras.end(), [&](const Era& e) { return e.id == era_id; });
  if (era == eras.end()) return fail("no such era in this mailbox");
  std::string_view verdict;
  // Stays empty for confirm, reject and reopen, which carry no note.
  std::optional<std::string> stored;
  if (action == "confirm") {
    verdict = "confirmed";
  } else if (action == "reject") {
    verdict = "rejected";
  } else if (action == "reopen") {
    verdict = "reopened";
  } else if (action == "rename") {
    const std::string title = note ? trim(*note) : std::string();
    if (title.empty()) return fail("a new name is needed");
    verdict = "renamed";
    // Trimmed before it is cut, so white space around the name doesn't use up any of the 120
    // characters.
    stored = cut_chars(title, kTitleChars);
  } else if (action == "end") {
    verdict = "ended";
    KELM_TRY(stored, end_note(*era, note, now));
  } else {
    return fail("not a ruling: " + std::string(action));
  }
  // Taken only once the action and its note have been accepted, so a refused ruling writes
  // nothing.
  KELM_TRY(auto lock, store::lock_store(store));
  KELM_TRY(auto statement, lock->prepare_cached(kAppendRuling));
  // Stamped with the same `now` the era was loaded with; replay sorts by this text, then by rowid.
  KELM_TRY_VOID(statement.bind_all(era_id, verdict, stored, format_rfc3339(now)));
  return statement.run();
}

}  // namespace kelm::brief
