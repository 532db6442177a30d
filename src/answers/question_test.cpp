/*
 * Checks how typed questions are read, first through the canonical text and then through the
 * intent or refusal built from it. The parsing tests pass the same fixed day, so words like "this
 * week" have ranges that can be written out as dates. Most tests are tables of question and wanted
 * result, looped with the question attached to each failure message. The slot tests go further and
 * compare names, domains, ranges and sides. The last tests check that each kind can be reached,
 * that several threads get the same reading, and that the slot readers work when called directly.
 */
#include "answers/question.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

namespace kelm::answers {
namespace {

// Nothing here calls ok() on the joined date, so pass only days that exist in the calendar.
Day day_of(int y, unsigned m, unsigned d) {
  return Day(date::year(y) / date::month(m) / date::day(d));
}

// With today on a Monday, "this week" begins today and "last week" ended yesterday, so an error of
// one day at the week's edge shows up. Moving this date means recomputing the ranges below.
const Day kToday = day_of(2026, 12, 14);  // a Monday

TEST(NormaliseQuestion, BringsTheTextToItsCanonicalForm) {
  struct Case {
    std::string_view question;
    std::string_view want;
  };
  // Several rows guard against cutting too much. "so" goes from "so what's new" but not from
  // "sooner", and "hi" must not be cut out of "his". A final "?" is dropped while a final "-"
  // stays. In "how many emails, please" the closing word goes but its comma stays, which later
  // makes parse_question refuse the text as a conjunction.
  const Case cases[] = {
      {"Hey Kelm, how many unread emails do I have?", "how many unread emails do i have"},
      {"Hey Kelm, can you tell me how many emails I have?", "how many emails i have"},
      {"please, how many unread?", "how many unread"},
      {"how many emails, please", "how many emails,"},
      {"so what's new", "what is new"},
      {"sooner or later", "sooner or later"},
      {"his emails", "his emails"},
      {"thanks", ""},
      {"hey kelm, please?", ""},
      {"could you please tell me what is due", "what is due"},
      {"what time is it? thanks", "what time is it"},
      {"okay, what is due", "okay, what is due"},
      {"what is due -", "what is due -"},
      {"What\u2019s unread?", "what is unread"},
      {"\u201Cquoted\u201D", "\"quoted\""},
      {"  WHO\u00A0writes   to me\tmost ", "who writes to me most"},
      {"ÉMAILS FROM ÅSA", "émails from åsa"},
      {"kelm - whats up", "what is up"},
      {"quick question: who's waiting on me", "who is waiting on me"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.question);
    // EXPECT rather than ASSERT lets the remaining rows run after one fails.
    EXPECT_EQ(normalise_question(c.question), c.want);
  }
}

// Folds both halves of the variant into one string, so a table row can hold either. The "refused "
// prefix keeps a refusal from equalling a kind's name. Slots are left out, so tests that care
// about them must look at the Intent itself.
std::string outcome(const ParsedQuestion& parsed) {
  if (const auto* refusal = std::get_if<IntentRefusal>(&parsed)) {
    return "refused " + std::string(to_string(*refusal));
  }
  return std::string(to_string(std::get<Intent>(parsed).kind));
}

TEST(ParseQuestion, RefusesWhatOnePatternCannotStandFor) {
  struct Case {
    std::string_view question;
    std::string_view want;
  };
  // Some rows fix which reason wins or where a limit lies. Fourteen words still reach the patterns
  // and end as no_pattern, while fifteen are refused as long. The row starting "a, b" has twenty
  // words yet gives conjunction, so that check comes before length. "Hey Kelm, can you" loses its
  // comma with the opening and so ends as no_pattern instead.
  const Case cases[] = {
      {"", "refused no_pattern"},
      {"hey kelm, please?", "refused no_pattern"},
      {"thanks", "refused no_pattern"},
      {"how many emails, please", "refused conjunction"},
      {"sooner or later", "refused conjunction"},
      {"okay, what is due", "refused conjunction"},
      {"emails from bob and ann", "refused conjunction"},
      {"what did \"bob\" send", "refused conjunction"},
      {"anything from www.firm.example", "refused conjunction"},
      {"read https://x.example", "refused conjunction"},
      {"one two three four five six seven eight nine ten eleven twelve thirteen fourteen",
       "refused no_pattern"},
      {"one two three four five six seven eight nine ten eleven twelve thirteen fourteen fifteen",
       "refused long"},
      {"a, b c d e f g h i j k l m n o p q r s t", "refused conjunction"},
      {"what do you remember about me", "refused act_verb"},
      {"read me the brief", "refused act_verb"},
      {"which obligations did you add this week", "refused act_verb"},
      {"draft a reply to bob", "refused act_verb"},
      {"Hey Kelm, can you tell me how many emails I have?", "refused no_pattern"},
      {"emails from bob next month", "refused date_unknown"},
      {"what did the company send", "refused person_slot"},
      {"have i replied to j", "refused person_slot"},
      {"what have i ignored for six days", "refused date_unknown"},
      {"how much of my mail is spam", "refused no_pattern"},
      {"what did bob send me next month", "refused date_unknown"},
      {"emails from bob on 9999-12-31", "refused date_unknown"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.question);
    EXPECT_EQ(outcome(parse_question(c.question, kToday)), c.want);
  }
}

TEST(ParseQuestion, ReadsTheSlotsOfTheTable) {
  // On a refusal this records a failure and returns a default Intent, so std::get does not throw
  // and later checks still run. ASSERT_TRUE would not compile here, because it returns no value
  // from a lambda that must return one.
  auto parse = [](std::string_view question) {
    auto parsed = parse_question(question, kToday);
    EXPECT_TRUE(std::holds_alternative<Intent>(parsed)) << question << ": " << outcome(parsed);
    return std::holds_alternative<Intent>(parsed) ? std::get<Intent>(parsed) : Intent{};
  };
  // Both ends count: last week stops on Sunday the 13th and this week starts on Monday the 14th,
  // with no day shared or missed.
  const When this_week = when_range(day_of(2026, 12, 14), day_of(2026, 12, 20));
  const When last_week = when_range(day_of(2026, 12, 7), day_of(2026, 12, 13));

  auto domain = parse("how many emails from firm.example this week");
  EXPECT_EQ(domain.kind, IntentKind::kCountFromDomain);
  EXPECT_EQ(domain.domain, "firm.example");
  EXPECT_EQ(domain.when, this_week);

  auto bob = parse("how many emails from bob");
  EXPECT_EQ(bob.kind, IntentKind::kCountFrom);
  EXPECT_EQ(bob.who, (Who{WhoForm::kName, "bob"}));
  // Without a time phrase this kind leaves the range empty; it does not fall back to a default
  // one.
  EXPECT_EQ(bob.when, std::nullopt);

  auto at_domain = parse("emails from @firm.example");
  EXPECT_EQ(at_domain.kind, IntentKind::kFromDomain);
  EXPECT_EQ(at_domain.domain, "firm.example");

  // "@bob" is not a domain, so it stays a person, in address form and with its "@" kept.
  // "@firm.example" above loses the sign and becomes a domain.
  auto at_bob = parse("what did @bob send me this week");
  EXPECT_EQ(at_bob.kind, IntentKind::kListFrom);
  EXPECT_EQ(at_bob.who, (Who{WhoForm::kAddress, "@bob"}));

  EXPECT_EQ(parse("emails from anyone at firm.example").kind, IntentKind::kFromDomain);

  // The name slot takes both words but must stop before "last week", which belongs to the range.
  auto john = parse("show me emails from john smith last week");
  EXPECT_EQ(john.kind, IntentKind::kListFrom);
  EXPECT_EQ(john.who, (Who{WhoForm::kName, "john smith"}));
  EXPECT_EQ(john.when, last_week);

  auto latest = parse("bob's latest email");
  EXPECT_EQ(latest.kind, IntentKind::kLastFrom);
  EXPECT_EQ(latest.who, (Who{WhoForm::kName, "bob"}));

  // Adding a time changes the kind and not just the range: the bare question asks for the last
  // email, the one with "today" for a list.
  EXPECT_EQ(parse("has sarah emailed me").kind, IntentKind::kLastFrom);
  auto today = parse("has sarah emailed me today");
  EXPECT_EQ(today.kind, IntentKind::kListFrom);
  EXPECT_EQ(today.when, when_day(kToday));

  auto ignored = parse("what have i ignored for more than 3 days");
  EXPECT_EQ(ignored.kind, IntentKind::kAwaitingMyReply);
  // "more than 3 days" carries the 3 as written, not 4.
  EXPECT_EQ(ignored.days, 3u);

  auto marketing = parse("how much of my mail is marketing");
  EXPECT_EQ(marketing.kind, IntentKind::kClassBreakdown);
  EXPECT_EQ(marketing.noise_class, mailtext::NoiseClass::kMarketing);
  // Newsletters share the marketing class, while a question about kinds in general leaves the
  // class empty.
  EXPECT_EQ(parse("how many newsletters do i get").noise_class, mailtext::NoiseClass::kMarketing);
  EXPECT_EQ(parse("what kinds of mail do i get").noise_class, std::nullopt);

  // These two kinds fill in a range when the question gives none. Settled items get 8 to 14
  // December, seven days counting today; failures get the 13th and 14th, yesterday and today.
  EXPECT_EQ(parse("what has been settled").when, when_range(day_of(2026, 12, 8), kToday));
  auto failed = parse("what failed");
  EXPECT_EQ(failed.kind, IntentKind::kFailures);
  EXPECT_EQ(failed.when, when_range(day_of(2026, 12, 13), kToday));
  EXPECT_EQ(parse("what is overdue").when, when_overdue());
  EXPECT_EQ(parse("what is due this week").when, this_week);

  auto memory = parse("what do you know about firm.example");
  EXPECT_EQ(memory.kind, IntentKind::kMemory);
  EXPECT_EQ(memory.scope.kind, ScopeKind::kWho);
  // In a memory question a domain stays in the name slot, unlike in the email questions above.
  EXPECT_EQ(memory.scope.who, (Who{WhoForm::kName, "firm.example"}));
  const struct {
    std::string_view question;
    memory::MemoryNamespace memory_namespace;
    std::string_view word;  // as the memory store names it
  } namespaces[] = {
      {"what are my preferences", memory::MemoryNamespace::kPreferences, "preferences"},
      {"what projects am i working on", memory::MemoryNamespace::kAreas, "areas"},
      {"who is on my team", memory::MemoryNamespace::kPeople, "people"},
  };
  for (const auto& c : namespaces) {
    SCOPED_TRACE(c.question);
    auto asked = parse(c.question);
    EXPECT_EQ(asked.kind, IntentKind::kMemory);
    EXPECT_EQ(asked.scope.kind, ScopeKind::kNamespace);
    EXPECT_EQ(asked.scope.memory_namespace, c.memory_namespace);
    // Ties the enumerator to the word the store uses, so a renamed namespace fails here too.
    EXPECT_EQ(memory::to_string(asked.scope.memory_namespace), c.word);
  }

  auto mine = parse("what do i owe ann");
  EXPECT_EQ(mine.kind, IntentKind::kObligationsWith);
  EXPECT_EQ(mine.side, Side::kMine);
  EXPECT_EQ(parse("what does ann owe me").side, Side::kTheirs);
  EXPECT_EQ(parse("what did i promise since monday").side, Side::kMine);
}

// A new kind needs a row here, or the closing loop fails and prints its number.
TEST(ParseQuestion, EveryKindHasAQuestionThatReadsAsIt) {
  const std::pair<std::string_view, IntentKind> cases[] = {
      {"how many emails do I have?", IntentKind::kMailboxSize},
      {"how far back does my mail go", IntentKind::kMailboxSpan},
      {"what came in today", IntentKind::kReceived},
      {"how many people emailed me this week", IntentKind::kDistinctSenders},
      {"who emails me most", IntentKind::kTopSenders},
      {"how many emails have attachments", IntentKind::kAttachments},
      {"how many unread emails do i have", IntentKind::kUnreadCount},
      {"What\u2019s unread?", IntentKind::kUnreadList},
      {"what is the latest email", IntentKind::kNewest},
      {"show me starred", IntentKind::kStarred},
      {"break down my inbox", IntentKind::kClassBreakdown},
      {"how many emails from ann", IntentKind::kCountFrom},
      {"when did ann last email me", IntentKind::kLastFrom},
      {"unread emails from ann", IntentKind::kUnreadFrom},
      {"emails from ann", IntentKind::kListFrom},
      {"anything from firm.example", IntentKind::kFromDomain},
      {"how many emails from anyone at firm.example", IntentKind::kCountFromDomain},
      {"attachments from ann", IntentKind::kAttachmentsFrom},
      {"when did i last email ann", IntentKind::kLastTo},
      {"have i replied to ann", IntentKind::kHaveIReplied},
      {"did ann reply", IntentKind::kDidTheyReply},
      {"who is waiting on me", IntentKind::kAwaitingMyReply},
      {"who owes me a reply", IntentKind::kAwaitingTheirReply},
      {"which threads went quiet", IntentKind::kChasedTwice},
      {"threads with ann", IntentKind::kThreadsWith},
      {"when did i first hear from ann", IntentKind::kFirstContact},
      {"what conversations are active", IntentKind::kActiveChains},
      {"what is outstanding", IntentKind::kObligations},
      {"what is due today", IntentKind::kObligationsDue},
      {"what did i promise this week", IntentKind::kObligationsSince},
      {"what has no due date", IntentKind::kObligationsUndated},
      {"what has been open longest", IntentKind::kObligationsOldest},
      {"what do i owe ann", IntentKind::kObligationsWith},
      {"what got settled this week", IntentKind::kSettledSince},
      {"what have i told you", IntentKind::kMemory},
      {"what is today's brief", IntentKind::kBrief},
      {"is today's brief ready", IntentKind::kBriefWritten},
      {"so what's new", IntentKind::kOvernight},
      {"when did my mail last sync", IntentKind::kLastSync},
      {"is sync broken", IntentKind::kSyncTrouble},
      {"which accounts are connected", IntentKind::kAccounts},
      {"which agents do i have", IntentKind::kAgents},
      {"what ran yesterday", IntentKind::kAgentRuns},
      {"what failed yesterday", IntentKind::kFailures},
      {"quest status", IntentKind::kQuests},
      {"what did you flag me about today", IntentKind::kNotifications},
      {"what have you done today", IntentKind::kActivity},
      {"what can you do", IntentKind::kCapabilities},
      {"what time is it", IntentKind::kNow},
  };
  // Indexing by the cast value relies on the kinds being numbered from 0 without gaps up to
  // kIntentKinds.
  std::vector<bool> seen(kIntentKinds, false);
  for (const auto& [question, kind] : cases) {
    SCOPED_TRACE(question);
    auto parsed = parse_question(question, kToday);
    EXPECT_EQ(outcome(parsed), to_string(kind));
    // This marks the kind the row expects, not the one parsed, so a misread question fails once
    // above and not again as an uncovered kind.
    seen[static_cast<std::size_t>(kind)] = true;
  }
  for (std::size_t i = 0; i < kIntentKinds; ++i) EXPECT_TRUE(seen[i]) << i;
}

// Earlier tests in the same process will already have built the table, so run this one alone by
// filter to have the threads meet it unbuilt.
TEST(ParseQuestion, TheTableIsBuiltOnceWhicheverThreadsAskFirst) {
  std::vector<std::thread> threads;
  // Sized before any thread starts, so the elements never move. Each thread writes only its own
  // slot, with i captured by value, and needs no lock.
  std::vector<std::string> outcomes(8);
  for (std::size_t i = 0; i < outcomes.size(); ++i) {
    threads.emplace_back([&outcomes, i] { outcomes[i] = outcome(parse_question("what time is it", kToday)); });
  }
  // Joining comes before the reads below, and a std::thread destroyed while still joinable would
  // end the program.
  for (auto& thread : threads) thread.join();
  for (const auto& got : outcomes) EXPECT_EQ(got, "now");
}

TEST(SlotReaders, DaysDomainsAndClasses) {
  EXPECT_EQ(capture_days("a couple of"), 2u);
  EXPECT_EQ(capture_days(" a week "), 7u);
  EXPECT_EQ(capture_days("+12"), 12u);
  // Number words are not read, which is why "what have i ignored for six days" is refused as
  // date_unknown above.
  EXPECT_EQ(capture_days("six"), std::nullopt);
  EXPECT_EQ(classify_who_domain("@@firm.example"), "firm.example");
  // A dot alone does not make a domain: the one-letter ending is turned down. A full address is
  // turned down too, since it names a person.
  EXPECT_EQ(classify_who_domain("firm.e"), std::nullopt);
  EXPECT_EQ(classify_who_domain("bob"), std::nullopt);
  EXPECT_EQ(classify_who_domain("bob@firm.example"), std::nullopt);
  EXPECT_EQ(noise_class_from_words("marketing e-mails"), mailtext::NoiseClass::kMarketing);
  EXPECT_EQ(noise_class_from_words("spam"), std::nullopt);
}

}  // namespace
}  // namespace kelm::answers
