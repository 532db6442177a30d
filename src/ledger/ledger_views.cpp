#include "ledger/ledger_views.h"

#include <chrono>
#include <limits>
#include <unordered_map>

#include <nlohmann/json.hpp>

#include "core/text.h"
#include "core/time.h"
#include "ledger/ledger_queries.h"
#include "store/queries.h"
#include "store/store.h"

namespace kelm::ledger {

namespace {

using OJson = nlohmann::ordered_json;

// The columns obligation_from_row reads, for a whole account, in ledger order. The evidence
// message is read from its narrow index: its row holds the body before the columns read here.
constexpr std::string_view kAccountObligations = R"sql(
  SELECT o.id, o.chain_id, c.title, o.action_text, o.evidence_quote, o.evidence_message_id, o.owed_by,
         o.ball_in_court, o.due_raw, o.confidence, o.first_seen_at, o.last_seen_at, o.promoted_task_id,
         o.promoted_at, o.due_at, COALESCE(o.addressed, 'unknown'), m.subject,
         COALESCE(o.due_at_source, 'none'),
         CASE WHEN o.promoted_task_id IS NULL THEN NULL ELSE COALESCE(f.filed_by, 'person') END
  FROM obligations o
  LEFT JOIN chains c ON c.id = o.chain_id
  LEFT JOIN messages m INDEXED BY messages_evidence ON m.id = o.evidence_message_id
  LEFT JOIN task_filings f ON f.task_id = o.promoted_task_id
  WHERE o.account = ?1
  ORDER BY o.due_at IS NULL, o.due_at, COALESCE(c.last_message_at, o.first_seen_at) DESC, o.id
)sql";

// What the views and the counts test of each obligation, in the same ledger order; the page's
// records are read by id once they are known.
constexpr std::string_view kAccountOrder = R"sql(
  SELECT o.id, o.ball_in_court, o.promoted_task_id IS NOT NULL
  FROM obligations o
  LEFT JOIN chains c ON c.id = o.chain_id
  WHERE o.account = ?1
  ORDER BY o.due_at IS NULL, o.due_at, COALESCE(c.last_message_at, o.first_seen_at) DESC, o.id
)sql";

constexpr std::string_view kCountInputs = R"sql(
  SELECT o.id, o.ball_in_court, o.promoted_task_id IS NOT NULL, f.filed_by
  FROM obligations o
  LEFT JOIN task_filings f ON f.task_id = o.promoted_task_id
  WHERE o.account = ?1
)sql";

// An obligation with only what in_view and count_obligations test: its id, ball, whether it is on
// a task and who filed that, and its standing.
Obligation tested_fields(const store::Statement& statement, const Standings& standings) {
  Obligation o;
  o.id = statement.text(0);
  o.ball_in_court = statement.text(1);
  if (statement.int64(2) != 0) o.promoted_task_id.emplace();
  if (statement.column_count() > 3) o.promoted_by = statement.optional_text(3);
  o.standing = standing_in(standings, o.id);
  return o;
}

constexpr std::string_view kKindInputs = R"sql(
  SELECT o.id, o.ball_in_court, o.owed_by, COALESCE(m.from_email, ''), COALESCE(m.subject, ''),
         o.evidence_quote, m.noise_class, m.direction, o.promoted_task_id,
         CASE WHEN o.promoted_task_id IS NULL THEN NULL ELSE COALESCE(f.filed_by, 'person') END
  FROM obligations o
  LEFT JOIN messages m INDEXED BY messages_evidence ON m.id = o.evidence_message_id
  LEFT JOIN task_filings f ON f.task_id = o.promoted_task_id
  WHERE o.account = ?1
)sql";

// The first condition is the one of the index that holds the sent mail's recipients, so that the
// index alone answers: the sent mail's rows are not read.
constexpr std::string_view kSentRecipients = R"sql(
  SELECT to_emails, cc_emails FROM messages
  WHERE direction IN ('out', 'outbound', 'draft') AND direction IN ('out', 'outbound')
    AND received_at >= ?1
)sql";

