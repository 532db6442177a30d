// The answers from the ledger of obligations: what is open by side, what falls due, what came up
// or was settled in a period, what has no date, what has been open longest, and what is owed
// between the founder and one person. They close with how much of the mail the extractor has
// read instead of the mailbox line.

#include <fmt/format.h>

#include <algorithm>
#include <set>

#include "answers/arms.h"
#include "core/text.h"
#include "core/time.h"
#include "index/accounts.h"
#include "index/chains.h"
#include "ledger/age_sweep.h"
#include "ledger/ledger_views.h"
#include "ledger/obligations.h"

namespace kelm::answers {

namespace {

using K = IntentKind;
using ledger::AccountLedger;
using ledger::DueTrust;
using ledger::LedgerPick;
using ledger::Obligation;
// The obligations an answer counts, in its order; only the first few are read whole.
using Picks = std::vector<const LedgerPick*>;
constexpr std::int64_t kChainsPerAddress = 500;

// A shared obligation belongs to neither kMine nor kTheirs and passes only for kAll, so one side's
// list can be empty while asks are still open. The return after the switch serves a value outside
// the enum.
bool of_side(const LedgerPick& pick, Side side) {
  switch (side) {
    case Side::kMine:
      return pick.ball_in_court == ledger::BallInCourt::kMe;
    case Side::kTheirs:
      return pick.ball_in_court == ledger::BallInCourt::kThem;
    case Side::kAll:
      return true;
  }
  return true;
}

std::string_view side_word(Side side) { return side_title(side); }

// Builds one Markdown list line. The action, the move, the quoted date and the conversation go
// through md before they enter it.
std::string ledger_line(const AnswerContext& context, const Obligation& obligation) {
  std::string move = "shared";
  if (obligation.ball_in_court == ledger::BallInCourt::kMe) move = "your move";
  if (obligation.ball_in_court == ledger::BallInCourt::kThem) move = obligation.owed_by + "'s move";
  std::string due;
  // The trust is looked at before a date is shown: one judged too old is mentioned but not
  // printed, so the reader does not take it for a deadline.
  if (obligation.due_at && obligation.due_trust == DueTrust::kTooOld) {
    due = " — dated, but too far back to trust";
  } else if (obligation.due_at && obligation.due_trust == DueTrust::kPassed) {
    // The floor of 0 keeps a negative day count out of the text, should the local day of the due
    // instant lie ahead of today.
    due = fmt::format(" — due {}, **{} overdue**", format_when(context, *obligation.due_at),
                      count_phrase(std::max<std::int64_t>(0, days_since(context, *obligation.due_at)),
                                   "day", "days"));
  } else if (obligation.due_at && obligation.due_trust == DueTrust::kAhead) {
    due = " — due " + format_when(context, *obligation.due_at);
  } else if (obligation.due_raw) {
    // Covers an obligation with no resolved instant: its raw wording is quoted, although it cannot
    // be sorted or counted as a date.
    due = fmt::format(" — \"{}\"", md(*obligation.due_raw));
  }
  const std::string conversation =
      obligation.evidence_subject.value_or(obligation.chain_title.value_or(""));
  return fmt::format("- **{}** ({}){} — {}", md(trim(obligation.action_text)), md(move), due,
                     md(conversation));
}

AnswerSource ledger_source(const Obligation& obligation) {
  return AnswerSource{SourceKind::kMessage, obligation.evidence_message_id, trim(obligation.action_text),
                      obligation.due_at.value_or(obligation.last_seen_at)};
}

// The records of the first picks an answer lists, in its order.
Result<std::vector<Obligation>> shown_records(AnswerContext& context, const AccountLedger& ledger,
                                              const Picks& listed) {
  const Picks shown(listed.begin(),
                    listed.begin() + static_cast<std::ptrdiff_t>(std::min(listed.size(), kListed)));
  return ledger.records(context.store, shown);
}

// The heading, the lines of the records shown out of `total` listed, the paragraphs, and how much
// of the mail the extractor has read.
Result<AnswerBody> answered(AnswerContext& context, std::string heading,
                            const std::vector<Obligation>& shown, std::size_t total,
                            std::string summary, const std::vector<std::string>& paragraphs = {}) {
  AnswerBody body;
  std::string text = std::move(heading);
  // With a total of 0 the answer is the heading, the paragraphs and the footer. Otherwise list_cut
  // gets both the total and the number shown, which differ once the list is longer than kListed.
  if (total > 0) {
    std::vector<std::string> lines;
    for (const auto& obligation : shown) lines.push_back(ledger_line(context, obligation));
    text += "\n\n" + join(lines, "\n") +
            list_cut(static_cast<std::int64_t>(total),
                     static_cast<std::int64_t>(std::min(total, kListed)));
  }
  for (const auto& paragraph : paragraphs) text += "\n\n" + paragraph;
  // The footer is added even when the list is empty, because an empty ledger may only mean that
  // the conversations have not been read.
  KELM_TRY(const auto* stats, context.index_statistics());
  text += fmt::format(
      "\n\n_The extractor has read {} of {} conversations; what it has not read is not on the "
      "ledger._",
      stats->extracted_chains, stats->chains);
  body.text = std::move(text);
  body.summary = std::move(summary);
  for (const auto& obligation : shown) body.sources.push_back(ledger_source(obligation));
  return body;
}

// Reads the front of listed and passes the full size on as the total. The list must already be
// ordered, since the front is taken as it stands.
Result<AnswerBody> answered(AnswerContext& context, const AccountLedger& ledger,
                            std::string heading, const Picks& listed, std::string summary,
                            const std::vector<std::string>& paragraphs = {}) {
  KELM_TRY(auto shown, shown_records(context, ledger, listed));
  return answered(context, std::move(heading), shown, listed.size(), std::move(summary),
                  paragraphs);
}

// Dated before undated, then by due instant.
bool due_first(const LedgerPick& a, const LedgerPick& b) {
  if (a.due_at.has_value() != b.due_at.has_value()) return a.due_at.has_value();
  // The instants are compared as text, which gives time order as long as they are written in one
  // format and one offset.
  if (a.due_at && b.due_at) return *a.due_at < *b.due_at;
  return false;
}

bool first_seen_first(const LedgerPick& a, const LedgerPick& b) {
  return a.first_seen_at < b.first_seen_at;
}

// The first of `listed` an answer shows in the order of `less`, equal ones in ledger order.
Result<void> order_shown(AnswerContext& context, AccountLedger& ledger, Picks& listed,
                         const AccountLedger::PickOrder& less) {
  return ledger.order_first(context.store, listed, kListed, less);
}

// Tests an instant by its local calendar date, with both ends of the period included. For 15 to 15
// December, 2026-12-14T23:30:00Z is inside in Athens, where it is already 01:30 on the 15th. An
// instant for which no local date comes back is outside the period.
bool day_within(const AnswerContext& context, std::string_view instant, Day from, Day to) {
  auto day = local_date_of(context, instant);
  return day && *day >= from && *day <= to;
}

// None stands for the overdue form, which has no first and last day. obligations_due_answer reads
// that as a request for what has passed; the since and settled answers give no answer for it.
std::optional<std::pair<Day, Day>> days_of(const When& when) {
  if (when.form == WhenForm::kOverdue) return std::nullopt;
  return std::pair(when.from, when.to);
}

// Every pick the read kept, in ledger order.
Picks every_pick(const AccountLedger& ledger) {
  // The pointers lead into the ledger's own picks, so the ledger must outlive the list and its
  // picks must stay where they are.
  Picks listed;
  listed.reserve(ledger.picks().size());
  for (const auto& pick : ledger.picks()) listed.push_back(&pick);
  return listed;
}

// The heading of a side with nothing of its own while some open asks are shared: `other` counts
// the open asks that are the other side's alone.
std::string shared_heading(Side side, std::uint64_t open, std::uint64_t other, std::uint64_t shared) {
  // The word "alone" matters in the lead, as shared asks still wait on this side too. With other
  // at 0 the breakdown is dropped: 2 open and 2 shared reads "2 open on the ledger, all shared."
  const std::string_view lead = side == Side::kMine ? "Nothing is waiting on you alone."
                                                    : "Nothing is waiting on anyone else alone.";
  if (other == 0) return fmt::format("{} {} open on the ledger, all shared.", lead, open);
  return fmt::format("{} {} open on the ledger: {} {}, {} shared.", lead, open, other,
                     side == Side::kMine ? "someone else's move" : "yours", shared);
}

// Counts the whole ledger and lists one side of it from a single read. The filter counts before it
// decides what to keep, so a settled pick raises the total and is dropped, and an open one of the
// other side is counted though not listed.
Result<AnswerBody> obligations_answer(AnswerContext& context, const std::string& account, Side side) {
  // Settled ones are read too, for the counts of the whole ledger; only the listed ones are kept.
  std::uint64_t total = 0;
  std::uint64_t open = 0;
  std::uint64_t mine = 0;
  std::uint64_t shared = 0;
  KELM_TRY(auto ledger,
           AccountLedger::read(context.store, account, true, false, [&](const LedgerPick& pick) {
             ++total;
             if (!pick.open()) return false;
             ++open;
             if (pick.ball_in_court == ledger::BallInCourt::kMe) ++mine;
             if (pick.ball_in_court == ledger::BallInCourt::kShared) ++shared;
             return of_side(pick, side);
           }));
  const std::uint64_t settled = total - open;
  Picks listed = every_pick(ledger);
  // Dated asks come first by due instant, and ties, undated pairs included, go to the one seen
  // earlier. Due 12 December, undated since 5 November, due 10 December and undated since 1
  // November come out as 10 December, 12 December, 1 November, 5 November.
  KELM_TRY_VOID(order_shown(context, ledger, listed, [](const LedgerPick& a, const LedgerPick& b) {
    if (due_first(a, b)) return true;
    if (due_first(b, a)) return false;
    return first_seen_first(a, b);
  }));
  const auto k = static_cast<std::int64_t>(listed.size());
  // theirs is what is left after mine and so takes in the shared ones. With 5 open, 0 mine and 2
  // shared it is 5, and shared_heading is given 5 - 2 = 3 as the other side's own.
  const std::uint64_t theirs = open - mine;
  std::string heading;
  // The shared case has to come before the two plain empty sides, whose texts give the open asks
  // to one side alone.
  if (total == 0) {
    heading = "Nothing is on the ledger yet.";
  } else if (k == 0 && side != Side::kAll && shared > 0) {
    // A shared ask waits on both sides, so "all yours" or "all someone else's move" would not
    // hold: the count says what the open ones are.
    heading = shared_heading(side, open, side == Side::kMine ? theirs - shared : mine, shared);
  } else if (k == 0 && side == Side::kMine) {
    heading = fmt::format("Nothing is waiting on you. {} open on the ledger, all someone else's move.", theirs);
  } else if (k == 0 && side == Side::kTheirs) {
    heading =
        fmt::format("Nothing is waiting on anyone else. {} open on the ledger, all yours.", mine);
  } else if (k == 0) {
    heading = fmt::format("Nothing open on the ledger — {} settled.", settled);
  } else if (side == Side::kMine) {
    heading = fmt::format("**{}** your move:", count_phrase(k, "thing is", "things are"));
  } else if (side == Side::kTheirs) {
    heading = fmt::format("**{}** owed to you:", count_phrase(k, "thing is", "things are"));
  } else {
    heading = fmt::format("**{}** open — {} your move, {} theirs:",
                          count_phrase(k, "obligation", "obligations"), mine, theirs);
  }
  return answered(context, ledger, std::move(heading), listed,
                  fmt::format("obligations ({}): {} open, {} mine, {} settled", side_word(side),
                              open, mine, settled));
}

Result<AnswerBody> obligations_due_answer(AnswerContext& context, const std::string& account,
                                          const When& when) {
  std::int64_t undated = 0;
  std::int64_t too_old = 0;
  const auto window = days_of(when);
  KELM_TRY(auto ledger,
           AccountLedger::read(context.store, account, false, false, [&](const LedgerPick& pick) {
             // Both counts are taken ahead of the returns, so they cover the open asks that the
             // list leaves out as well; they feed the paragraphs and the summary.
             undated += pick.due_at ? 0 : 1;
             too_old += pick.due_trust == DueTrust::kTooOld ? 1 : 0;
             // Without a window the trust alone decides. With one, a date too old to trust is kept
             // out even if it lies inside the period, and due_at is tested before it is
             // dereferenced.
             if (!window) return pick.due_trust == DueTrust::kPassed;
             return pick.due_trust != DueTrust::kTooOld && pick.due_at &&
                    day_within(context, *pick.due_at, window->first, window->second);
           }));
  Picks listed = every_pick(ledger);
  KELM_TRY_VOID(order_shown(context, ledger, listed, due_first));
  const auto k = static_cast<std::int64_t>(listed.size());
  const std::string phrase = describe_when(when, context.today);
  std::string heading = k == 0 ? fmt::format("Nothing on the ledger is due {}.", phrase)
                               : fmt::format("**{}** due {}:", count_phrase(k, "thing is", "things are"), phrase);
  std::vector<std::string> paragraphs;
  if (undated > 0) {
    paragraphs.push_back(fmt::format("_{} open {} no resolved date and {} not counted here._", undated,
                                     undated == 1 ? "obligation has" : "obligations have",
                                     undated == 1 ? "is" : "are"));
  }
  if (too_old > 0) {
    paragraphs.push_back(
        fmt::format("_{} carry a date too far back to trust — not called overdue._", too_old));
  }
  return answered(
      context, ledger, std::move(heading), listed,
      fmt::format("due {}: {} ({} undated, {} too old to trust)", phrase, k, undated, too_old),
      paragraphs);
}

// Reads settled obligations as well, because the question is what appeared in the period, not what
// is still owed. The newest come first.
ArmResult obligations_since_answer(AnswerContext& context, const std::string& account, Side side,
                                   const When& when) {
  const auto window = days_of(when);
  if (!window) return std::optional<AnswerBody>();
  KELM_TRY(auto ledger,
           AccountLedger::read(context.store, account, true, false, [&](const LedgerPick& pick) {
             return of_side(pick, side) &&
                    day_within(context, pick.first_seen_at, window->first, window->second);
           }));
  Picks listed = every_pick(ledger);
  KELM_TRY_VOID(order_shown(context, ledger, listed, [](const LedgerPick& a, const LedgerPick& b) {
    return a.first_seen_at > b.first_seen_at;
  }));
  const auto k = static_cast<std::int64_t>(listed.size());
  std::int64_t still_open = 0;
  // Runs over the whole list rather than the records shown, so the open count has the same base as
  // k, as in 9 obligations with 4 still open. Ordering must therefore leave the list at its full
  // length.
  for (const auto* pick : listed) still_open += pick->open() ? 1 : 0;
  const std::string verb = side == Side::kMine     ? "you took on"
                           : side == Side::kTheirs ? "others took on"
                                                   : "came onto the ledger";
  const std::string phrase = describe_when(when, context.today);
  std::string heading =
      k == 0 ? fmt::format("Nothing {} {}, as far as the ledger saw.", verb, phrase)
             : fmt::format("**{}** {} {}; {} still open:", count_phrase(k, "obligation", "obligations"),
                           verb, phrase, still_open);
  return wrap(answered(context, ledger, std::move(heading), listed,
                       fmt::format("obligations since {} ({}): {} ({} open)", phrase,
                                   side_word(side), k, still_open)));
}

// The filter counts the open obligations it is given and keeps the undated ones, which gives the
// heading both numbers: 3 undated among 8 reads as 3 of 8. Those seen first come first, as there
// is no due date to order by.
Result<AnswerBody> obligations_undated_answer(AnswerContext& context, const std::string& account) {
  std::int64_t total = 0;
  KELM_TRY(auto ledger,
           AccountLedger::read(context.store, account, false, false, [&](const LedgerPick& pick) {
             ++total;
             return !pick.due_at;
           }));
  Picks listed = every_pick(ledger);
  KELM_TRY_VOID(order_shown(context, ledger, listed, first_seen_first));
  const auto k = static_cast<std::int64_t>(listed.size());
  std::string heading =
      k > 0 ? fmt::format("**{}** of {} open obligations have no resolved date:", k, total)
            : fmt::format("Every one of the {} open obligations has a resolved date.", total);
  return answered(context, ledger, std::move(heading), listed,
                  fmt::format("undated: {} of {}", k, total));
}

// Orders the open asks of one side by when they were first seen and names the first in the
// heading. Since the heading needs the record's text, the records are read here and passed to the
// overload that takes them, which spares a second read.
Result<AnswerBody> obligations_oldest_answer(AnswerContext& context, const std::string& account,
                                             Side side) {
  KELM_TRY(auto ledger,
           AccountLedger::read(context.store, account, false, false,
                               [&](const LedgerPick& pick) { return of_side(pick, side); }));
  Picks listed = every_pick(ledger);
  KELM_TRY_VOID(order_shown(context, ledger, listed, first_seen_first));
  KELM_TRY(auto shown, shown_records(context, ledger, listed));
  // front() below needs at least one record, so the empty case leaves here with a heading and the
  // footer.
  if (shown.empty()) {
    return answered(context, "Nothing open on the ledger.", {}, 0, "oldest open: none");
  }
  const Obligation& oldest = shown.front();
  const std::string noun = side == Side::kMine     ? "thing you owe"
                           : side == Side::kTheirs ? "thing owed to you"
                                                   : "obligation";
  const std::string action = trim(oldest.action_text);
  std::string heading = fmt::format(
      "The oldest open {} is **{}** — on the ledger since {}, {} ago:", noun, md(action),
      format_when(context, oldest.first_seen_at),
      count_phrase(days_since(context, oldest.first_seen_at), "day", "days"));
  return answered(
      context, std::move(heading), shown, listed.size(),
      fmt::format("oldest open ({}): {} since {}", side_word(side), action, oldest.first_seen_at));
}

bool same_address(std::string_view a, std::string_view b) { return ascii_lower(a) == ascii_lower(b); }

bool any_address(std::string_view owed_by, const std::vector<std::string>& addresses) {
  for (const auto& address : addresses) {
    if (same_address(owed_by, address)) return true;
  }
  return false;
}

// Joins two views: the conversations the person has written in, and the address an obligation is
// owed by. The work sits in the callback because the person, who may have several addresses, must
// be resolved first.
ArmResult obligations_with_answer(AnswerContext& context, const Intent& intent) {
  return with_correspondent(context, *intent.who, [&](const Correspondent& person) -> ArmResult {
    KELM_TRY(auto account, index::mail_account(context.store));
    if (!account) return std::optional<AnswerBody>();
    const auto own = owner_addresses(context);
    // A set, since a conversation in which the person used two addresses comes back for both of
    // them.
    std::set<std::string, std::less<>> conversations;
    for (const auto& address : person.addresses) {
      KELM_TRY(auto chains, index::chains_with_sender(context.store, address, kChainsPerAddress));
      for (const auto& chain : chains) conversations.insert(chain.id);
    }
    // Counts what the ledger holds open in total, so that an empty answer about this person can
    // say how much there is besides.
    std::int64_t total = 0;
    KELM_TRY(auto ledger,
             AccountLedger::read(context.store, *account, false, true, [&](const LedgerPick& pick) {
               ++total;
               // Two conditions have to meet: the person has written in the conversation, and the
               // next move or the debt is the owner's. Without the first, what the owner owes to
               // others would be listed under this person. A shared ask counts as mine when
               // owed_by is one of the owner's addresses.
               const bool mine = conversations.contains(pick.chain_id) &&
                                 (pick.ball_in_court == ledger::BallInCourt::kMe || any_address(pick.owed_by, own));
               // Their side needs no conversation check, because owed_by already names the person.
               const bool theirs = any_address(pick.owed_by, person.addresses);
               return intent.side == Side::kMine     ? mine
                      : intent.side == Side::kTheirs ? theirs
                                                     : (mine || theirs);
             }));
    Picks listed = every_pick(ledger);
    KELM_TRY_VOID(order_shown(context, ledger, listed, due_first));
    const auto k = static_cast<std::int64_t>(listed.size());
    const std::string things = count_phrase(k, "thing", "things");
    const std::string label = md(person.label);
    const std::string addresses = md(address_list(person));
    std::string heading;
    if (k > 0) {
      heading = intent.side == Side::kMine     ? fmt::format("**{}** you owe **{}**:", things, label)
                : intent.side == Side::kTheirs ? fmt::format("**{}** **{}** owes you:", things, label)
                                               : fmt::format("**{}** open between you and **{}**:", things, label);
    } else if (intent.side == Side::kMine) {
      heading = fmt::format("Nothing open that you owe **{}** ({}). {} open on the ledger in total.", label,
                            addresses, total);
    } else if (intent.side == Side::kTheirs) {
      heading = fmt::format("Nothing open that **{}** ({}) owes you. {} open on the ledger in total.", label,
                            addresses, total);
    } else {
      heading = fmt::format("Nothing open between you and **{}** ({}). {} open on the ledger in total.",
                            label, addresses, total);
    }
    return wrap(answered(context, ledger, std::move(heading), listed,
                         fmt::format("obligations with {} ({}): {}", address_list(person),
                                     side_word(intent.side), k)));
  });
}

ArmResult settled_since_answer(AnswerContext& context, const std::string& account, const When& when) {
  const auto window = days_of(when);
  if (!window) return std::optional<AnswerBody>();
  // Only a decided obligation can be settled: the logs are read, not the whole ledger.
  KELM_TRY(
      auto ledger,
      AccountLedger::read_decided(context.store, account, [&](const ledger::Standing& standing) {
        // A standing can also say that the obligation is open, so kOpen is passed over. The period
        // is tested against the moment of the standing, not the due date or the first sighting.
        return standing.verdict != ledger::ObligationVerdict::kOpen &&
               day_within(context, standing.at, window->first, window->second);
      }));
  Picks listed = every_pick(ledger);
  KELM_TRY_VOID(order_shown(context, ledger, listed, [](const LedgerPick& a, const LedgerPick& b) {
    // The picks must carry a standing for this dereference and for the count below; they come from
    // read_decided, whose filter works on that standing.
    return a.standing->at > b.standing->at;
  }));
  const auto k = static_cast<std::int64_t>(listed.size());
  // k is split in two: with 5 settled and 2 marked settled_by_person, the heading says 2 by you
  // and 3 by Kelm.
  std::int64_t by_you = 0;
  for (const auto* pick : listed) by_you += pick->standing->settled_by_person ? 1 : 0;
  const std::string phrase = describe_when(when, context.today);
  std::string heading =
      k == 0 ? fmt::format("Nothing was settled {}.", phrase)
             : fmt::format("**{}** settled {} — {} by you, {} by Kelm:",
                           count_phrase(k, "obligation", "obligations"), phrase, by_you, k - by_you);
  return wrap(answered(context, ledger, std::move(heading), listed,
                       fmt::format("settled {}: {}", phrase, k)));
}

}  // namespace

// Picks the answer for the ledger kinds. Those about a period give none when the intent carries no
// when, and wrap turns a plain Result into an ArmResult.
ArmResult ledger_arm(AnswerContext& context, const Intent& intent) {
  // What aged past the age rule since it was stored is retired first, as the ledger's own lists
  // do, so that an answer never calls it owed.
  KELM_TRY(auto account, index::mail_account(context.store));
  // Without an account there is nothing to retire. A failure here is returned as the error before
  // a list is read.
  if (account) {
    KELM_TRY_VOID(
        ledger::retire_aged(context.store, *account, format_rfc3339(context.now.instant)));
  }
  // Handled ahead of the account check, so the person is resolved first and a missing account is
  // dealt with inside that answer.
  if (intent.kind == K::kObligationsWith) {
    if (!intent.who) return std::optional<AnswerBody>();
    return obligations_with_answer(context, intent);
  }
  if (!account) return std::optional<AnswerBody>();
  switch (intent.kind) {
    case K::kObligations:
      return wrap(obligations_answer(context, *account, intent.side));
    case K::kObligationsDue:
      if (!intent.when) return std::optional<AnswerBody>();
      return wrap(obligations_due_answer(context, *account, *intent.when));
    case K::kObligationsSince:
      if (!intent.when) return std::optional<AnswerBody>();
      return obligations_since_answer(context, *account, intent.side, *intent.when);
    case K::kObligationsUndated:
      return wrap(obligations_undated_answer(context, *account));
    case K::kObligationsOldest:
      return wrap(obligations_oldest_answer(context, *account, intent.side));
    case K::kSettledSince:
      if (!intent.when) return std::optional<AnswerBody>();
      return settled_since_answer(context, *account, *intent.when);
    default:
      return std::optional<AnswerBody>();
  }
}

}  // namespace kelm::answers
