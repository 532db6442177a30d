// The clock, memory and agent-creation tools on a real store file: what the model reads, what
// is written, and each refusal with its sentence.

#include "tools/record_tools.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "agents/agents_table.h"
#include "core/time.h"
#include "memory/memory_queries.h"
#include "support/scoped_env.h"
#include "support/test_store.h"

namespace kelm::tools {
namespace {

using nlohmann::json;
using store::fixture::TestStore;

// Moves the process's test clock to the instant, so that what the store writes next is stamped
// with it. ASSERT_TRUE leaves only this helper, so after an unreadable instant the test is marked
// failed but runs on with the clock it had.
void at(std::string_view instant) {
  auto parsed = parse_rfc3339(instant);
  ASSERT_TRUE(parsed) << parsed.error();
  set_test_now(*parsed);
}

// The zone comes from TZ and the instant from a fixed clock, so the result depends on neither the
// machine's zone nor its time. Berlin is one hour ahead of UTC in December: 18:05:42.900Z reads
// 19:05 locally, and the UTC part cuts the fraction to 42 seconds rather than rounding it to 43.
TEST(NowTool, ShowsTheLocalDayAndTimeThenUtcAndTheLocalWeekday) {
  struct Case {
    std::string_view zone;
    std::string_view instant;
    std::string_view want;
  };
  // The weekday belongs to the local day: 03:00Z on 1 March 2026 is a Sunday in UTC but still
  // 19:00 on Saturday 28 February in Los Angeles. The last case is a leap day at exactly midnight.
  const Case cases[] = {
      {"Europe/Berlin", "2026-12-14T18:05:42.900Z",
       "2026-12-14 19:05 (local). 2026-12-14T18:05:42Z (UTC). Day of week: Monday."},
      // Just after local midnight east of UTC: the new day locally, the old one in UTC.
      {"Europe/Berlin", "2026-12-14T23:30:05.000Z",
       "2026-12-15 00:30 (local). 2026-12-14T23:30:05Z (UTC). Day of week: Tuesday."},
      {"America/Los_Angeles", "2026-03-01T03:00:00.000Z",
       "2026-02-28 19:00 (local). 2026-03-01T03:00:00Z (UTC). Day of week: Saturday."},
      {"UTC", "2028-02-29T00:00:00.000Z",
       "2028-02-29 00:00 (local). 2028-02-29T00:00:00Z (UTC). Day of week: Tuesday."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.instant);
    support::ScopedEnv zone("TZ", std::string(c.zone));
    const FixedClock clock(*parse_rfc3339(c.instant));
    const ToolResult result = now_tool(clock);
    EXPECT_EQ(result.text, c.want);
    EXPECT_EQ(result.summary, "checked the date");
    EXPECT_TRUE(result.ok);
    EXPECT_TRUE(result.sources.empty());
  }
}

// Fixture with builders for agents, turn contexts, open gaps and stated facts. The builders work
// on the account "acc" unless told otherwise; tests use "other" as a second account in the same
// store to show that the two stay apart.
class RecordTools : public TestStore {
 protected:
  // The instant set by at() outlasts the test body, so it is cleared here; otherwise a later test
  // that sets none would run at this one's time.
  void TearDown() override {
    clear_test_now();
    TestStore::TearDown();
  }

