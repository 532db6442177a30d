/*
 * Gathers, for each obligation of an account, the fields a hiding test looks at, including whether
 * the sender is someone the founder wrote to within the last year. The recipients of sent mail are
 * read first, in their own hold of the lock; the lock is then taken again for the obligations,
 * with a standing walk stepping beside them in id order when standings are wanted. Rows reach the
 * visitor as views of the statement's current row, so a visitor must copy what it keeps. The
 * collecting reader does so into an arena that travels with its rows.
 */
#include "ledger/hidden_rows.h"

#include <chrono>
#include <optional>

#include "core/text.h"
#include "ledger/ledger_rows.h"

namespace kelm::ledger {

namespace {

// The first condition is the one of the index that holds the sent mail's recipients, so that the
// index alone answers: the sent mail's rows are not read.
constexpr std::string_view kSentRecipients = R"sql(
  SELECT to_emails, cc_emails FROM messages
  WHERE direction IN ('out', 'outbound', 'draft') AND direction IN ('out', 'outbound')
    AND received_at >= ?1
)sql";

// Takes one recipient per line and skips lines that come out empty: the list "a\n\nB" adds "a" and
// "b".
void add_recipients(std::set<std::string>& into, std::string_view list) {
  while (!list.empty()) {
    auto end = list.find('\n');
    std::string address = recipient_address(list.substr(0, end));
    if (!address.empty()) into.insert(std::move(address));
    // With no newline left, substr took the whole remainder, so the last line is already handled.
    // Without this break end + 1 would wrap to 0, nothing would be removed and the loop would not
    // end.
    if (end == std::string_view::npos) break;
    list.remove_prefix(end + 1);
  }
}

}  // namespace

namespace hidden_rows {

KindInputsRow kind_row_at(const store::Statement& statement, const std::set<std::string>& known,
                          std::string& lowered) {
  KindInputsRow r;
  r.id = statement.text_view(kKindId);
  r.ball_in_court = stored_ball_in_court(statement.text_view(kKindBall));
  r.owed_by = statement.text_view(kKindOwedBy);
  r.sender = statement.text_view(kKindSender);
  r.subject = statement.text_view(kKindSubject);
  r.quote = statement.text_view(kKindQuote);
  r.noise_class = mailtext::stored_noise_class(ledger_rows::optional_view(statement, kKindNoise));
  r.direction = stored_direction(ledger_rows::optional_view(statement, kKindDirection));
  r.on_task = !statement.is_null(kKindTask);
  if (r.on_task) {
    r.filed_by = statement.is_null(kKindFiledBy) ? std::string_view("person")
                                                 : statement.text_view(kKindFiledBy);
  }
  // The set's entries were trimmed and lower-cased by recipient_address, so the sender must be too
  // before the lookup. The caller's buffer is reused from row to row, which spares a fresh string
  // for each.
  lowered.assign(trim_ascii(r.sender));
  for (char& c : lowered) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  r.known = !known.empty() && known.contains(lowered);
  return r;
}

}  // namespace hidden_rows

namespace {

// Hands each of the account's rows to `visit`, its texts viewing the statement's row: they last
// only for the call.
template <class Visit>
Result<void> visit_rows(store::Store& store, std::string_view account, bool with_standing,
                        Visit&& visit) {
  // The process's clock: the ledger's writers run under triage, verify and the answers, which hand
  // no clock down this far.
  KELM_TRY(auto known, recent_recipients(store, now_rfc3339()));
  // Taken only after recent_recipients has returned, because that call takes the store lock for
  // itself.
  KELM_TRY(auto lock, store::lock_store(store));
  std::optional<StandingWalk> walk;
  if (with_standing) {
    KELM_TRY(walk, StandingWalk::begin(lock, StandingWalk::Reads::kVerdict));
  }
  KELM_TRY(auto statement, lock->prepare_cached(hidden_rows::kKindInputs));
  KELM_TRY_VOID(statement.bind_all(account));
  std::string lowered;
  while (true) {
    KELM_TRY(bool row, statement.step());
    if (!row) break;
    const bool text_id = ledger_rows::text_at(statement, hidden_rows::kKindId);
    KindInputsRow r = hidden_rows::kind_row_at(statement, known, lowered);
    if (walk) {
      // The walk goes forward in the same id order as this statement, so it is asked once for each
      // row, before the visitor sees it. Without a walk r.open keeps its default and says nothing
      // about the standing.
      KELM_TRY(auto verdict, walk->next_verdict(r.id, text_id));
      r.open = !ledger_rows::settled(verdict);
    }
    visit(r);
  }
  // The statement comes from the cache and outlives this call, so it is reset while the lock is
  // still held.
  KELM_TRY_VOID(statement.reset());
  return ok();
}

Result<KindInputs> read_kind_inputs(store::Store& store, std::string_view account,
                                    bool with_standing) {
  KindInputs inputs;
  TextArena& texts = inputs.texts;
  KELM_TRY_VOID(visit_rows(store, account, with_standing, [&](const KindInputsRow& row) {
    // The copy still views the statement's row, so each text is swapped for the arena's before the
    // next step. A view added to KindInputsRow needs its own line here, or it would dangle.
    KindInputsRow& r = inputs.rows.emplace_back(row);
    r.id = texts.keep(row.id);
    r.owed_by = texts.keep(row.owed_by);
    r.sender = texts.keep(row.sender);
    r.subject = texts.keep(row.subject);
    r.quote = texts.keep(row.quote);
    r.filed_by = texts.keep(row.filed_by);
  }));
  return inputs;
}

}  // namespace

Result<KindInputs> obligation_kind_inputs(store::Store& store, std::string_view account) {
  return read_kind_inputs(store, account, true);
}

Result<void> visit_kind_rows(store::Store& store, std::string_view account,
                             const std::function<void(const KindInputsRow&)>& visit) {
  return visit_rows(store, account, false, visit);
}

// Prefers what stands between angle brackets: "N <Ab>" gives "ab". Without a closing bracket the
// line is kept whole, so "N <Ab" gives "n <ab".
std::string recipient_address(std::string_view line) {
  auto open = line.find('<');
  if (open != std::string_view::npos) {
    auto close = line.find('>', open + 1);
    if (close != std::string_view::npos) line = line.substr(open + 1, close - open - 1);
  }
  return to_lower(trim_ascii(line));
}

Result<std::set<std::string>> recent_recipients(store::Store& store, std::string_view now) {
  KELM_TRY(auto at, parse_rfc3339(now));
  // A fixed 365 days rather than a calendar year: from 1 March 2024 it reaches back to 2 March
  // 2023, because of the leap day. The result is formatted again since the query compares it with
  // the stored received_at.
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

}  // namespace kelm::ledger
