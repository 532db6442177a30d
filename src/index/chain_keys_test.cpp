/*
 * Checks the chain naming rules, mostly through tables that pair an input with the text wanted
 * from it. The table loops name the current input with SCOPED_TRACE and use EXPECT_EQ, so a
 * failing row identifies itself and the remaining rows still run. Two helpers carry the larger
 * cases: chain_message fills in the fields that the thread party rules read, and chain_key_of runs
 * a subject through normalising, word filtering, the cap, the choice and the key.
 */
#include "index/chain_keys.h"

#include <gtest/gtest.h>

#include <map>

namespace kelm::index {
namespace {

// Rows with several markers, such as "RE:RE:RE: Offer", need the stripping loop to repeat, since a
// pass removes one prefix. A subject made of tags and prefixes alone ends up empty, and an
// unclosed bracket costs nothing but the bracket.
TEST(ChainKeys, NormaliseSubjectDropsTagsAndPrefixesInSeveralLanguages) {
  struct Case {
    std::string_view subject;
    std::string_view want;
  };
  const Case cases[] = {
      {"RE: [Acme] Fwd: Q3 budget review — Monday 10am", "q3 budget review monday 10am"},
      {"RE : [list] Fwd: Budget", "budget"},
      {"budget", "budget"},
      {"Re : lunch", "lunch"},
      {"RE:RE:RE: Offer", "offer"},
      {"Re: Re: Re: x", "x"},
      {"AW: Angebot für Müller", "angebot für müller"},   // German reply
      {"TR: Réunion à Paris", "réunion à paris"},         // French forward
      {"RV: Reunión mañana", "reunión mañana"},           // Spanish forward
      {"Fwd : notes", "notes"},
      {"[External]", ""},
      {"Re: [x] Fw: [y]", ""},
      {"[unclosed tag", "unclosed tag"},
      {"  Écrire—vite!  ", "écrire vite"},
      {"Sv: svar", "sv svar"},  // "sv:" is not a chain prefix
      // Unicode white space after a tag or a prefix is dropped with it.
      {"Re:\u00a0[tag]\u3000Fwd:\u2003Budget", "budget"},
      {"Re:\tFwd:\n budget", "budget"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.subject);
    EXPECT_EQ(normalise_subject(c.subject), c.want);
  }
}

// The second row meets each number rule: "2024" and "12345a" have four digits or more, "21st",
// "9pm", "10am" and "1st" end in a listed suffix, and "abc123def" is hexadecimal with digits. The
// third row holds their near misses, which must survive.
TEST(ChainKeys, TopicWordsSkipTimesNumbersHexAndCommonWords) {
  struct Case {
    std::string_view normalised;
    std::vector<std::string> want;
  };
  const Case cases[] = {
      {"q3 budget review monday 10am", {"q3", "budget", "review"}},
      {"2024 12345a 21st 9pm 10am abc123def 1st", {}},
      {"q3 3d deadbeef pm may 2fa", {"q3", "3d", "deadbeef", "pm", "may", "2fa"}},
      {"a b x hello thanks", {}},
      {"budget budget plan", {"budget", "plan"}},
      {"a10am 22nd", {"a10am"}},
      {"abc12f", {}},  // six hexadecimal characters with a digit
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.normalised);
    EXPECT_EQ(topic_words(c.normalised), c.want);
  }
}

// The values sit on both sides of the steps: 200 / 50 is exactly 4, one more message rounds up to
// 5, and 2951 is the first total to reach 60. For 30000 the plain share would be 600, so that line
// checks the upper limit.
TEST(ChainKeys, FrequencyCapStartsAtTwoHundredMessages) {
  EXPECT_EQ(frequency_cap(199), std::nullopt);
  EXPECT_EQ(frequency_cap(200), 4u);
  EXPECT_EQ(frequency_cap(201), 5u);
  EXPECT_EQ(frequency_cap(2950), 59u);
  EXPECT_EQ(frequency_cap(2951), 60u);
  EXPECT_EQ(frequency_cap(30000), 60u);
}

// "mail.acme.co.uk" keeps three labels because "co" stands before a two-letter ending, while
// "mail.acme.io" keeps two. "co.uk" and "localhost" have fewer labels than the rule asks for and
// come back whole.
TEST(ChainKeys, AddressPartyIsTheRegistrableDomainOrAPersonalAddress) {
  struct Case {
    std::string_view address;
    std::string_view want;
  };
  const Case cases[] = {
      {"ann@mail.acme.co.uk", "acme.co.uk"},
      {"ann@mail.acme.io", "acme.io"},
      {"ann@localhost", "localhost"},
      {"Ann Lee <Ann@Sales.Example.COM>", "example.com"},
      {"Friend@Gmail.com", "friend@gmail.com"},
      {"friend@gmail.co.uk", "gmail.co.uk"},  // a country domain of the service counts as a company
      {"  Robot  ", "robot"},
      {"", ""},
      {"x@shop.com.au", "shop.com.au"},
      {"x@co.uk", "co.uk"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.address);
    EXPECT_EQ(address_party(c.address), c.want);
  }
}

ChainMessage chain_message(std::string thread, std::string at, std::string from, bool outbound,
                           std::optional<std::string> to = std::nullopt) {
  // The account, subject and previous chain are placeholders, since the party rules do not read
  // them.
  return ChainMessage{.account = std::string(1, 'a'),
                      .thread_id = std::move(thread),
                      .subject = std::nullopt,
                      .received_at = std::move(at),
                      .chain_id = std::nullopt,
                      .from_email = std::move(from),
                      .to_emails = std::move(to),
                      .outbound = outbound};
}

// The messages of "t1" and "t4" are arranged so that a simpler rule would fail: in "t1" the
// received message is the later one and must still win by rank, and in "t4" the earlier message
// comes second in the list. The recipients of "t2" start with an empty line and an indented name,
// so skipping lines, trimming and bracket handling are all needed to reach "first.org".
TEST(ChainKeys, ThreadPartyPrefersInboundThenFirstRecipientThenOwnSender) {
  const std::vector<ChainMessage> messages = {
      // The founder wrote first; the answer names the thread whatever the times.
      chain_message("t1", "2026-01-01T00:00:00.000Z", "me@mine.com", true, "bob@other.com"),
      chain_message("t1", "2026-01-02T00:00:00.000Z", "ann@acme.com", false),
      // Two recipients: the first stored wins.
      chain_message("t2", "2026-01-01T00:00:00.000Z", "me@mine.com", true,
                    "\n  Carl <carl@first.org>\ndee@second.org\n"),
      // No recipient with "@": the sender's own party.
      chain_message("t3", "2026-01-01T00:00:00.000Z", "me@mine.com", true, "undisclosed"),
      // Two inbound: the earliest.
      chain_message("t4", "2026-01-05T00:00:00.000Z", "late@late.com", false),
      chain_message("t4", "2026-01-03T00:00:00.000Z", "early@early.com", false),
  };
  // One entry per message above, in the same order; 0 to 3 stand for "t1" to "t4". The function
  // groups by these numbers and does not read the thread_id texts.
  const std::vector<std::uint32_t> thread_of = {0, 0, 1, 2, 3, 3};
  EXPECT_EQ(numbered_thread_parties(messages, thread_of, 4),
            (std::vector<std::string>{"acme.com", "first.org", "mine.com", "early.com"}));
}

// A message's key as the assignment makes it: its subject's topic words, the one of them chosen by
// its count among the messages (a word not counted counts once), the key from that choice.
std::string chain_key_of(const std::optional<std::string>& subject, std::string_view thread_id,
                         std::string_view party,
                         const std::map<std::string, std::uint64_t>& counts, std::uint64_t total) {
  // An absent subject gives no words, just as an empty one does, and both lead to the thread key.
  const auto words = subject ? topic_words(normalise_subject(*subject)) : std::vector<std::string>();
  // The explicit reference return type lets words be compared in place; a deduced type would copy
  // the string on each call.
  const auto chosen = chosen_word_place(
      words.size(), [&](std::size_t i) -> const std::string& { return words[i]; },
      [&](std::size_t i) -> std::uint64_t {
        const auto found = counts.find(words[i]);
        return found == counts.end() ? 1 : found->second;
      },
      frequency_cap(total));
  // The pointer leads into `words`, which lives until the key is built; null stands for no allowed
  // word.
  return chain_key_of_word(subject.has_value(), chosen ? &words[*chosen] : nullptr, thread_id,
                           party);
}

TEST(ChainKeys, ChainKeyChoosesTheMostCommonAllowedWord) {
  // The counts are set around the caps: with 200 messages the cap is 4, so "common" at 5 is
  // refused and "rare" at 4 is still allowed. With 3000 messages the cap is 60, which lets
  // "invoice" through at 50. "budget" and "alpha" tie at 2, so byte order decides for "alpha"
  // whichever comes first in the subject.
  const std::map<std::string, std::uint64_t> counts = {{"invoice", 50}, {"acme", 3}, {"budget", 2}, {"alpha", 2},
                             {"common", 5},   {"rare", 4}};
  struct Case {
    std::optional<std::string> subject;
    std::string_view party;
    std::uint64_t total;
    std::string_view want;
  };
  const Case cases[] = {
      {"Acme invoice", "acme.com", 3000, "topic:invoice@acme.com"},
      {"budget alpha", "", 10, "topic:alpha"},
      {"alpha budget", "x.org", 10, "topic:alpha@x.org"},
      {"common rare", "", 199, "topic:common"},  // no cap below 200
      {"common rare", "", 200, "topic:rare"},    // cap 4: five subjects are too many
      {"common", "", 200, "thread:T"},
      {std::nullopt, "p.com", 10, "thread:T"},
      {"", "p.com", 10, "thread:T"},
      {"Fw: hello thanks", "p.com", 10, "thread:T"},
      {"unseen", "gmail.com", 10, "topic:unseen@gmail.com"},
      {"word", "friend@gmail.com", 10, "topic:word@friend@gmail.com"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.subject.value_or("(none)"));
    EXPECT_EQ(chain_key_of(c.subject, "T", c.party, counts, c.total), c.want);
  }
}

// The title is trimmed but not normalised, so "Re:" and the capital letter remain. A subject of
// blanks counts as missing, and a thread key offers no word to fall back on.
TEST(ChainKeys, ChainTitleFallsBackToTheTopicWordThenNoSubject) {
  EXPECT_EQ(chain_title("topic:budget@acme.com", std::string("  Re: Budget  ")), "Re: Budget");
  EXPECT_EQ(chain_title("topic:budget@acme.com", std::string("   ")), "budget");
  EXPECT_EQ(chain_title("topic:budget", std::nullopt), "budget");
  EXPECT_EQ(chain_title("thread:abc", std::string("")), "(no subject)");
}

// A subject counts each of its words once, whatever its repeats and reply prefixes.
TEST(ChainKeys, TopicWordsAreDistinctInOrderOfFirstAppearance) {
  // The two spellings become equal through the lower-casing in normalise_subject; topic_words
  // itself compares exact bytes.
  EXPECT_EQ(topic_words(normalise_subject("Budget budget")), std::vector<std::string>{"budget"});
  EXPECT_EQ(topic_words(normalise_subject("Re: budget plan budget")),
            (std::vector<std::string>{"budget", "plan"}));
  EXPECT_EQ(topic_words(normalise_subject("")), std::vector<std::string>{});
}

}  // namespace
}  // namespace kelm::index
