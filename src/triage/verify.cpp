/*
 * Takes open obligations in ledger order and, for those that may be ruled on automatically, puts
 * the claim and the mail that followed its evidence to the local model. The reply passes two
 * filters before the ledger is touched: parse_settled_answer wants a yes with a quote found in the
 * plain user message, and quote_in_messages drops a quote that only repeats the claim. What
 * remains goes to ledger::close_verified. Without a mailbox, a model or the list of obligations
 * the run stops with an outcome; trouble with one obligation only moves the loop on to the next.
 */
#include "triage/verify.h"

#include <fmt/format.h>

#include "core/fence.h"
#include "core/text.h"
#include "index/accounts.h"
#include "index/chains.h"
#include "index/records.h"
#include "ledger/obligations.h"
#include "ledger/rulings.h"
#include "model/reading_model.h"
#include "model/router.h"
#include "store/queries.h"
#include "store/store.h"

namespace kelm::triage {

namespace {

namespace asio = boost::asio;

// Bounds the list open_obligations collects; run_verify_pass then keeps the first kPerRun of it.
constexpr std::size_t kReadPerAccount = 24;
constexpr std::size_t kPerRun = 6;
constexpr std::int64_t kLaterMessages = 6;
// Counted in characters after outer quotes and spaces are cut: a scrap such as "thanks" could
// occur in almost any mail and would prove nothing.
constexpr std::size_t kFewestQuoteChars = 12;

// The field order follows the columns of kLedgerOrder, because rows are filled in by position.
struct OpenObligation {
  std::string id;
  std::string chain_id;
  std::string action_text;
  std::string evidence_quote;
  std::string evidence_message_id;
};

// The obligations of the accounts read under the account, in the ledger's order: those with a due instant first, earliest due
// first; then by the chain's last message (the first sighting without one), newest first; then id.
constexpr std::string_view kLedgerOrder = R"sql(
  SELECT o.id, o.chain_id, o.action_text, o.evidence_quote, o.evidence_message_id
  FROM obligations o LEFT JOIN chains c ON c.id = o.chain_id
  WHERE o.account IN )sql" KELM_ACCOUNTS_READ_UNDER("?1") R"sql(
  ORDER BY (o.due_at IS NULL), o.due_at, COALESCE(c.last_message_at, o.first_seen_at) DESC, o.id
)sql";

// The open ones (no decision, or an open standing), at most `limit`.
Result<std::vector<OpenObligation>> open_obligations(store::Store& store, std::string_view account,
                                                     std::size_t limit) {
  std::vector<OpenObligation> all;
  {
    // The lock and the statement live only in this block, so both are gone before standing_of goes
    // back to the same store below.
    KELM_TRY(auto lock, store::lock_store(store));
    KELM_TRY(auto statement, lock->prepare(kLedgerOrder));
    KELM_TRY_VOID(statement.bind(1, account));
    while (true) {
      KELM_TRY(bool row, statement.step());
      if (!row) break;
      all.push_back({statement.text(0), statement.text(1), statement.text(2), statement.text(3),
                     statement.text(4)});
    }
  }
  std::vector<OpenObligation> open;
  // The query knows nothing of standings, so they are looked up here row by row, in ledger order,
  // and the lookups end once `limit` open ones are found. One failed lookup fails the whole list.
  for (auto& o : all) {
    if (open.size() >= limit) break;
    KELM_TRY(auto standing, ledger::standing_of(store, o.id));
    if (ledger::is_open(standing)) open.push_back(std::move(o));
  }
  return open;
}

// Exactly one space must follow the colon: "settled: yes" counts, "settled:yes" reads as not
// settled.
bool settled_yes(std::string_view lowered) { return lowered.find("settled: yes") != std::string_view::npos; }

// Trims on both sides of the quote marks, so a quote padded inside its marks loses that padding
// too. Text made of nothing but quote marks comes out empty.
std::string strip_quotes(std::string text) {
  text = trim(text);
  std::size_t begin = 0;
  std::size_t end = text.size();
  while (begin < end && text[begin] == '"') ++begin;
  while (end > begin && text[end - 1] == '"') --end;
  return trim(std::string_view(text).substr(begin, end - begin));
}

}  // namespace

const std::string_view kVerifyPrompt =
    "You are checking whether one thing a person owes has already been settled by a later message in the same conversation.\r\n"
    "\r\n"
    "You are shown THE CLAIM, the sentence it was taken from, and the newest messages in that conversation.\r\n"
    "\r\n"
    "Answer in exactly two lines:\r\n"
    "\r\n"
    "SETTLED: yes | no\r\n"
    "QUOTE: <the exact sentence from the conversation that settles it, or nothing>\r\n"
    "\r\n"
    "Say yes ONLY when a message shows the thing was done, cancelled, or is no longer wanted. Someone promising to do it later is not settled. Someone discussing it is not settled. Someone thanking the person for something else is not settled.\r\n"
    "\r\n"
    "The quote must be copied character for character from the messages shown above. If you cannot copy such a sentence, answer no.\r\n"
    "\r\n"
    "No is the ordinary answer and it is never wrong to give it. Only a sentence in front of you can make it yes.\r\n";

