/*
 * Prepares reply drafts for the asks in the ledger that wait on the founder. A run retires drafts
 * that no longer apply, then walks the waiting asks in ledger order: it filters out those a reply
 * cannot settle, compares the stored draft's revision with the conversation and asks the model to
 * write where a draft is due. What comes of it is stored as a draft, a decline or a failure, and
 * counted in a report that prepare_outcome puts into words. run_prepare_pass is the entry point,
 * which gathers the account, the owner addresses and the model first. Caps on asks and model calls
 * bound the work of a run.
 */
#include "brief/prepare_pass.h"

#include <fmt/format.h>

#include <algorithm>
#include <unordered_set>

#include "brief/draft_queries.h"
#include "brief/reply.h"
#include "brief/style.h"
#include "core/regex.h"
#include "core/text.h"
#include "core/time.h"
#include "filing/classify.h"
#include "filing/kind_counts.h"
#include "index/accounts.h"
#include "index/chains.h"
#include "index/owner_set.h"
#include "ledger/age_sweep.h"
#include "ledger/ask_identity.h"
#include "ledger/ledger_views.h"
#include "mailtext/noise.h"
#include "model/reading_model.h"
#include "model/router.h"
#include "runtime/runtime.h"
#include "store/queries.h"
#include "triage/parties.h"
#include "triage/screens.h"

