// The answers read off the threads and conversation chains: who waits on whom, the threads
// chased twice, the threads with one person, the first contact with them, and the live chains.

#include <date/tz.h>
#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <exception>
#include <limits>
#include <numeric>
#include <optional>
#include <unordered_set>

#include "answers/arms.h"
#include "core/text.h"
#include "index/chains.h"
#include "index/messages.h"
#include "index/people.h"
#include "index/search.h"

namespace kelm::answers {

namespace {

using K = IntentKind;
// How far back both waiting questions look. The notes print the constant, so text and window
// change together.
constexpr int kWaitingDays = 30;
// The note in chased_twice_answer has its 90 written out, so the two have to be changed together.
constexpr int kChasedDays = 90;
// Counted in local calendar days, not in spans of 24 hours.
constexpr std::int64_t kOldEnough = 2;
// Handed to the read of recent chains; the asked period is applied to what that returns.
constexpr std::int64_t kRecentChains = 200;

// Wraps rows with the subject and the sender's name still unset. fill_thread_details supplies
// those later, and only for the threads that will be shown.
std::vector<Thread> threads_of(std::vector<index::ThreadOverview> rows) {
  std::vector<Thread> threads;
  threads.reserve(rows.size());
  for (auto& row : rows) threads.push_back(Thread{std::move(row), std::nullopt, std::nullopt});
  return threads;
}

// The threads of the overview since that instant, among the candidates, which `keep` keeps,
// oldest activity first; threads of equal activity stay in thread order. Only the first `limit`
// kept threads become answer threads; `count` is how many were kept.
struct Kept {
  // Holds no more than the limit, so its size must not be used as the number found; that is
  // `count`.
  std::vector<Thread> threads;
  std::int64_t count = 0;
};
template <class Keep>
Result<Kept> kept_since(AnswerContext& context, std::string_view since,
                        index::Candidates candidates, Keep keep, std::size_t limit) {
  KELM_TRY(auto rows,
           index::kept_threads_oldest_first(context.store, since, candidates, keep, limit));
  Kept kept;
  kept.count = rows.count;
  kept.threads.reserve(rows.first.size());
  for (auto& row : rows.first) {
    kept.threads.push_back(Thread{std::move(row), std::nullopt, std::nullopt});
  }
  return kept;
}

// Whether the address is one of the lower-cased owner addresses, ignoring ASCII letter case.
bool owner_address(const std::vector<std::string>& owners, std::string_view address) {
  // Only the address is folded, so the caller must pass owners already in lower case. The sizes
  // are compared first because std::equal reads as many characters of the address as the owner
  // has.
  return std::any_of(owners.begin(), owners.end(), [&](const std::string& owner) {
    return owner.size() == address.size() &&
           std::equal(owner.begin(), owner.end(), address.begin(), [](char a, char b) {
             // Shifts A to Z into lower case and leaves every other byte as it is, so nothing
             // depends on the locale.
             return a == (b >= 'A' && b <= 'Z' ? static_cast<char>(b - 'A' + 'a') : b);
           });
  });
}

// A message from 23:50 on Monday is old enough from midnight on Wednesday, as the dates are then
// two apart. An instant with no readable date counts as not old.
bool old_enough(const AnswerContext& context, const index::ThreadFacts& facts) {
  auto day = local_date_of(context, facts.last_at);
  return day && (context.today - *day).count() >= kOldEnough;
}

// Whether an instant's local date is on or before a given day, found without converting the
// instant to local time where that is sure: over a stretch of one UTC offset the local date only
// grows with the instant, so inside the stretch that holds the first instant of the next local
// day, an instant is on or before the day exactly when it is earlier than that instant. Elsewhere
// (a clock changed near the cut, an unreadable instant) the caller converts it.
class LocalDayCut {
 public:
  LocalDayCut(const AnswerContext& context, Day last_day) {
    // The first moment that no longer belongs to `last_day`. With the 8th as last day this is
    // 00:00 on the 9th, local time.
    const date::local_seconds next_midnight((last_day + date::days(1)).time_since_epoch());
    const date::time_zone* zone = context.now.zone;
    if (zone == nullptr) {
      // Local time is UTC: one stretch without end.
      cut_ = date::sys_seconds(next_midnight.time_since_epoch());
      from_ = date::sys_seconds::min();
      to_ = date::sys_seconds::max();
      return;
    }
    // A lookup that throws leaves the stretch empty, so every instant is then converted in the
    // ordinary way.
    try {
      // The offset in force at that midnight read as UTC gives a first cut, which counts only
      // when the stretch of that offset holds it.
      const date::sys_seconds guess(next_midnight.time_since_epoch());
      const auto offset = zone->get_info(guess).offset;
      // At an offset of +02:00, midnight on the 9th becomes 22:00 UTC on the 8th.
      const date::sys_seconds cut(next_midnight.time_since_epoch() - offset);
      const date::sys_info info = zone->get_info(cut);
      // The guess and the cut fall under different offsets, so the cut cannot be relied on.
      // Returning before the members are set keeps the stretch empty.
      if (info.offset != offset) return;
      cut_ = cut;
      from_ = info.begin;
      to_ = info.end;
    } catch (const std::exception&) {
    }
  }