// Called twice with the same data: the fenced text is the prompt, the plain one is what the
// model's quote is searched in, without the fence's own marks.
std::string verify_user_message(std::string_view claim, std::string_view source,
                                const std::vector<index::IndexedMessage>& later, bool fenced) {
  std::string out = "THE CLAIM:\n" + std::string(claim);
  out += "\n\nIT WAS TAKEN FROM:\n" + std::string(source);
  out += "\n\nTHE CONVERSATION SINCE:\n";
  for (const auto& m : later) {
    out += "\n--- " + defuse_marks(m.from_email) + " \u2014 " + m.received_at + "\n";
    // A body that is present wins even when it is empty; the snippet stands in only for an absent
    // body.
    const std::string text = m.body ? *m.body : m.snippet ? *m.snippet : "(no text)";
    out += fenced ? fence_untrusted(OutsideKind::Mail, {}, text) : text;
    out += "\n";
  }
  return out;
}

// Without the yes the result is kNotSettled, whatever is quoted. A yes whose quote is absent, too
// short or not found in `plain` is kNoQuote, which run_verify_pass treats just like a no.
SettledAnswer parse_settled_answer(std::string_view answer, std::string_view plain) {
  const std::string lowered = to_lower(answer);
  if (!settled_yes(lowered)) return {};
  // ASCII lower-casing keeps byte positions, so the place found maps back onto the answer.
  const std::string ascii = ascii_lower(answer);
  const auto at = ascii.find("quote:");
  if (at == std::string::npos) return {SettledAnswer::Kind::kNoQuote, ""};
  // Six is the length of "quote:". Only the rest of that line is the quote, so remarks on later
  // lines are not taken into it.
  std::string_view rest = answer.substr(at + 6);
  rest = rest.substr(0, rest.find('\n'));
  if (rest.ends_with('\r')) rest.remove_suffix(1);
  const std::string quote = strip_quotes(std::string(rest));
  if (char_count(quote) < kFewestQuoteChars) return {SettledAnswer::Kind::kNoQuote, ""};
  // Both sides are compared with spacing and case evened out, but the quote is returned in the
  // model's own spelling.
  if (normalize_spaces_lower(plain).find(normalize_spaces_lower(quote)) == std::string::npos) {
    return {SettledAnswer::Kind::kNoQuote, ""};
  }
  return {SettledAnswer::Kind::kQuote, quote};
}

// True means the quote is to be dropped. The plain message also holds the claim and its source, so
// a quote copied from those passes parse_settled_answer and has to be caught here.
bool quote_in_messages(std::string_view quote, std::string_view claim, std::string_view source) {
  const std::string q = normalize_spaces_lower(quote);
  const std::string c = normalize_spaces_lower(claim);
  const std::string s = normalize_spaces_lower(source);
  return q == c || q == s || s.find(q) != std::string::npos;
}

asio::awaitable<store::PassOutcome> run_verify_pass(store::Store& store, ModelAccess access) {
  auto account = index::mail_account(store);
  if (!account) co_return store::failed_outcome("could not resolve the mailbox: ", account.error());
  if (!*account) co_return store::PassOutcome{"no mail indexed yet", false, false};
  const std::optional<std::string> any_model;
  auto model = co_await model::ensure_reading_model(access.base_url, any_model);
  if (!model) co_return store::failed_outcome(model.error());
  auto open = open_obligations(store, **account, kReadPerAccount);
  if (!open) co_return store::failed_outcome("could not re-check what you owe: ", open.error());
  // Cut before the rulings are looked at, so an obligation skipped below is not replaced by the
  // seventh in the list.
  if (open->size() > kPerRun) open->resize(kPerRun);

  std::uint64_t checked = 0;
  std::uint64_t closed = 0;
  for (const auto& o : *open) {
    auto may = ledger::may_rule_automatically(store, o.id);
    if (!may || !*may) continue;
    // Counted before the evidence and the later mail are fetched, so the outcome's "checked"
    // includes obligations the model was never asked about.
    ++checked;
    auto evidence = index::message_by_id(store, o.evidence_message_id);
    if (!evidence || !*evidence) continue;
    auto later = index::chain_messages(store, o.chain_id, (*evidence)->received_at, kLaterMessages);
    if (!later || later->empty()) continue;
    const std::string plain = verify_user_message(o.action_text, o.evidence_quote, *later, false);
    model::ModelRequest request;
    request.prompt = verify_user_message(o.action_text, o.evidence_quote, *later, true);
    request.system = std::string(kVerifyPrompt);
    request.model = *model;
    request.max_tokens = 200;
    request.context_size = 8192;
    request.temperature = 0.1f;
    auto reply = co_await model::route_model_call(access.base_url, access.auth, std::move(request),
                                                  model::Route::kLocal);
    // A failed call leaves the obligation open and the run continues; it shows only as one checked
    // but not closed.
    if (!reply) continue;
    const SettledAnswer settled = parse_settled_answer(reply->text, plain);
    if (settled.kind != SettledAnswer::Kind::kQuote) continue;
    if (quote_in_messages(settled.quote, o.action_text, o.evidence_quote)) continue;
    // Closed only while still open and not ruled on by the founder, read as it is written.
    if (auto done = ledger::close_verified(store, o.id, settled.quote); done && *done) ++closed;
  }
  co_return store::PassOutcome{fmt::format("{} closed of {} checked", closed, checked), true, false};
}

}  // namespace kelm::triage