namespace kelm::brief {

namespace {

namespace asio = boost::asio;
using filing::FilingChoice;
using filing::FilingKind;

// Ceilings for one run. The ledger read is capped at 400 asks; of those that pass the no-reply
// rules and are not repeats, eight are taken up, and at most two model calls are made. What is
// left over waits for a later run.
constexpr std::uint64_t kObligationsRead = 400;
constexpr std::uint64_t kTakenUpPerRun = 8;
constexpr std::uint64_t kModelCallsPerRun = 2;
// The first caps the messages read after the ask, which feed the revision; the second caps the
// newest messages put before the model.
constexpr std::int64_t kLaterMessages = 32;
constexpr std::int64_t kThreadMessages = 8;
// Attempts allowed at one revision: a draft that failed once is tried again, one that failed twice
// rests until the revision changes.
constexpr std::int64_t kFailedAttempts = 2;

// Keeps the first reason it is given, so the report names one cause even when several asks fail,
// while the retry flag turns true as soon as one of them can be tried again.
void note_undrafted(PrepareReport& report, const std::optional<std::string>& reason,
                    bool retry_next_run) {
  ++report.undrafted;
  if (!report.failure && reason) report.failure = reason;
  report.retry_next_run = report.retry_next_run || retry_next_run;
}

// These sentences are stored as the reason a draft was retired or an ask got none, and they speak
// to the founder, so they are written as readable text and not as codes.
constexpr std::string_view kDontShow =
    "this kind of ask is set to Don't show in Settings \u203a What Kelm files";
constexpr std::string_view kOwnAccount =
    "this is a notice about your own account, and it is settled in the account, not by replying";
constexpr std::string_view kAutomated =
    "this came from an automated sender, so a reply would reach no one";
constexpr std::string_view kNobodyReads = "the sender says nobody reads replies to this address";
constexpr std::string_view kFooter =
    "the ask is a disclaimer or a footer, not something anyone asked you";
constexpr std::string_view kDoneElsewhere =
    "what is asked is done somewhere else, by paying, on a website or by phone, not by replying";

constexpr std::string_view kRehearsal = "the ask is in a rehearsal message ([Sandbox] or [Test])";
constexpr std::string_view kOwnMessage =
    "the ask is in your own message, so there is nobody to reply to";
constexpr std::string_view kWroteSince = "you have written in this conversation since the ask";
constexpr std::string_view kNoAddress = "the ask has no address to reply to";

constexpr std::string_view kOtherMailbox =
    "Kelm now reads a different mailbox, so this reply would go from the wrong one";
constexpr std::string_view kNoLongerWaiting = "this is no longer waiting on you";
constexpr std::string_view kSameAsk = "the same ask has a draft on another thread";
constexpr std::string_view kMovedSinceEdit =
    "the conversation moved since you edited this; your text is kept";
constexpr std::string_view kUnreachable = "the model could not be reached";
constexpr std::string_view kNoUsableReply = "the model's answer had no usable reply in it";
constexpr std::string_view kBackAfterDismissal =
    "Back because a new message arrived since you dismissed it.";

// Anchored to the start of the action, after an optional "please", so the leading verb decides:
// "Please pay the invoice" matches, "Send Ana the form and call her" does not. The closing word
// boundary keeps "pay" from matching "payroll".
constinit const Pattern kDoneElsewherePattern(
    R"re((?i)^\W*(please\s+)?(pay|renew|re-?activate|activate|click|tap|delete|remove|log\s?in(to)?|sign\s?(in|up)|register|download|install|upgrade|subscribe|unsubscribe|verify|top\s?up|call|phone|dial|visit|go\s+to|navigate|reset|enable|disable|secure|ignore|open\s+the\s+(app|link|portal|website|site|dashboard)|change\s+(your\s+|the\s+)?password|make\s+(a\s+|the\s+)?(manual\s+)?payment|add\s+(a\s+|another\s+|the\s+)?(new\s+|different\s+)?(card|credit\s+card|debit\s+card|payment)|update\s+(your\s+|the\s+)?(\w+\s+){0,2}?(billing|payment|card|password|details|information|info|method)|complete\s+(the\s+|your\s+)?(registration|payment|purchase|checkout|profile|verification|sign-?up|kyc|form)|confirm\s+(your\s+|the\s+)?(e-?mail|account|subscription|identity|registration|card)|check\s+(the\s+|your\s+|this\s+)?(activity|account|website|site|dashboard|status|settings)|(review|check|verify|confirm|update|change|add|edit|fix)\s+(your\s+|the\s+|a\s+|an\s+)?((existing|current|new|different|saved)\s+)?(payment\s+(details|method|methods|information|info|settings|options?)|billing(\s+(details|information|info|settings|address|method))?|account\s+(settings|details|information|info))|accept\s+(the\s+|your\s+)?(invitation|invite|terms))\b)re");
// Not anchored, unlike the pattern above: a web address or a phrase such as "on the website" or
// "via our customer portal" counts anywhere in the action. One extra word fits between the article
// and the place.
constinit const Pattern kWebsitePattern(
    R"re((?i)(https?://|\b(on|via|through|in|at)\s+(the|their|our|your)\s+(\w+\s+)?(website|site|portal|app|dashboard|billing\s+page|account\s+page|settings|account)\b))re");

// An ask without a standing counts as open. One whose subject marks it as simulated is left out
// here, before any message is read; a missing subject does not exclude it.
bool waits_on_founder(const ledger::Obligation& o, const std::vector<std::string>& owners) {
  const bool open = !o.standing || o.standing->verdict == ledger::ObligationVerdict::kOpen;
  return open && triage::word_list_match(o.owed_by, owners) == 0 && o.ball_in_court == ledger::BallInCourt::kMe &&
         !(o.evidence_subject && mailtext::noise::simulated(*o.evidence_subject));
}

// The newest messages of the chain, oldest first: the thread a reply answers is its latest part.
constexpr std::string_view kLatestChainMessages = R"sql(
  SELECT * FROM (
    SELECT id, chain_id, thread_id, subject, from_email, from_name, to_emails, received_at, snippet,
           body, server_body_state, intent, urgency, needs_reply
    FROM messages WHERE chain_id = ?1 ORDER BY received_at DESC, id DESC LIMIT ?2
  ) ORDER BY received_at ASC, id ASC
)sql";

// The inner query picks the newest rows up to the limit and the outer one turns them back to
// reading order. Sorting by id as well settles messages with equal times, so the same rows come
// back in the same order.
Result<std::vector<index::IndexedMessage>> latest_chain_messages(store::Store& store,
                                                                 std::string_view chain_id,
                                                                 std::int64_t limit) {
  KELM_TRY(auto lock, store::lock_store(store));
  KELM_TRY(auto statement, lock->prepare_cached(kLatestChainMessages));
  KELM_TRY_VOID(statement.bind_all(chain_id, limit));
  return store::collect_rows(statement, index::message_from_row);
}

// Every later message counts, however many arrived since the ask.
constexpr std::string_view kLaterSenders =
    "SELECT from_email FROM messages WHERE chain_id = ?1 AND received_at > ?2";

// Looks through the whole rest of the chain and stops at the first message from an owner. The
// comparison is strict, so the ask's own message, or one with the same time, does not count.
Result<bool> founder_wrote_since(store::Store& store, std::string_view chain_id,
                                 std::string_view after, const std::vector<std::string>& owners) {
  KELM_TRY(auto lock, store::lock_store(store));
  KELM_TRY(auto statement, lock->prepare_cached(kLaterSenders));
  KELM_TRY_VOID(statement.bind_all(chain_id, after));
  while (true) {
    KELM_TRY(const bool row, statement.step());
    if (!row) return false;
    // An address the check gives no answer for is treated as somebody else's.
    if (mailtext::is_owner_address(statement.text_view(0), owners).value_or(false)) return true;
  }
}

// Collects once per run what no_reply_reason needs for many asks: the founder's filing choices and
// the kind of each ask that can be classified. An ask without a kind gets no entry, and the kind
// rules are then passed over for it.
Result<NoReplyContext> no_reply_context(store::Store& store, std::string_view account,
                                        const std::vector<std::string>& owners) {
  NoReplyContext context;
  KELM_TRY(context.choices, filing::load_filing_choices(store));
  KELM_TRY(const auto inputs, ledger::obligation_kind_inputs(store, account));
  for (const auto& row : inputs.rows) {
    if (auto kind = filing::classify_filing_kind(filing::kind_inputs(row), owners)) {
      context.kinds.emplace(std::string(row.id), *kind);
    }
  }
  return context;
}

std::optional<std::string> review_note(const ReplyDraft& draft, bool back_after_dismissal) {
  // The parts are joined so that the notice of a return comes first, then the draft's own note,
  // then the removal. One removed sentence reads "1 sentence naming ... was removed.", three read
  // "3 sentences naming ... were removed."
  std::optional<std::string> note = draft.note;
  if (draft.removed > 0) {
    const std::string removal = fmt::format(
        "{} sentence{} naming a date or amount the thread does not contain {} removed.",
        draft.removed, draft.removed == 1 ? "" : "s", draft.removed == 1 ? "was" : "were");
    note = note ? *note + " " + removal : removal;
  }
  if (back_after_dismissal) {
    note = note ? std::string(kBackAfterDismissal) + " " + *note : std::string(kBackAfterDismissal);
  }
  return note;
}

// What a run keeps while it walks: its counts, its model calls and the asks it took up.
struct Run {
  // Kept together so that the counts gathered so far can be returned even when a run ends early.
  PrepareReport report;
  std::uint64_t model_calls = 0;
  std::vector<ledger::AskKey> taken;
};

}  // namespace