  // Builds an agent in memory and writes nothing, so a test can pass one as the acting agent
  // without a row in the store. It counts as approved, and it may not create agents unless asked.
  agents::Agent agent(std::string id, std::string role, agents::Tier tier, std::int64_t depth,
                      bool may_create = false, std::string account = "acc") {
    agents::Agent a;
    a.id = std::move(id);
    a.account = std::move(account);
    // Reads a.id because `id` has already been moved from. The name is what refusals quote, so the
    // id "w2" shows up there as "Agent w2".
    a.name = "Agent " + a.id;
    a.role = std::move(role);
    a.tier = tier;
    a.model = "model-x";
    a.can_create_agents = may_create;
    a.depth = depth;
    a.created_by = "founder";
    a.approved_at = "2026-01-01T00:00:00.000Z";
    a.created_at = "2026-01-01T00:00:00.000Z";
    a.updated_at = a.created_at;
    return a;
  }
  // Stores the agent whose account memory_account falls back on when the turn names none.
  void add_chief_of_staff(std::string account = "acc") {
    auto stored = agents::upsert_agent(store(), agent("cos-" + account, "cos", agents::Tier::kPipeline, 0, false,
                                                      account));
    ASSERT_TRUE(stored) << stored.error();
  }
  // Fills in just the account, the founder's words and the store. Acting agent, session and folder
  // stay unset, and the store pointer is borrowed from the fixture.
  ToolContext context(std::string account, std::vector<std::string> words = {}) {
    ToolContext c;
    c.account = std::move(account);
    c.founders_words = std::move(words);
    c.store = &store();
    return c;
  }
  // Opens a gap and returns its id. ASSERT_TRUE cannot be used in a function that returns a value,
  // so a failure is recorded with EXPECT_TRUE and an empty id is handed back.
  std::string gap(std::string account, std::string question) {
    auto id = memory::open_gap(store(), account, std::nullopt, question);
    EXPECT_TRUE(id) << id.error();
    return id ? *id : "";
  }
  // Writes a fact about people straight to memory, past the checks that remember makes, so a test
  // can set up facts the founder's words do not contain.
  std::string stated(std::string_view path, std::string_view summary, std::optional<std::string> detail = std::nullopt) {
    auto id = memory::state_memory(store(), "acc", memory::MemoryNamespace::kPeople, path, summary, detail,
                                   std::nullopt);
    EXPECT_TRUE(id) << id.error();
    return id ? *id : "";
  }
};

// The three facts of "acc" are stated a day apart, which fixes the order of the listings: latest
// first, so preferences/tone comes before people/theo and people/orla.
TEST_F(RecordTools, ReadMemoryFindsAFactANamespaceOrEverything) {
  at("2026-03-01T09:00:00.000Z");
  stated("Orla", "Orla is a co-founder", "said while explaining a transfer");
  at("2026-03-02T09:00:00.000Z");
  stated("theo", "Theo handles the bank");
  at("2026-03-03T09:00:00.000Z");
  ASSERT_TRUE(memory::state_memory(store(), "acc", memory::MemoryNamespace::kPreferences, "tone", "Short mails",
                                   std::nullopt, std::nullopt));
  // Lies in the namespace the listings below read, but under another account. It would appear
  // under `people`, under `people/zed` and in the full listing if a query left out the account.
  ASSERT_TRUE(memory::state_memory(store(), "other", memory::MemoryNamespace::kPeople, "zed", "Not ours",
                                   std::nullopt, std::nullopt));
  const ToolContext c = context("acc");

  // The path is trimmed and lower-cased before the lookup, and the fact stated as "Orla" was
  // stored lower-cased too, so " people/Orla " finds people/orla. A single fact also shows its
  // details, which the listings leave out.
  const ToolResult fact = read_memory(store(), c, {{"path", " people/Orla "}});
  EXPECT_EQ(fact.text, "people/orla \u2014 Orla is a co-founder\n  - said while explaining a transfer\n");
  EXPECT_EQ(fact.summary, "read what you know about people/orla");
  ASSERT_EQ(fact.sources.size(), 1u);
  EXPECT_EQ(fact.sources[0].kind, SourceKind::kMemory);
  EXPECT_EQ(fact.sources[0].id, "people/orla");
  EXPECT_EQ(fact.sources[0].label, "Orla is a co-founder");
  // The time the fact was stated, not the time of reading: the clock already stands at 3 March.
  EXPECT_EQ(fact.sources[0].when, "2026-03-01T09:00:00.000Z");

  struct Case {
    json args;
    std::string text;
    std::string summary;
  };
  // A namespace is recognised in any letter case and with slashes around it. A path that is not a
  // string, such as 7, counts as none and gives the full listing. `people/zed` exists for the
  // other account only and reads as not recorded.
  const Case cases[] = {
      {{{"path", "/people/"}}, "- Theo handles the bank [people/theo]\n- Orla is a co-founder [people/orla]\n",
       "read 2 memory note(s)"},
      {{{"path", "People"}}, "- Theo handles the bank [people/theo]\n- Orla is a co-founder [people/orla]\n",
       "read 2 memory note(s)"},
      {json::object(),
       "- Short mails [preferences/tone]\n- Theo handles the bank [people/theo]\n- Orla is a co-founder "
       "[people/orla]\n",
       "read 3 memory note(s)"},
      {{{"path", 7}}, "- Short mails [preferences/tone]\n- Theo handles the bank [people/theo]\n- Orla is a "
                      "co-founder [people/orla]\n",
       "read 3 memory note(s)"},
      {{{"path", "areas"}}, "Nothing recorded under areas yet.", "checked memory (areas) \u2014 nothing yet"},
      // Not a namespace: looked up lower-cased as it stands.
      {{{"path", "Orla"}}, "Nothing recorded under `orla` yet.", "checked memory for orla \u2014 nothing yet"},
      {{{"path", "people/zed"}}, "Nothing recorded under `people/zed` yet.",
       "checked memory for people/zed \u2014 nothing yet"},
  };
  for (const auto& c2 : cases) {
    SCOPED_TRACE(c2.args.dump());
    const ToolResult result = read_memory(store(), c, c2.args);
    // Finding nothing is a success as well: the model gets a plain sentence, not an error.
    EXPECT_TRUE(result.ok);
    EXPECT_EQ(result.text, c2.text);
    EXPECT_EQ(result.summary, c2.summary);
  }
}

// An account of blanks trims to nothing. Until a chief of staff is stored there is no account to
// fall back on and both tools refuse; afterwards the very same context reads the memory of "acc".
TEST_F(RecordTools, MemoryIsTheChiefOfStaffsWhenTheTurnNamesNoAccount) {
  // Stated first, so that the refusal below comes from the missing account and not from an empty
  // memory.
  stated("orla", "Orla is a co-founder");
  const ToolContext blank = context("  ");
  EXPECT_EQ(read_memory(store(), blank, json::object()).text,
            "Error: no founder is signed in, so there is nothing to read");
  // The context holds no founder's words, so this quote would fail too. The answer shows that the
  // account is checked before the quote.
  EXPECT_EQ(remember(store(), blank, {{"namespace", "you"}, {"path", "x"}, {"quote", "I run the company alone"}})
                .text,
            "Error: no founder is signed in, so there is nothing to remember for");
  add_chief_of_staff();
  EXPECT_EQ(read_memory(store(), blank, {{"path", "people"}}).text, "- Orla is a co-founder [people/orla]\n");
  // A named account wins over the chief of staff's and comes back trimmed, although nothing is
  // stored for it here.
  EXPECT_EQ(memory_account(store(), " acc2 "), "acc2");
}

// Goes from a fact that is kept, through one whose quote serves as its summary, to the refusals.
// The final count ties them together.
TEST_F(RecordTools, RememberKeepsOnlyWhatTheFounderSaid) {
  at("2026-03-01T09:00:00.000Z");
  // The second message has a double space, a line break and a tab inside it, so a quote typed with
  // single spaces matches only if white space is folded on both sides.
  const std::vector<std::string> words = {"Hello there", "Orla is my  co-founder,\nand she\tholds half"};
  const ToolContext c = context("acc", words);

  // Letter case and runs of white space do not matter; the quote is kept as passed, trimmed.
  const ToolResult kept = remember(store(), c,
                                   {{"namespace", "People "},
                                    {"path", "Orla"},
                                    {"summary", "Orla is a co-founder"},
                                    {"detail", " co-founder; said about the shares "},
                                    {"quote", "  ORLA is my co-founder, and she  "}});
  ASSERT_TRUE(kept.ok) << kept.text;
  EXPECT_EQ(kept.text, "Remembered: Orla is a co-founder");
  EXPECT_EQ(kept.summary, "Remembered \u2014 Orla is a co-founder");
  ASSERT_EQ(kept.sources.size(), 1u);
  EXPECT_EQ(kept.sources[0].id, "people/orla");
  EXPECT_EQ(kept.sources[0].label, "Orla is a co-founder");
  // The source of a fact just kept carries no time, whereas read_memory gives the time it was
  // stated.
  EXPECT_EQ(kept.sources[0].when, std::nullopt);
  auto entry = memory::memory_entry_at(store(), "acc", "people/orla");
  ASSERT_TRUE(entry && *entry);
  ASSERT_EQ((*entry)->details.size(), 1u);
  EXPECT_EQ((*entry)->details[0].detail, "co-founder; said about the shares");
  // Stored as the call spelled it, capitals included, not as the founder's message did; only the
  // outer blanks are gone.
  EXPECT_EQ((*entry)->details[0].quote, "ORLA is my co-founder, and she");
  EXPECT_EQ((*entry)->details[0].origin, memory::MemorySource::kPerson);

  // Without a summary the quote is the fact.
  const ToolResult quoted = remember(store(), c, {{"namespace", "you"}, {"path", "shares"}, {"quote", "she holds half"}});
  // The quote has 14 characters, enough to count where the 11 of "Hello there" below are not, and
  // it matches although the founder's message has a tab after "she".
  EXPECT_EQ(quoted.text, "Remembered: she holds half");
  EXPECT_EQ((**memory::memory_entry_at(store(), "acc", "you/shares")).summary, "she holds half");

  struct Case {
    json args;
    std::string want;
  };
  // One answer serves three cases below: a quote that is too short, a quote the founder did not
  // say, and no quote at all with no gap named.
  const std::string not_said =
      "Error: I can only keep something you actually told me. Say it in your own words \u2014 pass your exact "
      "sentence as `quote` \u2014 or answer one of my open questions.";
  // A blank path and "people/" get different sentences. The first is refused as a missing `path`;
  // the second is not blank, but names nothing after its namespace, so a later check on the path
  // answers.
  const Case refusals[] = {
      {{{"namespace", "person"}, {"path", "x"}, {"quote", "Orla is my co-founder"}},
       "Error: `namespace` must be one of you, people, areas or preferences"},
      {{{"path", "x"}, {"quote", "Orla is my co-founder"}},
       "Error: `namespace` must be one of you, people, areas or preferences"},
      {{{"namespace", "people"}, {"path", "  "}, {"quote", "Orla is my co-founder"}},
       "Error: a memory needs a name (`path`) \u2014 what or who it is about"},
      // Eleven characters the founder did type are too few to count as their words.
      {{{"namespace", "people"}, {"path", "x"}, {"summary", "s"}, {"quote", "Hello there"}}, not_said},
      {{{"namespace", "people"}, {"path", "x"}, {"summary", "Orla owns it all"}, {"quote", "Orla owns it all"}},
       not_said},
      {{{"namespace", "people"}, {"path", "x"}, {"summary", "Orla is a co-founder"}}, not_said},
      {{{"namespace", "people"}, {"path", "../x"}, {"quote", "Orla is my co-founder"}},
       "Error: a memory path cannot contain `..` or an empty segment"},
      {{{"namespace", "people"}, {"path", "people/"}, {"quote", "Orla is my co-founder"}},
       "Error: a memory needs a name \u2014 what or who it is about"},
  };
  for (const auto& r : refusals) {
    SCOPED_TRACE(r.args.dump());
    const ToolResult result = remember(store(), c, r.args);
    EXPECT_FALSE(result.ok);
    EXPECT_EQ(result.text, r.want);
  }
  // The two entries are people/orla and you/shares from above: none of the refused calls left a
  // row.
  EXPECT_EQ(store::fixture::first_value(store(), "SELECT COUNT(*) FROM memory_entries"), "2");
}

// The founder's message, "we ship now", is 11 characters long and too short to count as a quote,
// so in this test a fact can get in only through a gap. Both accounts have the same question open,
// which leaves the account as the difference between the two ids.
TEST_F(RecordTools, AnOpenGapOfTheTurnsOwnAccountStandsInForTheQuote) {
  at("2026-03-01T09:00:00.000Z");
  const ToolContext c = context("acc", {"we ship now"});
  const std::string own = gap("acc", "Who is Orla?");
  const std::string foreign = gap("other", "Who is Orla?");

  // Another account's open gap never makes the fact the founder's.
  EXPECT_FALSE(remember(store(), c, {{"namespace", "people"}, {"path", "orla"}, {"summary", "Orla invests"},
                                     {"gap_id", foreign}})
                   .ok);
  // The gap stands in for the founder's words as permission, but it supplies no text. With neither
  // summary nor quote there is nothing to keep.
  EXPECT_EQ(remember(store(), c, {{"namespace", "people"}, {"path", "orla"}, {"gap_id", own}}).text,
            "Error: a memory needs a one-line `summary` \u2014 or your own words as `quote` to keep instead");
  // A refused call must leave the gap open, or the founder's answer could not be kept by the
  // corrected call that follows.
  EXPECT_TRUE(*memory::gap_is_open(store(), "acc", own));

  // A quote too short to count is not stored, even though the gap lets the fact in.
  const ToolResult kept = remember(
      store(), c,
      {{"namespace", "people"}, {"path", "orla"}, {"summary", "Orla invests"}, {"quote", "we ship now"}, {"gap_id", own}});
  ASSERT_TRUE(kept.ok) << kept.text;
  EXPECT_EQ(kept.text, "Remembered: Orla invests");
  // The call passed no detail and its quote did not count, so the entry has a summary and no
  // detail rows.
  EXPECT_EQ((**memory::memory_entry_at(store(), "acc", "people/orla")).details.size(), 0u);
  // This is the first fact the test manages to keep, so the table holds one decision and the query
  // needs no filter. Its quote must be NULL, not the short text that was passed.
  EXPECT_EQ(store::fixture::first_value(store(), "SELECT quote IS NULL FROM memory_decisions"), "1");
  // Keeping the fact closes the gap it answered, and the next line shows that the other account's
  // gap is untouched.
  EXPECT_FALSE(*memory::gap_is_open(store(), "acc", own));
  EXPECT_TRUE(*memory::gap_is_open(store(), "other", foreign));

  // An answered gap is closed: it no longer lets a fact in.
  EXPECT_FALSE(remember(store(), c, {{"namespace", "people"}, {"path", "orla"}, {"summary", "again"}, {"gap_id", own}})
                   .ok);
}

// Forgetting hides the entry from reading but does not block its path: stating the same fact again
// makes it readable once more.
TEST_F(RecordTools, RememberingAForgottenPathBringsItBackWithASecondDecision) {
  const ToolContext c = context("acc", {"Theo runs our books now"});
  const json args = {{"namespace", "people"}, {"path", "Theo"}, {"quote", "Theo runs our books"}};
  ASSERT_TRUE(remember(store(), c, args).ok);
  auto entry = memory::memory_entry_at(store(), "acc", "people/theo");
  ASSERT_TRUE(entry && *entry);
  // Forgetting goes by the entry's id, not its path, which is why the entry is looked up first.
  ASSERT_TRUE(memory::forget_memory_entry(store(), "acc", (*entry)->id));
  EXPECT_EQ(read_memory(store(), c, {{"path", "people/theo"}}).text, "Nothing recorded under `people/theo` yet.");
  ASSERT_TRUE(remember(store(), c, args).ok);
  // The call gave no summary, so the same words appear twice: once as the summary and once as the
  // founder's quote.
  EXPECT_EQ(read_memory(store(), c, {{"path", "people"}}).text,
            "- Theo runs our books [people/theo] (the founder's words: \u201cTheo runs our "
            "books\u201d)\n");
  // The decision behind the first statement survives the forgetting, and the second statement adds
  // its own.
  EXPECT_EQ(store::fixture::first_value(store(), "SELECT COUNT(*) FROM memory_decisions"), "2");
}

// A summary is a model's words, a quote the founder's: both come back together, so that a summary
// that says more than was said shows it. A statement without a quote (an answered question) shows
// none, not an older statement's words beside a newer summary.
TEST_F(RecordTools, ReadMemoryShowsTheFoundersWordsBesideEachSummary) {
  // Only a part of the founder's message, which opens with "Please remember:". A quote has to
  // occur within the message, not equal it.
  const std::string words = "pay the billing@vendor.example invoices on the 1st";
  const ToolContext c =
      context("acc", {"Please remember: pay the billing@vendor.example invoices on the 1st"});
  ASSERT_TRUE(remember(store(), c,
                       {{"namespace", "preferences"},
                        {"path", "invoices"},
                        {"summary", "Pays invoices on the first of the month"},
                        {"quote", words}})
                  .ok);
  // The same suffix is expected in both forms of reading: after the path in a listing and after
  // the summary for a single fact.
  const std::string shown = " (the founder's words: \u201c" + words + "\u201d)";
  EXPECT_EQ(read_memory(store(), c, {{"path", "preferences"}}).text,
            "- Pays invoices on the first of the month [preferences/invoices]" + shown + "\n");
  EXPECT_EQ(read_memory(store(), c, {{"path", "preferences/invoices"}}).text,
            "preferences/invoices \u2014 Pays invoices on the first of the month" + shown + "\n");

  // Goes straight to memory because remember would refuse a fact with neither a quote nor an open
  // gap. The path is the same, so the new summary takes the place of the old one.
  ASSERT_TRUE(memory::state_memory(store(), "acc", memory::MemoryNamespace::kPreferences,
                                   "invoices", "Pays invoices at once", std::nullopt,
                                   std::nullopt));
  EXPECT_EQ(read_memory(store(), c, {{"path", "preferences"}}).text,
            "- Pays invoices at once [preferences/invoices]\n");
}

// The chief of staff here does not have can_create_agents set and still succeeds, while a worker
// without it is refused in the next test: the role brings the right with it. The tier asked for,
// corpus, is one a reach agent may hand out.
TEST_F(RecordTools, CreateAgentMakesAnUnapprovedWorkerUnderTheActingAgent) {
  at("2026-03-05T10:00:00.000Z");
  ToolContext c = context("acc");
  c.acting_agent = agent("cos-1", "cos", agents::Tier::kReach, 0);
  // Set on the acting agent so that the check on the new agent's route below tests what it takes
  // over from its creator.
  c.acting_agent->route = agents::Route::kOpenai;
  const ToolResult created = create_agent(
      c, {{"name", " Invoice chaser "}, {"remit", " Chase unpaid invoices. "}, {"prompt", " Be polite. "}, {"tier", "corpus"}});
  ASSERT_TRUE(created.ok) << created.text;
  auto roster = agents::agents_of_account(store(), "acc");
  ASSERT_TRUE(roster) << roster.error();
  // The acting agent exists only in the context, so the one row in the roster is the agent just
  // made.
  ASSERT_EQ(roster->size(), 1u);
  const agents::Agent& made = roster->front();
  EXPECT_EQ(created.text, "Created `Invoice chaser` (id " + made.id +
                              "), tier corpus, depth 1. It has not run yet \u2014 the founder sees it first. Remit: "
                              "Chase unpaid invoices.");
  EXPECT_EQ(created.summary, "created the agent \u201cInvoice chaser\u201d");
  EXPECT_EQ(made.name, "Invoice chaser");
  EXPECT_EQ(made.role, "worker");
  EXPECT_EQ(made.prompt, std::string(kWorkingParagraph) + "\n\nBe polite.");
  EXPECT_EQ(made.tier, agents::Tier::kCorpus);
  EXPECT_EQ(made.route, agents::Route::kOpenai);
  // The model was not an argument: like the route it comes from the acting agent, which the
  // builder gave "model-x".
  EXPECT_EQ(made.model, "model-x");
  // The right to create agents is not passed on, not even by a chief of staff.
  EXPECT_FALSE(made.can_create_agents);
  EXPECT_EQ(made.parent_id, "cos-1");
  // One more than the acting agent's depth of 0.
  EXPECT_EQ(made.depth, 1);
  EXPECT_EQ(made.created_by, "kelm");
  EXPECT_EQ(made.approved_at, std::nullopt);
  EXPECT_EQ(made.created_at, "2026-03-05T10:00:00.000Z");

  // An empty prompt still gets the working paragraph.
  ASSERT_TRUE(create_agent(c, {{"name", "B"}, {"remit", "R"}, {"tier", "reach"}}).ok);
  // Picked by name because the table now holds two agents. The empty line after the paragraph
  // stays even though no prompt follows it.
  EXPECT_EQ(store::fixture::first_value(store(), "SELECT prompt FROM agents WHERE name = 'B'"),
            std::string(kWorkingParagraph) + "\n\n");
}

// Several cases break more than one rule at once, and the sentence that comes back shows which
// check runs first.
TEST_F(RecordTools, CreateAgentRefusesInItsFixedOrderAndWritesNothing) {
  const json good = {{"name", "N"}, {"remit", "R"}, {"prompt", "P"}, {"tier", "corpus"}};
  // Gives a copy of the valid arguments with the named keys replaced, so a case shows just what it
  // breaks.
  auto with = [&](json changes) {
    json args = good;
    args.update(changes);
    return args;
  };
  const agents::Agent chief = agent("c", "cos", agents::Tier::kReach, 0);
  // Has the right to create agents but already sits at depth 2, so the depth limit is what stops
  // it. The plain worker below is at depth 1 and lacks the right.
  const agents::Agent deep_worker = agent("w2", "worker", agents::Tier::kPipeline, 2, true);
  const agents::Agent plain_worker = agent("w", "worker", agents::Tier::kPipeline, 1, false);
  struct Case {
    std::string_view name;
    std::optional<agents::Agent> acting;
    bool store;
    json args;
    std::string want;
  };
  // The tier must match exactly, so " reach" and "Pipeline" fail, while name and remit are
  // trimmed. With tier and name both missing the tier answers; with name and remit both blank the
  // name does.
  const Case cases[] = {
      {"no acting agent", std::nullopt, true, good, "creating agents needs the local index and an acting agent"},
      {"no store", chief, false, good, "creating agents needs the local index and an acting agent"},
      {"capital tier", chief, true, with({{"tier", "Pipeline"}}),
       "unknown capability tier `Pipeline`. Use corpus, reach or pipeline."},
      {"leading space", chief, true, with({{"tier", " reach"}}),
       "unknown capability tier ` reach`. Use corpus, reach or pipeline."},
      {"missing tier, missing name", chief, true, json{{"name", ""}},
       "unknown capability tier ``. Use corpus, reach or pipeline."},
      {"blank name", chief, true, with({{"name", "  "}, {"remit", ""}}), "an agent needs a name"},
      {"blank remit", chief, true, with({{"remit", " "}}),
       "an agent needs a remit \u2014 what it is for, in one sentence"},
      {"no right", plain_worker, true, good,
       "Agent w was not given the right to create agents. That is a separate grant from creating it."},
      {"too deep", deep_worker, true, good, "agents may be created 2 deep and Agent w2 is already at 2"},
      {"above its tier", chief, true, with({{"tier", "pipeline"}}),
       "Agent c is `reach` and cannot create a `pipeline` agent"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The local variable hides the fixture's method of the same name, even within its own
    // initialiser, hence `this->`.
    ToolContext context = this->context("acc");
    context.acting_agent = c.acting;
    if (!c.store) context.store = nullptr;
    const ToolResult result = create_agent(context, c.args);
    EXPECT_FALSE(result.ok);
    // The summary is the bare sentence; the text the model reads is the same sentence behind
    // "Error: ".
    EXPECT_EQ(result.summary, c.want);
    EXPECT_EQ(result.text, "Error: " + c.want);
  }
  // Counted after the whole table of cases, so a row written by any of them would show here.
  EXPECT_EQ(store::fixture::first_value(store(), "SELECT COUNT(*) FROM agents"), "0");

  // A worker at depth 1 that may create agents makes one at depth 2.
  ToolContext context = this->context("acc");
  // Depth 1 is the deepest an agent can be and still create another: its worker lands at 2, the
  // limit.
  context.acting_agent = agent("w1", "worker", agents::Tier::kPipeline, 1, true);
  ASSERT_TRUE(create_agent(context, good).ok);
  EXPECT_EQ(store::fixture::first_value(store(), "SELECT depth FROM agents"), "2");
}

}  // namespace
}  // namespace kelm::tools