void add_recipients(std::set<std::string>& into, std::string_view list) {
  while (!list.empty()) {
    auto end = list.find('\n');
    std::string address = recipient_address(list.substr(0, end));
    if (!address.empty()) into.insert(std::move(address));
    if (end == std::string_view::npos) break;
    list.remove_prefix(end + 1);
  }
}

std::string_view trim_view(std::string_view text) {
  const auto first = text.find_first_not_of(" \t\r\n");
  if (first == std::string_view::npos) return {};
  const auto last = text.find_last_not_of(" \t\r\n");
  return text.substr(first, last - first + 1);
}

}  // namespace

std::string_view to_string(LedgerView view) {
  switch (view) {
    case LedgerView::kMine:
      return "mine";
    case LedgerView::kTheirs:
      return "theirs";
    case LedgerView::kAll:
      return "all";
    case LedgerView::kDecided:
      return "decided";
  }
  return "all";
}

std::optional<LedgerView> parse_ledger_view(std::string_view text) {
  for (auto view : {LedgerView::kMine, LedgerView::kTheirs, LedgerView::kAll, LedgerView::kDecided}) {
    if (to_string(view) == text) return view;
  }
  return std::nullopt;
}

bool is_settled(const Obligation& obligation) {
  return obligation.standing && obligation.standing->verdict != ObligationVerdict::kOpen;
}

bool is_live(const Obligation& obligation) {
  return !obligation.promoted_task_id && !is_settled(obligation);
}

Result<std::vector<Obligation>> obligations_for_account(store::Store& store,
                                                        std::string_view account,
                                                        bool include_settled,
                                                        std::uint64_t limit) {
  const std::string now = now_rfc3339();
  std::vector<Obligation> rows;
  KELM_TRY(auto lock, store::lock_store(store));
  KELM_TRY(auto standings, account_standings(lock, account));
  KELM_TRY(auto statement, lock->prepare(kAccountObligations));
  KELM_TRY_VOID(statement.bind_all(account));
  while (rows.size() < limit) {
    KELM_TRY(bool row, statement.step());
    if (!row) break;
    KELM_TRY(auto obligation, obligation_from_row(store::Row(statement), now));
    obligation.standing = standing_in(standings, obligation.id);
    if (!include_settled && is_settled(obligation)) continue;
    rows.push_back(std::move(obligation));
  }
  return rows;
}

Result<std::vector<Obligation>> obligations_page(store::Store& store, std::string_view account,
                                                 LedgerView view,
                                                 const std::set<std::string>& hidden,
                                                 std::uint64_t offset, std::uint64_t limit) {
  const std::string now = now_rfc3339();
  std::vector<Obligation> page;
  KELM_TRY(auto lock, store::lock_store(store));
  KELM_TRY(auto standings, account_standings(lock, account));
  std::vector<Obligation> passing;
  {
    KELM_TRY(auto statement, lock->prepare(kAccountOrder));
    KELM_TRY_VOID(statement.bind_all(account));
    std::uint64_t passed = 0;
    while (passing.size() < limit) {
      KELM_TRY(bool row, statement.step());
      if (!row) break;
      auto tested = tested_fields(statement, standings);
      if (!in_view(tested, view, hidden)) continue;
      if (passed++ < offset) continue;
      passing.push_back(std::move(tested));
    }
  }
  for (auto& tested : passing) {
    KELM_TRY(auto found, obligation_by_id(lock, tested.id, [&](const store::Row& row) {
               return obligation_from_row(row, now);
             }));
    // Read in the same hold as the order: the row cannot have gone meanwhile.
    if (!found) continue;
    found->standing = std::move(tested.standing);
    page.push_back(std::move(*found));
  }
  return page;
}

bool in_view(const Obligation& obligation, LedgerView view, const std::set<std::string>& hidden) {
  if (view == LedgerView::kDecided) return !is_live(obligation);
  if (!is_live(obligation) || hidden.contains(obligation.id)) return false;
  switch (view) {
    case LedgerView::kMine:
      return obligation.ball_in_court == "me";
    case LedgerView::kTheirs:
      return obligation.ball_in_court == "them";
    case LedgerView::kAll:
    case LedgerView::kDecided:
      return true;
  }
  return true;
}