// Gives the first reason that holds, or none when a reply could settle the ask. The order matters
// for what the founder is told: the filing kind comes first, then the sender, then the wording of
// the ask. run_prepare and recheck_prepared_drafts share these rules, so a stored draft is judged
// just as a new ask is.
std::optional<std::string> no_reply_reason(const NoReplyContext& context,
                                           const ledger::Obligation& obligation,
                                           const index::IndexedMessage& message,
                                           const std::optional<std::string>& noise_class) {
  const auto found = context.kinds.find(obligation.id);
  const std::optional<FilingKind> kind =
      found == context.kinds.end() ? std::nullopt : std::optional<FilingKind>(found->second);
  if (kind) {
    const auto chosen = context.choices.find(*kind);
    // An explicit choice wins over the built-in default, which hides the security and no-stake
    // kinds. With no choice made, a security ask stops here; if the founder chose something other
    // than hiding, it goes on and is caught as automated below.
    const bool hidden = chosen != context.choices.end()
                            ? chosen->second == FilingChoice::kHide
                            : *kind == FilingKind::kSecurity || *kind == FilingKind::kNoStake;
    if (hidden) return std::string(kDontShow);
    if (*kind == FilingKind::kMoneyOrExpiry) return std::string(kOwnAccount);
    if (*kind == FilingKind::kMachineStake || *kind == FilingKind::kSecurity ||
        *kind == FilingKind::kNoStake || *kind == FilingKind::kTheirs) {
      return std::string(kAutomated);
    }
  }
  // The snippet is used only when there is no body; an empty body still counts as one.
  const std::optional<std::string> text = message.body ? message.body : message.snippet;
  if (mailtext::is_no_reply(message.from_email, text)) return std::string(kNobodyReads);
  // A message without a noise class passes: just a class that is present and not "human" marks the
  // sender as automated.
  if (noise_class && *noise_class != "human") return std::string(kAutomated);
  if (triage::is_boilerplate(obligation.evidence_quote)) return std::string(kFooter);
  if (kDoneElsewherePattern.matches(obligation.action_text) ||
      kWebsitePattern.matches(obligation.action_text)) {
    return std::string(kDoneElsewhere);
  }
  return std::nullopt;
}

