// The answers about the mailbox as a whole: size, span, what came in, who wrote, attachments,
// unread, the newest, starred and the make-up by class.

#include <algorithm>

#include <fmt/format.h>

#include "answers/arms.h"
#include "core/text.h"
#include "index/mailbox.h"
#include "index/messages.h"
#include "index/people.h"

namespace kelm::answers {

namespace {

using K = IntentKind;

// from lets newest_answer leave out the message its heading already names. A from at or past the
// end yields an empty list.
std::vector<std::string> lines_of(AnswerContext& context,
                                  const std::vector<index::IndexedMessage>& messages,
                                  std::size_t from = 0) {
  std::vector<std::string> lines;
  for (std::size_t i = from; i < messages.size(); ++i) lines.push_back(message_line(context, messages[i]));
  return lines;
}

// Also the fallback of mailbox_span and newest_answer when they lack what their own text needs, so
// the words for an empty index are written in one place.
Result<AnswerBody> mailbox_size_answer(AnswerContext& context) {
  KELM_TRY(const auto* stats, context.index_statistics());
  AnswerBody body;
  // Returns ahead of sync_notes and finish_mail_answer, so the empty text stands alone.
  if (stats->messages == 0) {
    body.text = "Nothing is indexed yet — no mailbox has synced on this device.";
    body.summary = "mailbox: empty";
    return body;
  }
  std::string span;
  // Both ends are needed for a span; if either is missing the sentence reads on without it.
  if (stats->oldest_message && stats->newest_message) {
    span = fmt::format(", from {} to {}", format_when(context, *stats->oldest_message),
                       format_when(context, *stats->newest_message));
  }
  const std::string text =
      fmt::format("**{}** in your index{}, in {}.", count_phrase(stats->messages, "message", "messages"),
                  span, count_phrase(stats->chains, "conversation", "conversations"));
  body.summary = fmt::format("mailbox: {} messages, {} chains", stats->messages, stats->chains);
  KELM_TRY(auto notes, sync_notes(context));
  KELM_TRY(body.text, finish_mail_answer(context, text, notes));
  return body;
}

Result<AnswerBody> mailbox_span(AnswerContext& context) {
  KELM_TRY(const auto* stats, context.index_statistics());
  if (!stats->oldest_message || !stats->newest_message) return mailbox_size_answer(context);
  const std::int64_t days = days_since(context, *stats->oldest_message);
  AnswerBody body;
  const std::string text = fmt::format(
      "Your mail goes back to **{}**; the newest message is from {}. That is {} across {}.",
      format_when(context, *stats->oldest_message), format_when(context, *stats->newest_message),
      count_phrase(stats->messages, "message", "messages"), count_phrase(days, "day", "days"));
  // The first ten characters are the date of a timestamp: 2026-12-14T23:30:00Z becomes 2026-12-14.
  body.summary = fmt::format("mail spans {} to {}", stats->oldest_message->substr(0, 10),
                             stats->newest_message->substr(0, 10));
  KELM_TRY(body.text, finish_mail_answer(context, text, {}));
  return body;
}

// Gives no answer without a period, or for one that when_window cannot turn into a start and an
// end. The query returns the number alone, so no messages are listed as sources.
ArmResult distinct_senders_answer(AnswerContext& context, const std::optional<When>& when) {
  if (!when) return std::optional<AnswerBody>();
  auto window = when_window(context, *when);
  if (!window) return std::optional<AnswerBody>();
  KELM_TRY(std::int64_t n, index::distinct_senders(context.store, window->first, window->second,
                                                   owner_addresses(context)));
  const std::string phrase = describe_when(*when, context.today);
  AnswerBody body;
  const std::string text =
      n == 0 ? fmt::format("Nobody wrote to you {}.", phrase)
             : fmt::format("**{}** wrote to you {}.", count_phrase(n, "person", "different people"),
                           phrase);
  body.summary = fmt::format("distinct senders {}: {}", phrase, n);
  KELM_TRY(auto notes, sync_notes(context));
  KELM_TRY(body.text, finish_mail_answer(context, text, notes));
  return some(std::move(body));
}

ArmResult top_senders_answer(AnswerContext& context, const std::optional<When>& when) {
  // Overdue speaks of deadlines, which senders do not have. A question with no period goes on,
  // unlike in distinct_senders_answer.
  if (when && when->form == WhenForm::kOverdue) return std::optional<AnswerBody>();
  KELM_TRY(auto senders, index::top_senders(context.store, window_of(context, when),
                                            owner_addresses(context), kListed));
  // Carries its own leading space, so it can be set straight after a word and leaves no gap when
  // there is no period.
  const std::string suffix = when ? " " + describe_when(*when, context.today) : "";
  AnswerBody body;
  std::string text;
  if (senders.empty()) {
    text = fmt::format("No one has written to you{} that the classifier reads as a person.", suffix);
    body.summary = "top senders: none";
  } else {
    // The heading takes the first row as the one who writes most, so it depends on the query
    // returning the highest count first.
    const auto& top = senders.front();
    std::vector<std::string> lines;
    for (const auto& sender : senders) {
      lines.push_back(person_line(context, sender.name, sender.address, sender.count, sender.last_at));
    }
    text = fmt::format(
        "**{}** writes to you most{}, with {}.\n\n{}\n\n_People only — newsletters, notifications "
        "and receipts are left out._",
        md(display_name_or_address(top.name, top.address)), suffix,
        count_phrase(top.count, "message", "messages"), join(lines, "\n"));
    body.summary = fmt::format("top sender{}: {} ({})", suffix, top.address, top.count);
  }
  KELM_TRY(body.text, finish_mail_answer(context, text, {}));
  return some(std::move(body));
}

// Answers both the bare count and the list. The count comes from the facets, and the list is a
// second query for at most kListed messages, so list_cut gets both figures.
Result<AnswerBody> unread_answer(AnswerContext& context, bool list) {
  KELM_TRY(auto facets, index::unread_facets(context.store));
  const std::int64_t unread = facets.unread;
  const std::int64_t imap = facets.unread_without_flags;
  KELM_TRY(auto notes, sync_notes(context));
  // The note sets the doubtful rows apart without changing the headline: with 12 unread of which 5
  // never carried a flag, the text says 12 and the note gives 12 - 5 = 7.
  if (imap > 0) {
    notes.push_back(fmt::format(
        "Note: {} of these are IMAP rows that never carried a read flag, so they read as unread "
        "whether or not you opened them. Without those: **{}**.",
        imap, unread - imap));
  }
  AnswerBody body;
  std::string text;
  if (unread == 0) {
    KELM_TRY(const auto* stats, context.index_statistics());
    text = fmt::format("Nothing unread — all {} in the index are read.",
                       count_phrase(stats->messages, "message", "messages"));
  } else {
    text = fmt::format("**{}** unread.", unread);
    if (list) {
      KELM_TRY(auto messages, index::list_messages(context.store, kListed, true, std::nullopt));
      if (!messages.empty()) text += "\n\n" + join(lines_of(context, messages), "\n");
      text += list_cut(unread, static_cast<std::int64_t>(messages.size()));
      body.sources = answer_items_from_messages(messages);
    }
  }
  body.summary = fmt::format("unread: {}", unread);
  KELM_TRY(body.text, finish_mail_answer(context, text, notes));
  return body;
}

// Fetches one page and splits it: the first message makes the sentence, and the rest, from index
// 1, the list under it. The sources keep the full page, the first message included.
Result<AnswerBody> newest_answer(AnswerContext& context) {
  KELM_TRY(auto messages, index::list_messages(context.store, kListed, false, std::nullopt));
  if (messages.empty()) return mailbox_size_answer(context);
  // The reference points into messages, which must not be moved or changed before its last use
  // below.
  const auto& first = messages.front();
  AnswerBody body;
  const std::string text = fmt::format(
      "The newest message is **{}** from {}, {}.\n\nBefore it:\n{}",
      md(subject_or_placeholder(first)), md(display_name_or_address(first.from_name, first.from_email)),
      format_when(context, first.received_at), join(lines_of(context, messages, 1), "\n"));
  body.summary = fmt::format("newest: \"{}\" from {} at {}", subject_or_placeholder(first),
                             first.from_email, first.received_at);
  body.sources = answer_items_from_messages(messages);
  KELM_TRY(auto notes, sync_notes(context));
  KELM_TRY(body.text, finish_mail_answer(context, text, notes));
  return body;
}

Result<AnswerBody> starred_answer(AnswerContext& context) {
  KELM_TRY(const std::int64_t starred, index::starred_facet(context.store));
  AnswerBody body;
  // Set by the answer itself, so execute_intent uses it in place of the intent's name, for the
  // reply and the fact alike.
  body.kind = "starred";
  std::string text;
  if (starred == 0) {
    text = "Nothing is starred.";
    body.summary = "starred: 0";
  } else {
    index::MailboxFilter filter;
    filter.starred = true;
    KELM_TRY(auto rows, index::mailbox_page(context.store, kListed, std::nullopt, filter));
    std::vector<std::string> lines;
    for (const auto& row : rows) {
      lines.push_back(message_line(context, row));
      body.sources.push_back(answer_item_from_message(row));
    }
    text = fmt::format("**{}** starred.\n\n{}", starred, join(lines, "\n"));
    body.summary = fmt::format("starred: {}", starred);
  }
  KELM_TRY(body.text, finish_mail_answer(context, text, {}));
  return body;
}

// Shares are worked out over classified messages alone. With 200 in the index, 150 classified and
// 45 in the class, the text says 30% and the note puts the other 50 outside the percentages.
Result<AnswerBody> class_breakdown(AnswerContext& context,
                                   std::optional<mailtext::NoiseClass> noise_class) {
  KELM_TRY(const auto classes, index::class_facets(context.store));
  std::int64_t classified = 0;
  for (const auto& [name, count] : classes) classified += count;
  KELM_TRY(const auto* stats, context.index_statistics());
  const std::int64_t rest = stats->messages - classified;
  const std::string note =
      rest > 0 ? fmt::format("\n\n_{} not yet classified and not counted in the percentages._",
                             count_phrase(rest, "message is", "messages are"))
               : "";
  constexpr std::string_view kNoRows =
      "The classifier has not reached any rows yet, so there is no breakdown to give.";
  AnswerBody body;
  std::string text;
  if (noise_class) {
    const std::string_view word = mailtext::to_string(*noise_class);
    // Stays 0 if the class has no row in the facets, which makes the share 0% rather than an
    // error.
    std::int64_t n = 0;
    for (const auto& [name, count] : classes) {
      if (name == word) n = count;
    }
    // Testing for 0 first keeps the division below from being reached with nothing classified. It
    // is a whole-number division after the multiplication, so 1 of 3 gives 100 / 3 = 33.
    text = classified == 0
               ? std::string(kNoRows)
               : fmt::format("**{}%** of your classified mail is {} — {} of {}.{}",
                             n * 100 / classified, noise_class_label(word),
                             count_phrase(n, "message", "messages"), classified, note);
    body.summary = fmt::format("class {}: {} of {}", word, n, classified);
  } else if (classified == 0) {
    text = std::string(kNoRows);
    body.summary = "class breakdown: unclassified";
  } else {
    // classes is const and has to be copied for sorting. The stable sort leaves classes of equal
    // count in the order the query gave them.
    auto pairs = classes;
    std::stable_sort(pairs.begin(), pairs.end(),
                     [](const auto& a, const auto& b) { return a.second > b.second; });
    std::vector<std::string> lines;
    std::string summary;
    for (const auto& [name, count] : pairs) {
      lines.push_back(class_line(name, count, classified));
      if (!summary.empty()) summary += ", ";
      summary += fmt::format("{} {}", name, count);
    }
    text = fmt::format("Of {} classified messages:\n\n{}{}", classified, join(lines, "\n"), note);
    body.summary = "class breakdown: " + summary;
  }
  KELM_TRY(body.text, finish_mail_answer(context, text, {}));
  return body;
}


}  // namespace

// Counts the whole period but asks for at most kListed messages, so with more mail than that the
// bold number is larger than the list, and list_cut gets both.
ArmResult received_answer(AnswerContext& context, const When& when) {
  auto window = when_window(context, when);
  if (!window) return std::optional<AnswerBody>();
  KELM_TRY(auto counted,
           index::inbound_in_window(context.store, window->first, window->second, kListed));
  const std::string phrase = describe_when(when, context.today);
  AnswerBody body;
  std::string text;
  if (counted.total == 0) {
    text = fmt::format("No mail came in {}.", phrase);
    body.summary = fmt::format("received {}: none", phrase);
  } else {
    text = fmt::format("**{}** came in {}.", count_phrase(counted.total, "message", "messages"), phrase);
    if (!counted.messages.empty()) text += "\n\n" + join(lines_of(context, counted.messages), "\n");
    text += list_cut(counted.total, static_cast<std::int64_t>(counted.messages.size()));
    body.summary = fmt::format("received {}: {}", phrase, counted.total);
    body.sources = answer_items_from_messages(counted.messages);
  }
  KELM_TRY(auto notes, sync_notes(context));
  KELM_TRY(body.text, finish_mail_answer(context, text, notes));
  return some(std::move(body));
}

// Answers for the mailbox or for one sender. A sender may have several addresses, and each has its
// own query; the totals are added up and the messages merged into one list.
Result<AnswerBody> attachments_answer(AnswerContext& context, const std::optional<Sender>& sender,
                                      const std::optional<When>& when) {
  const auto window = window_of(context, when);
  index::CountedMessages counted;
  if (!sender) {
    KELM_TRY(counted, index::messages_with_attachments(context.store, std::nullopt, window, kListed));
  } else {
    for (const auto& address : sender->addresses) {
      // Each address is asked for a full kListed, since the newest messages overall may belong to
      // a single one of them.
      KELM_TRY(auto one, index::messages_with_attachments(context.store, address, window, kListed));
      // Summed before the list is cut: 7 from one address and 4 from another give a total of 11,
      // however many lines are shown.
      counted.total += one.total;
      for (auto& message : one.messages) counted.messages.push_back(std::move(message));
    }
    if (counted.messages.size() > 1) {
      // The queries give one run of messages per address, so they are put newest first before the
      // cut; cutting first could drop a newer message of a later address. Times are compared as
      // text, and equal ones keep the order of the addresses.
      std::stable_sort(counted.messages.begin(), counted.messages.end(),
                       [](const auto& a, const auto& b) { return a.received_at > b.received_at; });
    }
    if (counted.messages.size() > static_cast<std::size_t>(kListed)) counted.messages.resize(kListed);
  }
  std::string suffix;
  if (sender) {
    suffix = " from " + sender->label;
  } else if (window) {
    // Dereferencing when relies on window_of giving no window if there was no when.
    suffix = " " + describe_when(*when, context.today);
  }
  AnswerBody body;
  std::string text;
  if (counted.total == 0) {
    // The label is free text, so md is applied to the suffix for the Markdown body; the summary
    // takes it as it is.
    text = fmt::format("No messages with attachments{} in the index.", md(suffix));
    body.summary = fmt::format("attachments{}: none", suffix);
  } else {
    text = fmt::format(
        "**{}** with attachments{}.\n\n{}{}\n\n_Filenames are not indexed, so this is the messages "
        "that carry them; open one to see the files._",
        count_phrase(counted.total, "message", "messages"), md(suffix),
        join(lines_of(context, counted.messages), "\n"),
        list_cut(counted.total, static_cast<std::int64_t>(counted.messages.size())));
    body.summary = fmt::format("attachments{}: {}", suffix, counted.total);
    body.sources = answer_items_from_messages(counted.messages);
  }
  KELM_TRY(body.text, finish_mail_answer(context, text, {}));
  return body;
}

// Routes the mailbox kinds. received_answer takes a plain When, so its period is checked here,
// while the other answers about a period are handed the optional and deal with it themselves.
ArmResult mailbox_arm(AnswerContext& context, const Intent& intent) {
  switch (intent.kind) {
    case K::kMailboxSize:
      return wrap(mailbox_size_answer(context));
    case K::kMailboxSpan:
      return wrap(mailbox_span(context));
    case K::kReceived:
      if (!intent.when) return std::optional<AnswerBody>();
      return received_answer(context, *intent.when);
    case K::kDistinctSenders:
      return distinct_senders_answer(context, intent.when);
    case K::kTopSenders:
      return top_senders_answer(context, intent.when);
    case K::kAttachments:
      return wrap(attachments_answer(context, std::nullopt, intent.when));
    case K::kUnreadCount:
      return wrap(unread_answer(context, false));
    case K::kUnreadList:
      return wrap(unread_answer(context, true));
    case K::kNewest:
      return wrap(newest_answer(context));
    case K::kStarred:
      return wrap(starred_answer(context));
    case K::kClassBreakdown:
      return wrap(class_breakdown(context, intent.noise_class));
    // The range test in run_arm lets through whatever is numbered up to kClassBreakdown; a kind
    // added there without a case here ends as no answer.
    default:
      return std::optional<AnswerBody>();
  }
}

}  // namespace kelm::answers