std::vector<Obligation> view_page(std::vector<Obligation> rows, LedgerView view,
                                  const std::set<std::string>& hidden, std::uint64_t offset,
                                  std::uint64_t limit) {
  std::vector<Obligation> page;
  std::uint64_t passed = 0;
  for (auto& row : rows) {
    if (page.size() >= limit) break;
    if (!in_view(row, view, hidden)) continue;
    if (passed++ < offset) continue;
    page.push_back(std::move(row));
  }
  return page;
}

namespace {

void count_one(LedgerCounts& counts, const Obligation& row, const std::set<std::string>& hidden) {
  ++counts.total;
  const bool on_task = row.promoted_task_id.has_value();
  if (on_task && (row.promoted_by == "kelm" || row.promoted_by == "kelm_link")) {
    ++counts.kelm_added;
  }
  if (is_settled(row)) {
    ++counts.settled;
    return;
  }
  ++counts.open;
  if (row.ball_in_court == "me") ++counts.mine;
  if (on_task) {
    ++counts.on_task_list;
    return;
  }
  if (hidden.contains(row.id)) {
    ++counts.hidden;
    return;
  }
  ++counts.suggested;
  if (row.ball_in_court == "me") {
    ++counts.suggested_mine;
  } else if (row.ball_in_court == "them") {
    ++counts.suggested_theirs;
  } else {
    ++counts.suggested_shared;
  }
}

}  // namespace

LedgerCounts count_obligations(const std::vector<Obligation>& rows,
                               const std::set<std::string>& hidden) {
  LedgerCounts counts;
  for (const auto& row : rows) count_one(counts, row, hidden);
  counts.decided = counts.on_task_list + counts.settled;
  return counts;
}

Result<LedgerCounts> obligation_counts(store::Store& store, std::string_view account,
                                       const std::set<std::string>& hidden) {
  LedgerCounts counts;
  KELM_TRY(auto lock, store::lock_store(store));
  KELM_TRY(auto standings, account_standings(lock, account));
  KELM_TRY(auto statement, lock->prepare(kCountInputs));
  KELM_TRY_VOID(statement.bind_all(account));
  while (true) {
    KELM_TRY(bool row, statement.step());
    if (!row) break;
    count_one(counts, tested_fields(statement, standings), hidden);
  }
  counts.decided = counts.on_task_list + counts.settled;
  return counts;
}

namespace {

Result<std::vector<KindInputsRow>> read_kind_inputs(store::Store& store, std::string_view account,
                                               bool with_standing) {
  KELM_TRY(auto known, recent_recipients(store, now_rfc3339()));
  std::vector<KindInputsRow> rows;
  KELM_TRY(auto lock, store::lock_store(store));
  Standings standings;
  if (with_standing) {
    KELM_TRY(standings, account_standings(lock, account));
  }
  KELM_TRY(auto statement, lock->prepare(kKindInputs));
  KELM_TRY_VOID(statement.bind_all(account));
  while (true) {
    KELM_TRY(bool row, statement.step());
    if (!row) break;
    KindInputsRow r;
    r.id = statement.text(0);
    r.ball_in_court = statement.text(1);
    r.owed_by = statement.text(2);
    r.sender = statement.text(3);
    r.subject = statement.text(4);
    r.quote = statement.text(5);
    r.noise_class = statement.optional_text(6);
    r.direction = statement.optional_text(7);
    r.on_task = !statement.is_null(8);
    r.filed_by = statement.optional_text(9);
    r.known = known.contains(ascii_lower(trim_view(r.sender)));
    if (with_standing) r.open = is_open(standing_in(standings, r.id));
    rows.push_back(std::move(r));
  }
  return rows;
}

}  // namespace

Result<std::vector<KindInputsRow>> obligation_kind_inputs(store::Store& store,
                                                          std::string_view account) {
  return read_kind_inputs(store, account, true);
}