  // The answer when it is sure; none when the instant must be converted.
  std::optional<bool> on_or_before(std::string_view instant) const {
    // Both ends start out equal, so this catches the case where the constructor found no usable
    // stretch.
    if (!(from_ < to_)) return std::nullopt;
    auto parsed = parse_rfc3339(instant);
    if (!parsed) return std::nullopt;
    // Flooring cannot carry an instant over the cut, which is itself a whole second: 21:59:59.9
    // stays before 22:00:00.
    const auto seconds = date::floor<std::chrono::seconds>(*parsed);
    // Outside the stretch another offset may apply, and comparing with the cut would no longer
    // settle the local date.
    if (seconds < from_ || !(seconds < to_)) return std::nullopt;
    return seconds < cut_;
  }

 private:
  // The first instant of the day after the last day, in UTC. It has meaning only while the stretch
  // below is not empty.
  date::sys_seconds cut_{};
  // The stretch [from_, to_) of one offset holding the cut; empty when there is none.
  date::sys_seconds from_{};
  date::sys_seconds to_{};
};

// old_enough, from the cut where it answers.
class OldEnough {
 public:
  // At least kOldEnough days old is the same as dated on or before today minus kOldEnough, which
  // is the day handed to the cut.
  explicit OldEnough(const AnswerContext& context)
      : context_(context), cut_(context, context.today - date::days(kOldEnough)) {}
  bool operator()(const index::ThreadFacts& facts) const {
    // Most of the saving lies here: a sure answer needs no conversion to local time, and the
    // fallback gives the same verdict the slow way.
    if (auto sure = cut_.on_or_before(facts.last_at)) return *sure;
    return old_enough(context_, facts);
  }

