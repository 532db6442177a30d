// The answers about one correspondent or one mail domain: the person resolved from the question's
// words, their mail counted and listed, their newest message, the founder's last word to them and
// who has the last word in their threads.

#include <algorithm>

#include <fmt/format.h>

#include "answers/arms.h"
#include "core/text.h"
#include "index/mailbox.h"
#include "index/messages.h"
#include "index/owner_set.h"
#include "index/people.h"

namespace kelm::answers {

// Added to last_to_answer in both of its outcomes, and to the two reply questions once at least
// one thread has been found. Each of those format strings puts a blank line before it, so it has
// to read as a paragraph of its own.
const std::string_view kThreadCaveat =
    "_Read off the threads — sent mail in this index carries no recipients, so \"to\" means \"in "
    "a thread they wrote in\"._";

namespace {

using K = IntentKind;
using Outcome = WhoResolution::Outcome;
// The largest total for which person_mail_answer writes out a list of read and unread mail. A
// total of 30 is listed; 31 shows just the newest message. Unread questions ignore this limit.
constexpr std::int64_t kListAllUpTo = 30;
// Limits the lines of ambiguity_answer and also its queries, since each listed candidate costs one
// lookup. The heading still counts the full set of candidates.
constexpr std::size_t kAmbiguousLines = 6;
// Applied to the trimmed snippet before it goes through md, so the limit counts the message's own
// characters.
constexpr std::size_t kQuoteChars = 220;

// An address without "@" comes back whole: find gives npos, and substr accepts that as "up to the
// end".
std::string local_part(std::string_view address) {
  return std::string(address.substr(0, address.find('@')));
}

// Splits at the last "@". Text without one is returned whole, so in pick_candidate two different
// bare strings count as two different domains and are not merged.
std::string domain_of(std::string_view address) {
  const std::size_t at = address.rfind('@');
  return std::string(at == std::string_view::npos ? address : address.substr(at + 1));
}

// Runs of blanks give no empty words, because a word is stored only when it has characters. An
// empty or blank text gives an empty list.
std::vector<std::string> words_at_spaces(std::string_view text) {
  std::vector<std::string> words;
  std::string current;
  for (char c : text) {
    if (c == ' ' || c == '\t' || c == '\n' || c == '\r') {
      // The string has just been moved from, which leaves its content unspecified, so the clear
      // after this is what makes the next word start empty.
      if (!current.empty()) words.push_back(std::move(current));
      current.clear();
    } else {
      current += c;
    }
  }
  // The loop stores a word only on reaching a blank, so a last word with nothing after it has to
  // be stored here.
  if (!current.empty()) words.push_back(std::move(current));
  return words;
}



// Read and unread mail over the whole index, added up address by address. It is a query of its own
// because last_from_answer fetches at most three rows for each address and cannot count from them.
Result<std::int64_t> total_from(AnswerContext& context, const Correspondent& correspondent) {
  std::int64_t total = 0;
  for (const auto& address : correspondent.addresses) {
    KELM_TRY(std::int64_t n, index::count_messages_from(context.store, address, false, std::nullopt));
    total += n;
  }
  return total;
}

// Counts and fetches for each address of the person, merges the rows, then picks one of three
// texts: a list, the newest message alone, or a sentence saying there is none. The count and the
// rows use the same unread flag and window, and they have to stay the same for the cut note to be
// right.
ArmResult person_mail_answer(AnswerContext& context, const Correspondent& correspondent,
                             bool unread_only, const std::optional<When>& when) {
  // An overdue time gets a successful result with no body, and it is returned before any query has
  // run.
  if (when && when->form == WhenForm::kOverdue) return std::optional<AnswerBody>();
  const auto window = window_of(context, when);
  std::int64_t total = 0;
  std::vector<index::IndexedMessage> kept;
  // The total takes in each matching message, while kept receives at most kListed rows for each
  // address. With 40 messages at one address and 5 at another the total is 45, whatever number of
  // rows was fetched.
  for (const auto& address : correspondent.addresses) {
    KELM_TRY(std::int64_t n, index::count_messages_from(context.store, address, unread_only, window));
    total += n;
    KELM_TRY(auto rows, index::messages_from(context.store, address, unread_only, window, kListed));
    for (auto& row : rows) kept.push_back(std::move(row));
  }
  // Rows arrive grouped by address, so they are sorted together before the cut. Cutting first
  // could drop a newer message merely because its address came later in the list.
  sort_newest_first(kept);
  if (kept.size() > static_cast<std::size_t>(kListed)) kept.resize(kListed);
  // The leading space belongs to the phrase, so a question without a time leaves no double space
  // in the sentences and summaries that use it.
  const std::string phrase = when ? " " + describe_when(*when, context.today) : "";
  const std::string unread_word = unread_only ? "unread " : "";
  const std::string addresses = address_list(correspondent);
  AnswerBody body;
  if (total > 0) {
    body.text = fmt::format("**{}** {}from **{}** ({}){}.", count_phrase(total, "message", "messages"),
                            unread_word, md(correspondent.label), md(addresses), phrase);
    // Unread mail is listed whatever the total, with list_cut given both the total and the number
    // of rows shown.
    if (unread_only || total <= kListAllUpTo) {
      std::vector<std::string> lines;
      for (const auto& message : kept) lines.push_back(message_line(context, message));
      body.text += "\n\n" + join(lines, "\n") + list_cut(total, static_cast<std::int64_t>(kept.size()));
    } else {
      // Needs at least one row in kept, which the positive total stands for. The line continues a
      // sentence here, so its bullet has to come off first.
      std::string line = message_line(context, kept.front());
      while (line.starts_with("- ")) line.erase(0, 2);
      body.text += "\n\nMost recent: " + line;
    }
    body.sources = answer_items_from_messages(kept);
    body.summary = fmt::format("{}from {}{}: {}", unread_word, addresses, phrase, total);
  } else {
    // The statistics are read just for the empty answer, where the date of the oldest message
    // tells the reader how far back the search could see. An index with no oldest message leaves
    // the phrase out.
    KELM_TRY(const auto* stats, context.index_statistics());
    const std::string age =
        stats->oldest_message ? " since " + format_when(context, *stats->oldest_message) : "";
    body.text = fmt::format("No {}mail from **{}** ({}){} in the index{}.", unread_word,
                            md(correspondent.label), md(addresses), phrase, age);
    body.summary = fmt::format("{}from {}{}: none", unread_word, addresses, phrase);
  }
  KELM_TRY(auto notes, sync_notes(context));
  if (unread_only && total == 0) {
    KELM_TRY(auto facets, index::unread_facets(context.store));
    if (facets.unread_without_flags > 0) {
      notes.push_back(
          "Note: IMAP rows without a read flag are counted as unread, so a real unread count can "
          "only be lower.");
    }
  }
  // Only the text and the notes go through finish_mail_answer; sources and summary stay as the
  // branches above set them.
  KELM_TRY(body.text, finish_mail_answer(context, std::move(body.text), notes));
  return some(std::move(body));
}

// Merges up to three rows from each address and answers with the newest of them all. No window
// applies, so the answer covers the whole index.
Result<AnswerBody> last_from_answer(AnswerContext& context, const Correspondent& correspondent) {
  std::vector<index::IndexedMessage> rows;
  for (const auto& address : correspondent.addresses) {
    KELM_TRY(auto some_rows, index::messages_from(context.store, address, false, std::nullopt, 3));
    for (auto& row : some_rows) rows.push_back(std::move(row));
  }
  // The front row is the answer, so the merged rows must be in order before it is read.
  sort_newest_first(rows);
  const std::string addresses = address_list(correspondent);
  AnswerBody body;
  if (rows.empty()) {
    body.text = fmt::format("Nothing from **{}** ({}) in the index.", md(correspondent.label),
                            md(addresses));
    body.summary = fmt::format("last from {}: none", addresses);
    return finished(context, std::move(body));
  }
  const auto& newest = rows.front();
  KELM_TRY(std::int64_t total, total_from(context, correspondent));
  body.text = fmt::format("**{}** last emailed you **{}** — \"{}\" ({} ago).", md(correspondent.label),
                          format_when(context, newest.received_at),
                          md(subject_or_placeholder(newest)), age_phrase(context, newest.received_at));
  // A snippet can be missing or hold only blanks. Both are passed over, as a quote mark with
  // nothing behind it would otherwise end up in the text.
  if (newest.snippet) {
    const std::string snippet = trim(*newest.snippet);
    if (!snippet.empty()) body.text += "\n\n> " + md(cut_chars(snippet, kQuoteChars));
  }
  body.text += fmt::format("\n\n{} from them in total.", count_phrase(total, "message", "messages"));
  // The summary keeps received_at as stored, while the text above shows it through format_when.
  body.summary = fmt::format("last from {}: {} \"{}\"", addresses, newest.received_at,
                             subject_or_placeholder(newest));
  body.sources.push_back(answer_item_from_message(newest));
  return finished(context, std::move(body));
}

// Covers the mail of a whole domain without resolving a person. The count and the rows come from
// two queries on the same domain and window, and count_only affects nothing but whether the rows
// are written out.
Result<AnswerBody> domain_mail_answer(AnswerContext& context, const std::string& domain,
                                      const std::optional<When>& when, bool count_only) {
  const auto window = window_of(context, when);
  KELM_TRY(std::int64_t total, index::count_messages_from_like(context.store, domain, window));
  KELM_TRY(auto rows, index::messages_from_like(context.store, domain, window, kListed));
  const std::string phrase = when ? " " + describe_when(*when, context.today) : "";
  AnswerBody body;
  if (total > 0) {
    body.text = fmt::format("**{}** from people at **{}**{}.", count_phrase(total, "message", "messages"),
                            md(domain), phrase);
    // A "how many" question gets its list only while the total fits in kListed, a total equal to
    // kListed included. A question that asked for the mail is listed at any total, with list_cut
    // told how many rows were shown.
    if (!(count_only && total > static_cast<std::int64_t>(kListed))) {
      std::vector<std::string> lines;
      for (const auto& row : rows) lines.push_back(message_line(context, row));
      body.text += "\n\n" + join(lines, "\n") + list_cut(total, static_cast<std::int64_t>(rows.size()));
    }
    // The sources are filled even when the text gives just the count.
    body.sources = answer_items_from_messages(rows);
    body.summary = fmt::format("from @{}{}: {}", domain, phrase, total);
  } else {
    body.text = fmt::format("Nothing from anyone at **{}**{} in the index.", md(domain), phrase);
    body.summary = fmt::format("from @{}{}: none", domain, phrase);
  }
  return finished(context, std::move(body));
}

// Looks for the owner's newest message among the rows replies_to_sender gives for each address, up
// to three apiece. The result speaks of a shared thread and not of a recipient, so both texts
// carry the caveat.
Result<AnswerBody> last_to_answer(AnswerContext& context, const Correspondent& correspondent) {
  std::vector<index::IndexedMessage> sent;
  for (const auto& address : correspondent.addresses) {
    KELM_TRY(auto rows, index::replies_to_sender(context.store, address, 3));
    for (auto& row : rows) sent.push_back(std::move(row));
  }
  sort_newest_first(sent);
  const std::string addresses = address_list(correspondent);
  AnswerBody body;
  if (sent.empty()) {
    body.text = fmt::format("No message from you in any thread with **{}** ({}).\n\n{}",
                            md(correspondent.label), md(addresses), kThreadCaveat);
    body.summary = fmt::format("last to {}: none", addresses);
  } else {
    const auto& newest = sent.front();
    body.text = fmt::format(
        "You last wrote in a thread with **{}** on **{}** — \"{}\" ({} ago).\n\n{}",
        md(correspondent.label), format_when(context, newest.received_at),
        md(subject_or_placeholder(newest)), age_phrase(context, newest.received_at), kThreadCaveat);
    body.summary = fmt::format("last to {}: {} \"{}\"", addresses, newest.received_at,
                               subject_or_placeholder(newest));
    body.sources.push_back(answer_item_from_message(newest));
  }
  return finished(context, std::move(body));
}

// Decides thread by thread: the waiting ones are gathered first, and their number picks between
// "Not yet" with a list and "Yes" with the latest thread. A person with no threads gets a separate
// answer, which also keeps threads.front() below from being read on an empty list.
Result<AnswerBody> have_i_replied_answer(AnswerContext& context, const Correspondent& correspondent) {
  KELM_TRY(auto threads, threads_with_person(context, correspondent));
  const std::string addresses = address_list(correspondent);
  AnswerBody body;
  if (threads.empty()) {
    body.text = fmt::format("Nothing from **{}** ({}) in the index, so there is nothing to have replied to.",
                            md(correspondent.label), md(addresses));
    body.summary = fmt::format("replied to {}: nothing to reply to", addresses);
    return finished(context, std::move(body));
  }
  // Sorted before the loop, because waiting takes over this order and the first ten of it are what
  // the reader sees.
  threads_newest_first(threads);
  std::vector<Thread> waiting;
  for (const auto& thread : threads) {
    // A thread waits on the owner when its newest message is inbound and its sender is one of this
    // person's addresses. A thread that somebody else wrote in last is not counted as waiting.
    const bool theirs = std::find(correspondent.addresses.begin(), correspondent.addresses.end(),
                                  thread.overview.newest_from) != correspondent.addresses.end();
    if (!thread.overview.newest_outbound && theirs) waiting.push_back(thread);
  }
  const std::size_t w = waiting.size();
  if (w > 0) {
    // The details go into the copies held by waiting, before thread_lines reads them. The 10 here,
    // in thread_lines and in thread_sources has to stay the same number, while w still counts the
    // threads beyond it.
    KELM_TRY_VOID(fill_thread_details(context, waiting, 10));
    body.text = fmt::format("**Not yet** — {} with **{}** {} waiting on you:\n\n{}\n\n{}",
                            count_phrase(static_cast<std::int64_t>(w), "thread", "threads"),
                            md(correspondent.label), w == 1 ? "is" : "are",
                            thread_lines(context, waiting, 10), kThreadCaveat);
    body.sources = thread_sources(waiting, 10);
  } else {
    // Only the front thread is quoted, so it is the only one whose details are asked for.
    KELM_TRY_VOID(fill_thread_details(context, threads, 1));
    const Thread& latest = threads.front();
    body.text = fmt::format(
        "**Yes.** The last word in every thread with **{}** is yours — most recently \"{}\", {}.\n\n{}",
        md(correspondent.label), md(thread_subject(latest)), format_when(context, latest.overview.last_at),
        kThreadCaveat);
  }
  body.summary = fmt::format("replied to {}: {} threads waiting on me", addresses, w);
  return finished(context, std::move(body));
}

// The newest thread alone decides between "Not yet" and "Yes"; the others add no more than a tally
// sentence. Sorting and the detail call therefore have to come before latest is read.
Result<AnswerBody> did_they_reply_answer(AnswerContext& context, const Correspondent& correspondent) {
  KELM_TRY(auto threads, threads_with_person(context, correspondent));
  const std::string addresses = address_list(correspondent);
  AnswerBody body;
  if (threads.empty()) {
    body.text = fmt::format("Nothing from **{}** ({}) in the index at all.", md(correspondent.label),
                            md(addresses));
    body.summary = fmt::format("reply from {}: no mail from them", addresses);
    return finished(context, std::move(body));
  }
  threads_newest_first(threads);
  KELM_TRY_VOID(fill_thread_details(context, threads, 1));
  const Thread& latest = threads.front();
  std::int64_t ends_on_mine = 0;
  for (const auto& thread : threads) {
    // Counted over all the threads, the latest included. The two tallies below allow for that in
    // different ways.
    if (thread.overview.newest_outbound && thread.overview.out_n > 0) ++ends_on_mine;
  }
  if (latest.overview.newest_outbound) {
    // The latest thread itself ends on the owner's message here, so a count of 1 adds nothing new.
    // From 2 on there is another such thread worth a sentence.
    const std::string tally =
        ends_on_mine >= 2 ? fmt::format(" {} threads with them end on your message.", ends_on_mine) : "";
    body.text = fmt::format("**Not yet.** Your message in \"{}\" on {} has no reply from **{}** ({} ago).{}\n\n{}",
                            md(thread_subject(latest)), format_when(context, latest.overview.last_at),
                            md(correspondent.label), age_phrase(context, latest.overview.last_at), tally,
                            kThreadCaveat);
  } else {
    // Here the latest thread does not end on the owner's message, so the threads counted are all
    // other ones and a count of 1 is already worth telling.
    const std::string tally =
        ends_on_mine >= 1 ? fmt::format(" {} other thread{} still end on your message.", ends_on_mine,
                                        ends_on_mine == 1 ? "" : "s")
                          : "";
    // The name shown is that of the thread's newest sender, falling back to the address, and not
    // the label of the person asked about.
    body.text = fmt::format("**Yes** — {} wrote last, in \"{}\" {}.{}\n\n{}",
                            md(display_name_or_address(latest.sender_name, latest.overview.newest_from)),
                            md(thread_subject(latest)), format_when(context, latest.overview.last_at), tally,
                            kThreadCaveat);
  }
  body.summary = fmt::format("reply from {}: last word {} on {}", addresses,
                             latest.overview.newest_outbound ? "mine" : "theirs", latest.overview.last_at);
  body.sources.push_back(thread_source(latest));
  return finished(context, std::move(body));
}


}  // namespace

// Joins in the order the person was resolved in, for example "a, b". A person without addresses
// gives an empty string. The summaries use the result as it is.
std::string address_list(const Correspondent& correspondent) {
  std::string out;
  for (const auto& address : correspondent.addresses) {
    if (!out.empty()) out += ", ";
    out += address;
  }
  return out;
}

// Whole days are the only unit, so even an age of years is given as a number of days.
std::string age_phrase(const AnswerContext& context, std::string_view instant) {
  return count_phrase(days_since(context, instant), "day", "days");
}

// Turns the candidates one filter let through into a person or an ambiguity. Several addresses
// become one person only if their names agree and their domains agree; the same name at two
// domains stays ambiguous. The list must not be empty, since the front is read at once.
WhoResolution pick_candidate(const std::vector<index::SenderCount>& candidates) {
  WhoResolution out{Outcome::kResolved, {}, {}};
  const auto& first = candidates.front();
  if (candidates.size() == 1) {
    out.correspondent = {{first.address}, first.name.value_or(first.address)};
    return out;
  }
  // Both flags are needed because a mix of named and unnamed candidates has to fail both tests.
  // With one name among three candidates neither flag holds, and the result is ambiguous.
  bool all_named = true;
  bool none_named = true;
  for (const auto& candidate : candidates) {
    all_named = all_named && candidate.name.has_value();
    none_named = none_named && !candidate.name.has_value();
  }
  // Candidates that are all unnamed count as agreeing, which leaves the decision to the domain
  // check.
  bool same_names = none_named;
  if (all_named) {
    same_names = true;
    // Reading the optional name is allowed here only because all_named holds. Case and outer
    // blanks do not make two names differ.
    const std::string key = to_lower(trim(*first.name));
    for (const auto& candidate : candidates) same_names = same_names && to_lower(trim(*candidate.name)) == key;
  }
  bool same_domain = true;
  for (const auto& candidate : candidates) {
    same_domain = same_domain && domain_of(candidate.address) == domain_of(first.address);
  }
  if (same_names && same_domain) {
    // All the addresses are kept, so that the arms count and list across them. The label comes
    // from the first candidate, by name or else by address.
    for (const auto& candidate : candidates) out.correspondent.addresses.push_back(candidate.address);
    out.correspondent.label = first.name.value_or(first.address);
    return out;
  }
  out.outcome = Outcome::kAmbiguous;
  out.candidates = candidates;
  return out;
}

// A name goes through a search and three filters and may end up not found, resolved or ambiguous.
// An address resolves without needing a match in the index, unless it is the owner's own.
Result<WhoResolution> resolve_who(AnswerContext& context, const Who& who) {
  const std::vector<std::string> owners = owner_addresses(context);
  if (who.form == WhoForm::kName) {
    const std::string query = to_lower(trim(who.text));
    KELM_TRY(auto candidates, index::find_people(context.store, query, owners));
    if (candidates.empty()) return WhoResolution{Outcome::kNotFound, {}, {}};
    using Filter = bool (*)(const index::SenderCount&, const std::string&);
    // Ordered from strict to loose, and the first filter that keeps somebody ends the search. For
    // "sarah", a sender named just "Sarah" wins over "Sarah Lee", who wins over an address that
    // starts with "sarah@". A query of two words can never equal a single word, so it has to match
    // the full name.
    const Filter filters[] = {
        [](const index::SenderCount& c, const std::string& q) {
          return c.name && to_lower(trim(*c.name)) == q;
        },
        [](const index::SenderCount& c, const std::string& q) {
          if (!c.name) return false;
          for (const auto& word : words_at_spaces(to_lower(*c.name))) {
            if (word == q) return true;
          }
          return false;
        },
        [](const index::SenderCount& c, const std::string& q) { return local_part(c.address) == q; },
    };
    for (Filter filter : filters) {
      std::vector<index::SenderCount> kept;
      for (const auto& candidate : candidates) {
        if (filter(candidate, query)) kept.push_back(candidate);
      }
      if (!kept.empty()) return pick_candidate(kept);
    }
    // The search found people but no filter accepted one. They are offered as a choice instead of
    // being guessed at, even when there is a single candidate.
    return WhoResolution{Outcome::kAmbiguous, {}, std::move(candidates)};
  }
  const std::string address = to_lower(who.text);
  // The owner is not a correspondent, so a question about one of the owner's addresses ends as not
  // found.
  for (const auto& owner : owners) {
    if (ascii_lower(owner) == ascii_lower(address)) return WhoResolution{Outcome::kNotFound, {}, {}};
  }
  // Used here only to find a name for the label. If no candidate has exactly this address, the
  // address is its own label and the person still resolves, which lets the arms answer that there
  // is no mail.
  KELM_TRY(auto candidates, index::find_people(context.store, address, owners));
  std::string label = address;
  for (const auto& candidate : candidates) {
    if (candidate.address == address) {
      if (candidate.name) label = *candidate.name;
      break;
    }
  }
  return WhoResolution{Outcome::kResolved, {{address}, label}, {}};
}

// Lists the first candidates with their counts and gives the newest message of each as a source.
// The body is returned without a call to finished, unlike the person and domain answers above.
Result<AnswerBody> ambiguity_answer(AnswerContext& context, std::string_view who_text,
                                    const std::vector<index::SenderCount>& candidates) {
  AnswerBody body;
  std::vector<std::string> lines;
  for (std::size_t i = 0; i < candidates.size() && i < kAmbiguousLines; ++i) {
    const auto& candidate = candidates[i];
    lines.push_back(fmt::format("- **{}** — {}, {}, last {}",
                                md(display_name_or_address(candidate.name, candidate.address)),
                                md(candidate.address), count_phrase(candidate.count, "message", "messages"),
                                candidate.last_at ? format_when(context, *candidate.last_at) : ""));
    KELM_TRY(auto newest, index::messages_from(context.store, candidate.address, false, std::nullopt, 1));
    if (!newest.empty()) body.sources.push_back(answer_item_from_message(newest.front()));
  }
  // The number is that of all candidates: nine of them give "9 people" above six lines.
  body.text = fmt::format(
      "{} people in your mail answer to \"{}\":\n\n{}\n\nWhich one? Ask again with the address and "
      "I'll answer from the index.",
      candidates.size(), md(who_text), join(lines, "\n"));
  body.summary = fmt::format("\"{}\" is ambiguous: {} senders match", who_text, candidates.size());
  body.kind = "person_ambiguous";
  return body;
}

// Sends a parsed question to the function that answers it. Domain questions go first because they
// carry no person, and the rest run once with_correspondent has a person to hand over.
ArmResult person_arm(AnswerContext& context, const Intent& intent) {
  // The builders for domains in the question parser clear the person, so the check for a missing
  // person below would turn these two kinds away.
  if (intent.kind == K::kFromDomain || intent.kind == K::kCountFromDomain) {
    return wrap(domain_mail_answer(context, intent.domain, intent.when,
                                   intent.kind == K::kCountFromDomain));
  }
  if (!intent.who) return std::optional<AnswerBody>();
  return with_correspondent(context, *intent.who, [&](const Correspondent& person) -> ArmResult {
    switch (intent.kind) {
      case K::kCountFrom:
      case K::kListFrom:
        return person_mail_answer(context, person, false, intent.when);
      case K::kUnreadFrom:
        // No time is passed on, as the unread patterns have no place for one.
        return person_mail_answer(context, person, true, std::nullopt);
      case K::kLastFrom:
        return wrap(last_from_answer(context, person));
      case K::kAttachmentsFrom:
        return wrap(attachments_answer(context, Sender{person.addresses, person.label}, std::nullopt));
      case K::kLastTo:
        return wrap(last_to_answer(context, person));
      case K::kHaveIReplied:
        return wrap(have_i_replied_answer(context, person));
      case K::kDidTheyReply:
        return wrap(did_they_reply_answer(context, person));
      // A kind that is not about a person gives a success without a body, the same result as a
      // missing person.
      default:
        return std::optional<AnswerBody>();
    }
  });
}

}  // namespace kelm::answers