// Decides from the conversation whether a reply still makes sense. A string in the result is the
// reason to skip; a ReplyTarget means go ahead and carries the address, the subject and the
// revision the draft will be stored under.
std::variant<std::string, ReplyTarget> skip_reason(const ledger::Obligation& obligation,
                                                   const index::IndexedMessage& message,
                                                   const std::vector<index::IndexedMessage>& later,
                                                   bool founder_wrote_since,
                                                   const std::vector<std::string>& owners) {
  if (message.subject && mailtext::noise::simulated(*message.subject))
    return std::string(kRehearsal);
  if (mailtext::is_owner_address(message.from_email, owners).value_or(false))
    return std::string(kOwnMessage);
  // The list handed in is capped, while founder_wrote_since comes from a query over the whole rest
  // of the chain. Either one is enough to stop.
  const bool later_is_founders = std::any_of(later.begin(), later.end(), [&](const auto& m) {
    return mailtext::is_owner_address(m.from_email, owners).value_or(false);
  });
  if (founder_wrote_since || later_is_founders) return std::string(kWroteSince);
  const std::string to = trim(message.from_email);
  if (to.empty() || to.find('@') == std::string::npos) return std::string(kNoAddress);
  ReplyTarget target;
  target.to_email = to;
  const std::string subject = message.subject ? trim(*message.subject) : std::string();
  // "Invoice 12" becomes "Re: Invoice 12", while "RE: Invoice 12" stays as it is because the
  // prefix is compared in lower case. A missing or blank subject gets a fixed one.
  if (subject.empty()) {
    target.subject = "Re: your message";
  } else if (to_lower(subject).starts_with("re:")) {
    target.subject = subject;
  } else {
    target.subject = "Re: " + subject;
  }
  // A fingerprint of where the conversation stands: chain, last message and number of later
  // messages. For chain c1 with the ask in m1 it is "c1|m1|0", and once m2 arrives "c1|m2|1". A
  // changed revision is what makes run_prepare look at a stored draft afresh.
  target.revision = fmt::format("{}|{}|{}", obligation.chain_id,
                                later.empty() ? message.id : later.back().id, later.size());
  return target;
}

