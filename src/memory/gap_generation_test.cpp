/*
 * Checks the question run from stored mail to open gap: messages go into a test store,
 * sender_profiles or generate_gaps reads them back, and the tests compare the profiles, the JSON
 * report and the text of the open questions. The fixture writes under account "acc" unless told
 * otherwise, and the runs read that same account. Three conversations is the threshold the data is
 * built around, which is why senders often get exactly three threads. Where a name is picked, the
 * order of the inserts matters, since the scan walks rows by rowid.
 */
#include "memory/gap_generation.h"

#include <gtest/gtest.h>

#include "index/messages.h"
#include "memory/memory_queries.h"
#include "support/test_store.h"

namespace kelm::memory {
namespace {

using store::fixture::TestStore;

// Written trimmed and lower-cased, because sender_profiles normalises only the sender's side
// before it compares.
const std::vector<std::string> kOwners = {"me@acme.com"};

class GapGeneration : public TestStore {
 protected:
  // One message stored through the index's own writer; the chain is set as the chain pass would.
  void mail(std::string id, std::string from, std::optional<std::string> name, std::string thread,
            std::optional<std::string> chain = std::nullopt, std::string direction = "in",
            std::string subject = "Catching up", std::optional<std::string> snippet = std::nullopt,
            std::string account = "acc") {
    index::NewMessage message;
    message.id = id;
    message.account = std::move(account);
    message.thread_id = std::move(thread);
    message.subject = std::move(subject);
    message.from_email = std::move(from);
    message.from_name = std::move(name);
    message.received_at = "2026-03-01T09:00:00.000Z";
    message.snippet = std::move(snippet);
    message.direction = std::move(direction);
    auto stored = index::upsert_message(store(), {message});
    // A fatal assertion leaves only this helper; the calling test runs on.
    ASSERT_TRUE(stored) << stored.error();
    if (chain) exec("UPDATE messages SET chain_id = '" + *chain + "' WHERE id = '" + id + "'");
  }

  // Three conversations of one sender, each a thread of its own.
  void three_threads(const std::string& from, std::optional<std::string> name) {
    for (int i = 0; i < 3; ++i) {
      const std::string n = std::to_string(i);
      mail(from + n, from, name, from + "-t" + n);
    }
  }

  // A failure comes back as text, so a failed comparison prints the error message rather than only
  // a false result.
  std::string report() {
    auto r = generate_gaps(store(), "acc", kOwners);
    return r ? write_json(*r).dump() : "error: " + r.error();
  }