 private:
  // Held by reference, so an OldEnough must not outlive the context it was built from.
  const AnswerContext& context_;
  LocalDayCut cut_;
};

ArmResult awaiting_my_reply_answer(AnswerContext& context, std::optional<std::uint32_t> days) {
  const std::string since = day_start(context, context.today - date::days(kWaitingDays));
  std::vector<std::string> owners = owner_addresses(context);
  // owner_address compares against lower-case owners, so without this step an owner stored with
  // capitals would not match.
  for (auto& owner : owners) owner = ascii_lower(owner);
  // Built once, ahead of the scan, so the zone is consulted here and not again for each thread the
  // cut can settle.
  const OldEnough old(context);
  auto waiting = [&](const index::ThreadFacts& o) {
    if (o.newest_outbound || !o.human) return false;
    // A newest message from one of the owner's own addresses does not count as someone waiting,
    // even when it is not flagged as outgoing.
    if (owner_address(owners, o.newest_from)) return false;
    // One of the three is enough. A thread you have not written in, not marked as wanting a reply
    // and last active yesterday is left out, and enters once its date is two days back.
    if (!(o.needs_reply_any || o.out_n > 0 || old(o))) return false;
    // The narrowing keeps the boundary: with `days` at 7, a thread from five days ago is dropped
    // and one from exactly seven days ago stays.
    return !(days && days_since(context, o.last_at) < static_cast<std::int64_t>(*days));
  };
  // Only the listed threads are read whole; the others are counted.
  KELM_TRY(auto waiting_threads,
           kept_since(context, since, index::Candidates::kEveryThread, waiting, kListed));
  auto& kept = waiting_threads.threads;
  // Must come before thread_lines and thread_sources, which print the subject and sender set here.
  KELM_TRY_VOID(fill_thread_details(context, kept, kListed));
  const std::string note = fmt::format(
      "_Threads from the last {} days where a person wrote last: ones you had already replied in, "
      "ones triage marked as wanting a reply, and anything older than {} days{}._",
      kWaitingDays, kOldEnough, days ? fmt::format(" — narrowed to older than {} days", *days) : "");
  AnswerBody body;
  body.exactness = Exactness::kApproximate;
  // The full count, as `kept` has been cut to kListed; list_cut needs both numbers.
  const std::int64_t k = waiting_threads.count;
  if (k == 0) {
    body.text = "Nobody is waiting on a reply from you.\n\n" + note;
    body.summary = "awaiting my reply: none";
  } else {
    body.text = fmt::format("**{}** waiting on you, oldest first:\n\n{}{}\n\n{}",
                            count_phrase(k, "thread", "threads"), thread_lines(context, kept, kListed),
                            list_cut(k, std::min<std::int64_t>(k, kListed)), note);
    body.summary = fmt::format("awaiting my reply: {}", k);
    body.sources = thread_sources(kept, kListed);
  }
  return wrap(finished(context, std::move(body)));
}

ArmResult awaiting_their_reply_answer(AnswerContext& context, const std::optional<When>& when) {
  std::string since;
  std::optional<std::string> until;
  if (!when || when->form == WhenForm::kOverdue) {
    since = day_start(context, context.today - date::days(kWaitingDays));
  } else {
    auto window = when_window(context, *when);
    since = window->first;
    // An exclusive end. Without a stated period it stays unset and only the start limits the
    // search.
    until = window->second;
  }
  const OldEnough old(context);
  auto unanswered = [&](const index::ThreadFacts& o) {
    // `n` counts all messages and `out_n` yours. Three of three means nobody else ever wrote, so
    // there is no reply to wait for; two of three passes.
    if (!o.newest_outbound || o.n <= o.out_n) return false;
    if (until && !(o.last_at < *until)) return false;
    // When a period was asked for, it takes the place of the age test, so a message sent this
    // morning can count in an answer about today.
    return when || old(o);
  };
  // The candidates are exactly the threads ending on an outgoing message after someone else's.
  KELM_TRY(auto unanswered_threads,
           kept_since(context, since, index::Candidates::kEndingOnOutgoing, unanswered, kListed));
  auto& kept = unanswered_threads.threads;
  KELM_TRY_VOID(fill_thread_details(context, kept, kListed));
  // Begins with a space because it is set directly behind a word in both texts and in the summary.
  const std::string sent = when ? " sent " + describe_when(*when, context.today) : "";
  const std::string narrowing =
      when ? "" : fmt::format(", unanswered for {}+ days, from the last {} days", kOldEnough, kWaitingDays);
  const std::string note = fmt::format(
      "_Threads where you wrote last and someone else had written before{} — a message to a new "
      "address with no reply yet is not in the index as a thread with them._",
      narrowing);
  AnswerBody body;
  body.exactness = Exactness::kApproximate;
  const std::int64_t k = unanswered_threads.count;
  if (k == 0) {
    body.text = fmt::format("Nothing{} is waiting on a reply from anyone else.\n\n{}\n\n{}", sent, note,
                            kThreadCaveat);
    body.summary = fmt::format("awaiting their reply{}: none", sent);
  } else {
    body.text = fmt::format("**{}**{} still unanswered, oldest first:\n\n{}{}\n\n{}\n\n{}",
                            count_phrase(k, "thread", "threads"), sent,
                            thread_lines(context, kept, kListed),
                            list_cut(k, std::min<std::int64_t>(k, kListed)), note, kThreadCaveat);
    body.summary = fmt::format("awaiting their reply{}: {}", sent, k);
    body.sources = thread_sources(kept, kListed);
  }
  return wrap(finished(context, std::move(body)));
}

ArmResult chased_twice_answer(AnswerContext& context) {
  const std::string since = day_start(context, context.today - date::days(kChasedDays));
  auto chased_candidate = [](const index::ThreadFacts& o) {
    // Necessary but not sufficient: two outgoing messages may have a reply between them. Whether
    // the last two are both yours is checked below.
    return o.newest_outbound && o.out_n >= 2 && o.n > o.out_n;
  };
  // Read without a limit because a second filter follows. Cutting here could drop threads that
  // really were chased and would make the count wrong.
  KELM_TRY(auto chased_candidates,
           kept_since(context, since, index::Candidates::kEndingOnOutgoing, chased_candidate,
                      std::numeric_limits<std::size_t>::max()));
  auto& candidates = chased_candidates.threads;
  // Each candidate's newest messages are read newest activity first, as the overview lists them.
  std::vector<std::uint32_t> newest_first(candidates.size());
  std::iota(newest_first.begin(), newest_first.end(), std::uint32_t{0});
  std::stable_sort(newest_first.begin(), newest_first.end(), [&](std::uint32_t a, std::uint32_t b) {
    return candidates[a].overview.last_at > candidates[b].overview.last_at;
  });
  // Views into the ids held by `candidates`, which must stay untouched until the call below has
  // returned.
  std::vector<std::string_view> ids;
  ids.reserve(candidates.size());
  for (std::uint32_t i : newest_first) ids.push_back(candidates[i].overview.thread_id);
  KELM_TRY(auto two_outbound, index::ends_on_two_outbound(context.store, ids));
  std::vector<bool> chased(candidates.size(), false);
  // Brings the results back to the candidates' own order. If the newest of three is candidate 2,
  // `newest_first` starts with 2 and `two_outbound[0]` is about that one.
  for (std::size_t k = 0; k < newest_first.size(); ++k) chased[newest_first[k]] = two_outbound[k];
  std::vector<Thread> kept;
  for (std::size_t i = 0; i < candidates.size(); ++i) {
    if (chased[i]) kept.push_back(std::move(candidates[i]));
  }
  const std::string note =
      "_Threads from the last 90 days ending on two of your messages in a row, with someone else "
      "earlier in them._";
  AnswerBody body;
  body.exactness = Exactness::kApproximate;
  const auto k = static_cast<std::int64_t>(kept.size());
  if (k == 0) {
    body.text = "No thread ends on two of your messages with nothing back.\n\n" + note;
    body.summary = "chased twice: none";
  } else {
    // Left until after the filter, so no message is loaded for a candidate that was dropped.
    KELM_TRY_VOID(fill_thread_details(context, kept, kListed));
    body.text = fmt::format("**{}** you have chased twice with nothing back:\n\n{}\n\n{}",
                            count_phrase(k, "thread", "threads"), thread_lines(context, kept, kListed), note);
    body.summary = fmt::format("chased twice: {}", k);
    body.sources = thread_sources(kept, kListed);
  }
  return wrap(finished(context, std::move(body), false));
}

ArmResult threads_with_answer(AnswerContext& context, const Correspondent& correspondent) {
  KELM_TRY(auto threads, threads_with_person(context, correspondent));
  const std::string addresses = address_list(correspondent);
  AnswerBody body;
  if (threads.empty()) {
    body.text = fmt::format("No threads with **{}** ({}) in the index.", md(correspondent.label),
                            md(addresses));
    body.summary = fmt::format("threads with {}: none", addresses);
  } else {
    // Sorting has to come first, because details are filled only for the leading threads.
    threads_newest_first(threads);
    KELM_TRY_VOID(fill_thread_details(context, threads, kListed));
    const auto k = static_cast<std::int64_t>(threads.size());
    std::int64_t theirs = 0;
    // Every thread ends either on their message or on yours, so the rest is found by subtraction:
    // of five threads with two ending on yours, `theirs` is 3.
    for (const auto& thread : threads) theirs += thread.overview.newest_outbound ? 0 : 1;
    body.text = fmt::format("**{}** with **{}**; {} end on their message, {} on yours.\n\n{}{}",
                            count_phrase(k, "thread", "threads"), md(correspondent.label), theirs,
                            k - theirs, thread_lines(context, threads, kListed),
                            list_cut(k, std::min<std::int64_t>(k, kListed)));
    body.summary = fmt::format("threads with {}: {}", addresses, k);
    body.sources = thread_sources(threads, kListed);
  }
  return wrap(finished(context, std::move(body)));
}

ArmResult first_contact_answer(AnswerContext& context, const Correspondent& correspondent) {
  std::vector<index::IndexedMessage> found;
  // Each address gives at most one message, its earliest. The first contact is the earliest among
  // those.
  for (const auto& address : correspondent.addresses) {
    KELM_TRY(auto first, index::first_message_from(context.store, address));
    if (first) found.push_back(std::move(*first));
  }
  const std::string addresses = address_list(correspondent);
  AnswerBody body;
  if (found.empty()) {
    body.text = fmt::format("Nothing from **{}** ({}) in the index.", md(correspondent.label),
                            md(addresses));
    body.summary = fmt::format("first contact {}: none", addresses);
    return wrap(finished(context, std::move(body)));
  }
  // After an ascending sort the front is the oldest message; for equal times the one from the
  // address listed first wins.
  std::stable_sort(found.begin(), found.end(),
                   [](const auto& a, const auto& b) { return a.received_at < b.received_at; });
  const auto& first = found.front();
  std::int64_t total = 0;
  for (const auto& address : correspondent.addresses) {
    // Counted by address and added up, so 3 messages from one address and 4 from another make 7.
    KELM_TRY(std::int64_t n, index::count_messages_from(context.store, address, false, std::nullopt));
    total += n;
  }
  body.text = fmt::format(
      "The first message from **{}** in your index is **{}** — \"{}\", {} ago. {} from them since.",
      md(correspondent.label), format_when(context, first.received_at), md(subject_or_placeholder(first)),
      age_phrase(context, first.received_at), count_phrase(total, "message", "messages"));
  body.summary = fmt::format("first from {}: {}", addresses, first.received_at);
  body.sources.push_back(answer_item_from_message(first));
  return wrap(finished(context, std::move(body), false));
}

std::string chain_title(const index::Chain& chain) { return chain.title.value_or("(untitled)"); }

ArmResult active_chains_answer(AnswerContext& context, const std::optional<When>& when) {
  std::string since;
  std::optional<std::string> until;
  std::string phrase;
  if (!when || when->form == WhenForm::kOverdue) {
    // Today is itself one of the seven days, hence the 6.
    since = day_start(context, context.today - date::days(6));
    phrase = "in the last 7 days";
  } else {
    auto window = when_window(context, *when);
    since = window->first;
    until = window->second;
    phrase = describe_when(*when, context.today);
  }
  KELM_TRY(auto chains, index::recent_chains(context.store, kRecentChains));
  std::vector<index::Chain> kept;
  for (auto& chain : chains) {
    // A chain with no recorded last message cannot be placed in a period and is passed over, so
    // the kept ones all have a time.
    if (!chain.last_message_at || *chain.last_message_at < since) continue;
    if (until && !(*chain.last_message_at < *until)) continue;
    kept.push_back(std::move(chain));
  }
  AnswerBody body;
  body.exactness = Exactness::kApproximate;
  const auto k = static_cast<std::int64_t>(kept.size());
  if (k == 0) {
    body.text = fmt::format("No conversation had a message {}.", phrase);
    body.summary = fmt::format("active chains {}: none", phrase);
  } else {
    std::vector<std::string> lines;
    // Lines and sources are filled in the same loop, so exactly the listed conversations are
    // cited.
    for (std::size_t i = 0; i < kept.size() && i < kListed; ++i) {
      const auto& chain = kept[i];
      lines.push_back(fmt::format("- **{}** — {}, last {}", md(chain_title(chain)),
                                  count_phrase(chain.message_count, "message", "messages"),
                                  chain.last_message_at ? format_when(context, *chain.last_message_at) : ""));
      body.sources.push_back(AnswerSource{SourceKind::kChain, chain.id, chain_title(chain), chain.last_message_at});
    }
    body.text = fmt::format(
        "**{}** had a message {}:\n\n{}{}\n\n_\"Live\" here means a message in that window — nothing "
        "more._",
        count_phrase(k, "conversation", "conversations"), phrase, join(lines, "\n"),
        list_cut(k, std::min<std::int64_t>(k, kListed)));
    body.summary = fmt::format("active chains {}: {}", phrase, k);
  }
  return wrap(finished(context, std::move(body)));
}

}  // namespace

Result<std::vector<Thread>> threads_with_person(AnswerContext& context,
                                                const Correspondent& correspondent) {
  // A set, because a thread in which a person used two of their addresses is found twice and must
  // count once.
  std::unordered_set<std::string> ids;
  for (const auto& address : correspondent.addresses) {
    KELM_TRY(auto some_ids, index::threads_with_sender(context.store, address));
    ids.insert(some_ids.begin(), some_ids.end());
  }
  // Nobody's threads need no overview, so the second read is skipped.
  if (ids.empty()) return std::vector<Thread>();
  KELM_TRY(auto rows, index::thread_overview_of(context.store, ids));
  return threads_of(std::move(rows));
}

// Loads the newest message of each of the first `n` threads. One that is not found leaves its
// thread's fields unset, and the list then shows a placeholder for the subject.
Result<void> fill_thread_details(AnswerContext& context, std::vector<Thread>& threads,
                                 std::size_t n) {
  for (std::size_t i = 0; i < threads.size() && i < n; ++i) {
    KELM_TRY(auto message, index::message_by_id(context.store, threads[i].overview.newest_id));
    if (message) {
      threads[i].subject = message->subject;
      threads[i].sender_name = message->from_name;
    }
  }
  return ok();
}

// Expects the threads in the order to be shown and their details filled for the same `n`. It reads
// nothing from the store itself.
std::string thread_lines(const AnswerContext& context, const std::vector<Thread>& threads,
                         std::size_t n) {
  std::vector<std::string> lines;
  for (std::size_t i = 0; i < threads.size() && i < n; ++i) {
    const auto& thread = threads[i];
    const std::string who = thread.overview.newest_outbound
                                ? "you"
                                : md(display_name_or_address(thread.sender_name, thread.overview.newest_from));
    lines.push_back(fmt::format("- **{}** — {} wrote last, {} ({} ago)", md(thread_subject(thread)), who,
                                format_when(context, thread.overview.last_at),
                                age_phrase(context, thread.overview.last_at)));
  }
  return join(lines, "\n");
}

// The placeholder covers a subject that was never set; an empty one is passed on as it is.
std::string thread_subject(const Thread& thread) { return thread.subject.value_or("(no subject)"); }

void threads_newest_first(std::vector<Thread>& threads) {
  // Stable, so threads with the same last activity keep the order in which they arrived.
  std::stable_sort(threads.begin(), threads.end(), [](const Thread& a, const Thread& b) {
    return a.overview.last_at > b.overview.last_at;
  });
}

AnswerSource thread_source(const Thread& thread) {
  // A thread is cited through its newest message, so the source leads to the message the line
  // speaks of.
  return AnswerSource{SourceKind::kMessage, thread.overview.newest_id, thread_subject(thread), thread.overview.last_at};
}

// Called with the same `n` as thread_lines, so the sources match the listed threads one for one.
std::vector<AnswerSource> thread_sources(const std::vector<Thread>& threads, std::size_t n) {
  std::vector<AnswerSource> sources;
  for (std::size_t i = 0; i < threads.size() && i < n; ++i) sources.push_back(thread_source(threads[i]));
  return sources;
}

// Entry point for the thread questions; kinds it does not handle return without an answer.
ArmResult thread_arm(AnswerContext& context, const Intent& intent) {
  switch (intent.kind) {
    case K::kAwaitingMyReply:
      return awaiting_my_reply_answer(context, intent.days);
    case K::kAwaitingTheirReply:
      return awaiting_their_reply_answer(context, intent.when);
    case K::kChasedTwice:
      return chased_twice_answer(context);
    case K::kActiveChains:
      return active_chains_answer(context, intent.when);
    case K::kThreadsWith:
    case K::kFirstContact:
      // Both questions are about a person, so without one there is nothing to look up.
      if (!intent.who) return std::optional<AnswerBody>();
      // The answer functions need the person's addresses and not just the name asked about.
      // with_correspondent provides them, and the callback picks the answer by kind.
      return with_correspondent(context, *intent.who, [&](const Correspondent& person) -> ArmResult {
        return intent.kind == K::kThreadsWith ? threads_with_answer(context, person)
                                              : first_contact_answer(context, person);
      });
    default:
      return std::optional<AnswerBody>();
  }
}

}  // namespace kelm::answers