// Applies the no-reply rules to drafts already stored, so that a changed filing choice also
// reaches drafts written before it. Returns how many were retired.
Result<std::uint64_t> recheck_prepared_drafts(store::Store& store,
                                              const std::vector<ledger::Obligation>& open,
                                              const NoReplyContext& context) {
  // The keys are views of the ids inside the open list, which therefore must not change while this
  // map is in use.
  std::map<std::string_view, const ledger::Obligation*> lookup;
  for (const auto& o : open) lookup.emplace(o.id, &o);
  KELM_TRY(const auto drafts, list_prepared_drafts(store));
  std::uint64_t changed = 0;
  for (const PreparedDraft& draft : drafts) {
    // Text the founder has edited is left alone here, whatever the rules say about the ask.
    if (draft.edited_at || lookup.empty()) continue;
    const auto found = lookup.find(draft.obligation_id);
    if (found == lookup.end()) continue;
    const ledger::Obligation& obligation = *found->second;
    KELM_TRY(const auto message, index::message_by_id(store, obligation.evidence_message_id));
    // Without its message the ask cannot be judged, so the draft stays as it is.
    if (!message) continue;
    KELM_TRY(const auto noise, message_noise_class(store, message->id));
    const auto reason = no_reply_reason(context, obligation, *message, noise);
    if (!reason) continue;
    KELM_TRY(const bool did, invalidate_unedited_draft(store, draft.obligation_id, *reason));
    if (did) ++changed;
  }
  return changed;
}