  std::vector<std::string> questions() {
    std::vector<std::string> out;
    auto gaps = list_open_gaps(store(), "acc");
    if (!gaps) return {"error: " + gaps.error()};
    for (const auto& gap : *gaps) out.push_back(gap.question);
    // list_open_gaps orders by creation time, which may tie within one run; sorting by text gives
    // a fixed order.
    std::sort(out.begin(), out.end());
    return out;
  }
};

TEST_F(GapGeneration, ConversationsCountByChainElseThread) {
  // Three messages in one chain are one conversation; three chainless threads are three.
  for (int i = 0; i < 3; ++i) mail("c" + std::to_string(i), "bo@x.com", "Bo", "t" + std::to_string(i), "chain-1");
  three_threads("cy@x.com", "Cy Young");
  auto profiles = sender_profiles(store(), "acc", kOwners);
  ASSERT_TRUE(profiles) << profiles.error();
  ASSERT_EQ(profiles->size(), 2u);
  EXPECT_EQ(profiles->at(0).address, "cy@x.com");
  EXPECT_EQ(profiles->at(0).conversations, 3u);
  EXPECT_EQ(profiles->at(1).conversations, 1u);
  // Bo's single conversation ends the loop in generate_gaps at the threshold, so considered is 1
  // and not 2.
  EXPECT_EQ(report(), R"({"considered":1,"alreadyKnown":0,"raised":1})");
  EXPECT_EQ(questions(), std::vector<std::string>{"Who is Cy Young, and how do you know them?"});
}

TEST_F(GapGeneration, OwnSentAutomatedAndListMailNeverRaiseAQuestion) {
  three_threads(" ME@Acme.com ", "Me");  // own address in other letters and blanks
  for (int i = 0; i < 3; ++i) {
    const std::string n = std::to_string(i);
    // Removed by the direction filter in the query, before the row callback sees them.
    mail("out" + n, "dee@x.com", "Dee", "d-out" + n, std::nullopt, "outbound");
    mail("draft" + n, "eve@x.com", "Eve", "e-draft" + n, std::nullopt, "draft");
    // This and the list mail below arrive as "in" from foreign addresses, so they pass the query
    // and the owner check; only classify_noise can keep them out.
    mail("bot" + n, "notifications@tool.io", "Tool", "b" + n, std::nullopt, "in", "Weekly digest");
    mail("list" + n, "fay@list.org", "Fay", "l" + n, std::nullopt, "in", "Hi",
         "To stop, unsubscribe from marketing here");
  }
  EXPECT_EQ(report(), R"({"considered":0,"alreadyKnown":0,"raised":0})");
  EXPECT_EQ(count("gaps"), 0);
}

TEST_F(GapGeneration, KnownPeopleAreSkippedAndNamelessSendersAskByAddress) {
  three_threads("ann@x.com", "Ann Lee");
  three_threads("zed@x.com", std::nullopt);
  three_threads("gus@x.com", "Gus");
  // "ann lee" is stored as people/ann-lee, the same path that "Ann Lee" from the mail makes.
  ASSERT_TRUE(state_memory(store(), "acc", MemoryNamespace::kPeople, "ann lee", "Our lawyer",
                           std::nullopt, std::string("Ann is our lawyer")));
  // A forgotten entry does not count as knowing the person.
  auto gus = state_memory(store(), "acc", MemoryNamespace::kPeople, "gus", "Gus", std::nullopt,
                          std::nullopt);
  ASSERT_TRUE(gus);
  ASSERT_TRUE(forget_memory_entry(store(), "acc", *gus));

  EXPECT_EQ(report(), R"({"considered":3,"alreadyKnown":1,"raised":2})");
  EXPECT_EQ(questions(), (std::vector<std::string>{"Who is Gus, and how do you know them?",
                                                   "Who is zed@x.com, and how do you know them?"}));
  // A second run over the same mail raises nothing new.
  EXPECT_EQ(report(), R"({"considered":3,"alreadyKnown":1,"raised":2})");
  // The raised figure counts questions open after a run, not rows inserted, so it is 2 both times;
  // the table size shows that open_gap found the earlier rows.
  EXPECT_EQ(count("gaps"), 2);
}

TEST_F(GapGeneration, CaseVariantsOfOneAddressAreProfilesOfTheirOwn) {
  // The profile key is the address as stored, so each spelling needs its own three conversations.
  mail("v1", "Kim@x.com", "Kim", "k1");
  mail("v2", "kim@x.com", "Kim", "k2");
  mail("v3", "kim@x.com", "Kim", "k3");
  mail("v4", "kim@x.com", "Kim", "k4");
  auto profiles = sender_profiles(store(), "acc", kOwners);
  ASSERT_TRUE(profiles);
  ASSERT_EQ(profiles->size(), 2u);
  EXPECT_EQ(profiles->at(0).address, "kim@x.com");
  EXPECT_EQ(profiles->at(0).conversations, 3u);
  EXPECT_EQ(profiles->at(1).address, "Kim@x.com");
}

TEST_F(GapGeneration, EqualCountsWalkInAddressOrderAndOtherAccountsAreNotRead) {
  three_threads("bea@x.com", "Bea");
  three_threads("abe@x.com", "Abe");
  for (int i = 0; i < 3; ++i) {
    mail("o" + std::to_string(i), "oz@x.com", "Oz", "o" + std::to_string(i), std::nullopt, "in",
         "Catching up", std::nullopt, "other");
  }
  auto profiles = sender_profiles(store(), "acc", kOwners);
  ASSERT_TRUE(profiles);
  ASSERT_EQ(profiles->size(), 2u);
  // Abe was stored after Bea, so this order cannot come from the scan itself.
  EXPECT_EQ(profiles->at(0).address, "abe@x.com");
  EXPECT_EQ(profiles->at(1).address, "bea@x.com");
}

TEST_F(GapGeneration, TheNameComesFromTheFirstCountedMessageThatCarriesOne) {
  // A list message in a conversation already counted is not counted, so its name is not taken.
  mail("h1", "ivy@x.com", std::nullopt, "i1");
  // Ivy has no name yet, so this row is not skipped as already counted; it is judged, found to be
  // list mail and dropped before its name is read.
  mail("l1", "ivy@x.com", "Ivy's Newsletter", "i1", std::nullopt, "in", "Hi",
       "To stop, unsubscribe from marketing here");
  mail("h2", "ivy@x.com", "Ivy Chen", "i2");
  mail("h3", "ivy@x.com", "Ivy C.", "i3");
  auto profiles = sender_profiles(store(), "acc", kOwners);
  ASSERT_TRUE(profiles);
  ASSERT_EQ(profiles->size(), 1u);
  // "Ivy C." adds the third conversation, but a name once set is kept.
  EXPECT_EQ(profiles->at(0).name, std::optional<std::string>("Ivy Chen"));
  EXPECT_EQ(profiles->at(0).conversations, 3u);
}

TEST_F(GapGeneration, AnEmptyMailboxReportsZeros) {
  EXPECT_EQ(report(), R"({"considered":0,"alreadyKnown":0,"raised":0})");
}

}  // namespace
}  // namespace kelm::memory