Result<std::vector<KindInputsRow>> obligation_kind_rows(store::Store& store,
                                                        std::string_view account) {
  return read_kind_inputs(store, account, false);
}

std::string recipient_address(std::string_view line) {
  auto open = line.find('<');
  if (open != std::string_view::npos) {
    auto close = line.find('>', open + 1);
    if (close != std::string_view::npos) line = line.substr(open + 1, close - open - 1);
  }
  return to_lower(trim_view(line));
}

Result<std::set<std::string>> recent_recipients(store::Store& store, std::string_view now) {
  KELM_TRY(auto at, parse_rfc3339(now));
  const std::string since = format_rfc3339(at - std::chrono::hours(24 * 365));
  std::set<std::string> addresses;
  KELM_TRY(auto lock, store::lock_store(store));
  KELM_TRY(auto statement, lock->prepare_cached(kSentRecipients));
  KELM_TRY_VOID(statement.bind_all(since));
  while (true) {
    KELM_TRY(bool row, statement.step());
    if (!row) break;
    add_recipients(addresses, statement.text(0));
    add_recipients(addresses, statement.text(1));
  }
  return addresses;
}

OJson to_json(const Standing& standing) {
  OJson out = OJson::object();
  out["verdict"] = to_string(standing.verdict);
  out["source"] = to_string(standing.source);
  out["at"] = standing.at;
  out["settledByPerson"] = standing.settled_by_person;
  out["housekeeping"] = standing.housekeeping;
  return out;
}

OJson to_json(const Decision& decision) {
  OJson out = OJson::object();
  out["verdict"] = to_string(decision.verdict);
  out["source"] = to_string(decision.source);
  out["at"] = decision.at;
  out["note"] = decision.note ? OJson(*decision.note) : OJson(nullptr);
  out["housekeeping"] = decision.housekeeping;
  return out;
}

namespace {

OJson optional_text(const std::optional<std::string>& text) {
  return text ? OJson(*text) : OJson(nullptr);
}

}  // namespace

OJson to_json(const Obligation& o) {
  OJson out = OJson::object();
  out["id"] = o.id;
  out["chainId"] = o.chain_id;
  out["chainTitle"] = optional_text(o.chain_title);
  out["evidenceSubject"] = optional_text(o.evidence_subject);
  out["actionText"] = o.action_text;
  out["evidenceQuote"] = o.evidence_quote;
  out["evidenceMessageId"] = o.evidence_message_id;
  out["owedBy"] = o.owed_by;
  out["ballInCourt"] = o.ball_in_court;
  out["dueRaw"] = optional_text(o.due_raw);
  out["dueAt"] = optional_text(o.due_at);
  out["dueTrust"] = to_string(o.due_trust);
  out["dueAtSource"] = to_string(o.due_at_source);
  out["addressed"] = o.addressed;
  out["confidence"] = o.confidence ? OJson(*o.confidence) : OJson(nullptr);
  out["firstSeenAt"] = o.first_seen_at;
  out["lastSeenAt"] = o.last_seen_at;
  out["promotedTaskId"] = optional_text(o.promoted_task_id);
  out["promotedAt"] = optional_text(o.promoted_at);
  out["promotedBy"] = optional_text(o.promoted_by);
  out["standing"] = o.standing ? to_json(*o.standing) : OJson(nullptr);
  return out;
}

OJson to_json(const LedgerCounts& c) {
  OJson out = OJson::object();
  out["total"] = c.total;
  out["open"] = c.open;
  out["settled"] = c.settled;
  out["mine"] = c.mine;
  out["suggested"] = c.suggested;
  out["suggestedMine"] = c.suggested_mine;
  out["suggestedTheirs"] = c.suggested_theirs;
  out["suggestedShared"] = c.suggested_shared;
  out["onTaskList"] = c.on_task_list;
  out["decided"] = c.decided;
  out["kelmAdded"] = c.kelm_added;
  out["hidden"] = c.hidden;
  return out;
}

}  // namespace kelm::ledger