// The inputs are taken by value so that they live in the coroutine's frame, and the two references
// below stay valid across the wait for the model. The store and the clock belong to the caller and
// must outlive the run. A store error ends the run at once and is returned in place of the report.
asio::awaitable<Result<PrepareReport>> run_prepare(store::Store& store, PrepareInputs inputs) {
  const std::string& account = inputs.account;
  const std::vector<std::string>& owners = inputs.owners;
  Run run;
  // What aged past the age rule since it was stored is retired first, as the ledger's own lists
  // do, so that no reply is drafted to an ask too old to trust.
  KELM_CO_TRY(auto obligations,
              runtime::run_blocking([&]() -> Result<std::vector<ledger::Obligation>> {
                KELM_TRY_VOID(ledger::retire_aged(store, account, inputs.clock->now_rfc3339()));
                return ledger::obligations_for_account(store, account, false, kObligationsRead);
              }));
  // A draft is kept as going from the namespace's mailbox, so only the asks that came to it get
  // one: the ledger read also lists the other connected mailboxes' asks.
  const std::string own_chains = account + "|";
  std::erase_if(obligations,
                [&](const ledger::Obligation& o) { return !o.chain_id.starts_with(own_chains); });
  // These pointers and the id views below refer to elements of the obligations list, so it must
  // not be changed from here on.
  std::vector<const ledger::Obligation*> waiting;
  std::unordered_set<std::string_view> waiting_ids;
  std::vector<ledger::Obligation> open;
  for (const auto& o : obligations) {
    // The open list is wider than the waiting one: it also holds asks that are open but not
    // waiting on the founder.
    if (!o.standing || o.standing->verdict == ledger::ObligationVerdict::kOpen) open.push_back(o);
    if (!waits_on_founder(o, owners)) continue;
    waiting.push_back(&o);
    waiting_ids.insert(o.id);
  }
  run.report.waiting = waiting.size();

  KELM_CO_TRY(const auto stored,
              runtime::run_blocking([&] { return list_prepared_drafts(store); }));
  // Sweeps stored drafts before any new one is written. The mailbox is tested first, because a
  // draft of another account would also be missing from the waiting ids and would then get the
  // less fitting reason.
  for (const PreparedDraft& draft : stored) {
    std::string_view reason;
    if (draft.account != account) {
      reason = kOtherMailbox;
    } else if (!waiting_ids.contains(draft.obligation_id)) {
      reason = kNoLongerWaiting;
    } else {
      continue;
    }
    KELM_CO_TRY(const bool did, runtime::run_blocking([&] {
                  return invalidate_prepared_draft(store, draft.obligation_id, reason);
                }));
    if (did) ++run.report.retired;
  }

  KELM_CO_TRY(const auto context,
              runtime::run_blocking([&] { return no_reply_context(store, account, owners); }));
  // Runs after the sweep, over the drafts stored at that point, and adds its count to the same
  // total of retired drafts.
  KELM_CO_TRY(const auto rechecked,
              runtime::run_blocking([&] { return recheck_prepared_drafts(store, open, context); }));
  run.report.retired += rechecked;

  for (const ledger::Obligation* ask : waiting) {
    const ledger::Obligation& o = *ask;
    // Leaves the walk altogether, so the asks behind this point appear in the waiting count but
    // not among the skipped.
    if (run.report.taken_up == kTakenUpPerRun) break;
    KELM_CO_TRY(const auto message, runtime::run_blocking([&] {
                  return index::message_by_id(store, o.evidence_message_id);
                }));
    if (!message) {
      ++run.report.skipped;
      continue;
    }
    KELM_CO_TRY(const auto noise,
                runtime::run_blocking([&] { return message_noise_class(store, message->id); }));
    // Judged before the ask is taken up, so an ask no reply can settle does not use one of the
    // eight places. Just an unedited draft is withdrawn for this.
    if (auto reason = no_reply_reason(context, o, *message, noise)) {
      ++run.report.skipped;
      KELM_CO_TRY(const bool did, runtime::run_blocking([&] {
                    return invalidate_unedited_draft(store, o.id, *reason);
                  }));
      if (did) ++run.report.retired;
      continue;
    }
    ledger::AskKey key = ledger::ask_key(message->from_email, o.chain_id, o.evidence_quote,
                                         o.action_text, message->received_at);
    // The same request can reach the founder on several threads. It is compared with the asks
    // taken up earlier in this run, so the first in ledger order keeps its draft and the later
    // ones lose theirs.
    const bool same = std::any_of(
        run.taken.begin(), run.taken.end(),
        [&](const ledger::AskKey& earlier) { return ledger::is_same_obligation(key, earlier); });
    if (same) {
      ++run.report.skipped;
      KELM_CO_TRY(const bool did, runtime::run_blocking([&] {
                    return invalidate_prepared_draft(store, o.id, kSameAsk);
                  }));
      if (did) ++run.report.retired;
      continue;
    }
    run.taken.push_back(std::move(key));
    // Counted whatever comes next: an ask that is skipped below, or whose draft is still current,
    // also uses one of the eight places.
    ++run.report.taken_up;

    const std::optional<std::string> after = message->received_at;
    KELM_CO_TRY(const auto later, runtime::run_blocking([&] {
                  return index::chain_messages(store, o.chain_id, after, kLaterMessages);
                }));
    KELM_CO_TRY(const bool wrote, runtime::run_blocking([&] {
                  return founder_wrote_since(store, o.chain_id, message->received_at, owners);
                }));
    KELM_CO_TRY(const auto draft,
                runtime::run_blocking([&] { return prepared_draft_for(store, o.id); }));
    auto decided = skip_reason(o, *message, later, wrote, owners);
    if (auto* reason = std::get_if<std::string>(&decided)) {
      ++run.report.skipped;
      // An ask skipped for the state of its conversation keeps no draft, and unlike the no-reply
      // rules above this does not look at whether the text was edited.
      if (draft) {
        KELM_CO_TRY(const bool did, runtime::run_blocking([&] {
                      return invalidate_prepared_draft(store, o.id, *reason);
                    }));
        if (did) ++run.report.retired;
      }
      continue;
    }
    const ReplyTarget target = std::get<ReplyTarget>(std::move(decided));

    bool back_after_dismissal = false;
    if (draft) {
      // Tells whether a draft has to be written. With no stored draft the question does not arise
      // and the ask goes straight on.
      bool edit_test = false;
      // At an unchanged revision just a failed draft with attempts left is due: one attempt is
      // below the limit of two, two are not.
      if (draft->revision == target.revision) {
        edit_test = draft->state == DraftState::kFailed && draft->attempts < kFailedAttempts;
      } else if (draft->state == DraftState::kDismissed) {
        // A dismissal holds for the revision it was made at. If the conversation has moved past
        // that one, the draft is written again and its note will say why it is back.
        if (draft->dismissed_revision != target.revision) {
          back_after_dismissal = true;
          edit_test = true;
        }
      } else {
        edit_test = true;
      }
      if (!edit_test) {
        ++run.report.unchanged;
        // A failed draft gets here just when its attempts are used up, so it is still reported as
        // undrafted, but without the promise of a try at the next run.
        if (draft->state == DraftState::kFailed) note_undrafted(run.report, draft->reason, false);
        continue;
      }
      // The conversation moved under a draft the founder edited. It is marked with that reason and
      // not written over, and this happens before the budget is touched, so it costs no model
      // call.
      if (draft->edited_at) {
        KELM_CO_TRY(const bool did, runtime::run_blocking([&] {
                      return invalidate_prepared_draft(store, o.id, kMovedSinceEdit);
                    }));
        if (did) ++run.report.retired;
        continue;
      }
    }

    // The budget is tested at the first ask that needs writing, so asks with nothing to write do
    // not use it. With two calls made, the third such ask ends the run.
    if (run.model_calls == kModelCallsPerRun) break;
    // Counted before the call, so a call that fails uses up the budget too.
    ++run.model_calls;
    KELM_CO_TRY(auto thread, runtime::run_blocking([&] {
                  return latest_chain_messages(store, o.chain_id, kThreadMessages);
                }));
    const bool holds_ask = std::any_of(thread.begin(), thread.end(),
                                       [&](const auto& m) { return m.id == message->id; });
    // In a long chain the ask may be older than the eight newest messages. It is then put in
    // front, which keeps the order oldest first and gives a thread of nine.
    if (!holds_ask) thread.insert(thread.begin(), *message);
    KELM_CO_TRY(const std::string style, runtime::run_blocking([&] {
                  return style_prompt_block(store, account, owners, target.to_email);
                }));
    // Built from the same messages the prompt uses, so the answer is checked against what the
    // model was shown.
    const std::string evidence = thread_text(thread, owners, false);
    model::ModelRequest request;
    request.prompt = reply_prompt(o, thread, owners, style);
    request.system = std::string(kReplySystemPrompt);
    request.model = inputs.model;
    request.max_tokens = 700;
    request.context_size = 16384;
    request.temperature = 0.3f;
    const std::string base_url = inputs.base_url;
    // The request is moved into the call and must not be read afterwards. This is the wait during
    // which other work can run, which is why the account is read again straight after it.
    auto reply = co_await model::route_model_call(base_url, inputs.auth, std::move(request),
                                                  model::Route::kLocal);
    // The founder may have switched mailboxes while the model wrote: this reply would go from the
    // wrong one, so nothing is stored and the next run's sweep retires the old mailbox's drafts.
    KELM_CO_TRY(const auto now_account,
                runtime::run_blocking([&] { return index::mail_account(store); }));
    if (!now_account || *now_account != account) co_return run.report;
    // A failure at the revision it already failed at is the second, after which the ask waits
    // for the conversation to move on.
    const bool retry_left =
        !(draft && draft->state == DraftState::kFailed && draft->revision == target.revision);
    // No answer at all. The failure is stored under the current revision, which is what lets the
    // next run tell a repeated failure from a new conversation, and the walk goes on with the next
    // ask.
    if (!reply) {
      KELM_CO_TRY_VOID(runtime::run_blocking([&] {
        return record_prepare_failure(store, o, account, target.revision, kUnreachable);
      }));
      ++run.report.failed;
      note_undrafted(run.report, std::string(kUnreachable), retry_left);
      continue;
    }
    const ReplyAnswer answer = parse_reply_answer(reply->text, evidence);
    // The model answered, but nothing in it could be used. It is recorded like an unreachable
    // model, with its own reason, and uses up an attempt in the same way.
    if (std::holds_alternative<ReplyUnusable>(answer)) {
      KELM_CO_TRY_VOID(runtime::run_blocking([&] {
        return record_prepare_failure(store, o, account, target.revision, kNoUsableReply);
      }));
      ++run.report.failed;
      note_undrafted(run.report, std::string(kNoUsableReply), retry_left);
    } else if (const auto* no_reply = std::get_if<ReplyNoReply>(&answer)) {
      // The model's view that no reply is needed is a result and not a failure: it is stored with
      // its reason and leaves the undrafted count alone.
      KELM_CO_TRY_VOID(runtime::run_blocking(
          [&] { return record_no_reply(store, o, account, target.revision, no_reply->why); }));
      ++run.report.declined;
    } else {
      const ReplyDraft& written = std::get<ReplyDraft>(answer);
      const std::optional<std::string> note = review_note(written, back_after_dismissal);
      // The draft is stored together with its address, subject and revision, so a later run can
      // compare it without asking the model again. The model name comes from the reply itself and
      // not from the request.
      KELM_CO_TRY_VOID(runtime::run_blocking([&] {
        return save_prepared_draft(store, o, account, target.revision, target.to_email,
                                   target.subject, written.body, note, reply->model);
      }));
      ++run.report.drafted;
    }
  }
  co_return run.report;
}

// Puts a run into one line for the pass's status. The first flag is true just when nothing was
// left undrafted, so a run that drafted one ask and failed on another still counts as failed.
store::PassOutcome prepare_outcome(const Result<PrepareReport>& run) {
  if (!run) return {"could not prepare drafts: " + run.error(), false, false};
  if (run->waiting == 0) return {"nothing waiting on you to draft for", true, false};
  // For one new draft, two current ones and one withdrawn among four asks this reads "1 drafted, 2
  // unchanged, 1 retired of 4 waiting on you".
  std::string says = fmt::format("{} drafted, {} unchanged, {} retired of {} waiting on you",
                                 run->drafted, run->unchanged, run->retired, run->waiting);
  if (run->undrafted == 0) return {std::move(says), true, false};
  // An ask without its draft is a failure of the pass, said with why and when it is tried again,
  // so that the founder does not wait for a draft that is not coming.
  says += fmt::format(" · {} could not be drafted: {}; {}", run->undrafted,
                      run->failure.value_or("no reason given"),
                      run->retry_next_run ? "Kelm tries again at its next round"
                                          : "Kelm tries again when the conversation moves on");
  return {std::move(says), false, false};
}

// Checks the preconditions from cheap to costly, and each one that fails ends the pass with its
// own message: an index, an indexed account, the founder's addresses and last a model. The clock
// is passed on by address, so it must outlive this coroutine, as must the index.
asio::awaitable<store::PassOutcome> run_prepare_pass(store::Index& index, std::string base_url,
                                                     cloud::AuthState* auth, const Clock& clock) {
  auto opened = index.get();
  if (!opened) co_return store::PassOutcome{"no index", false, false};
  store::Store& store = opened->get();
  auto account = runtime::run_blocking([&] { return index::mail_account(store); });
  if (!account)
    co_return store::failed_outcome("could not prepare drafts: ", account.error());
  // Reading succeeded but there is no account yet, which is told apart from the store error above.
  if (!*account) co_return store::PassOutcome{"no mail indexed yet", false, false};
  auto addresses = runtime::run_blocking([&] { return index::owner_address_set(store); });
  if (!addresses) {
    co_return store::failed_outcome("could not prepare drafts: ", addresses.error());
  }
  std::vector<std::string> owners = index::normalise_addresses(std::move(*addresses));
  // Without an address of their own the founder's messages could not be told from other people's,
  // and drafts might answer them, so the pass stops.
  if (owners.empty())
    co_return store::PassOutcome{"Kelm does not know your own address yet", false, false};
  // Left empty, so the call below is given no particular model to use.
  const std::optional<std::string> any_model;
  auto model = co_await model::ensure_reading_model(base_url, any_model);
  if (!model) co_return store::failed_outcome(model.error());
  // The values are moved in the order of the struct's members. The base URL goes last of those
  // moved because the model check above still needed it.
  PrepareInputs inputs{std::move(**account),
                       std::move(owners),
                       std::move(*model),
                       std::move(base_url),
                       auth,
                       &clock};
  auto run = co_await run_prepare(store, std::move(inputs));
  co_return prepare_outcome(run);
}

}  // namespace kelm::brief
