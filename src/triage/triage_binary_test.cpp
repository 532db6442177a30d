// index_triage end to end: the built program driven with `kelm --call` against the local model
// stand-in answering each conversation's prompt from a script, on a real store file filled through
// the index's own writers (triage_fixture.h). index_summarise is tested in
// summarise_binary_test.cpp.

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/obligation_key.h"
#include "core/time.h"
#include "triage/short_asks.h"
#include "triage/triage_fixture.h"

namespace kelm::triage {
namespace {

using nlohmann::json;
using nlohmann::ordered_json;
using testing::kContractBody;
using testing::kOwner;
using testing::kPlanBody;
using testing::Seed;
using testing::TriageProgram;

constexpr std::string_view kAsk = "Could you send the signed contract by Friday?";

// An instant `hours` before now: a conversation that is current whenever the test runs.
std::string hours_ago(int hours) { return format_rfc3339(now() - std::chrono::hours(hours)); }

TEST_F(TriageProgram, ReadsOwedAsksScreensThemAndMovesTheWatermarks) {
  seed({
      {"m1", "t1", "Contract", "ann@acme.com", "2026-03-04T09:00:00.000Z", kContractBody},
      {"m2", "t2", "Spring launch", "bob@acme.com", "2026-03-03T09:00:00.000Z", kPlanBody},
      {"m3", "t3", "Quick one", "cat@acme.com", "2026-03-02T09:00:00.000Z", "ok, thanks!"},
  });
  const std::string contract = chain_of("m1");
  const std::string plan = chain_of("m2");
  const std::string thin = chain_of("m3");
  script("id: m1 |", said("<think>the contract</think>Here is what is owed:\n[" +
                               json({{"action", "Send the signed contract"},
                                     {"owedBy", std::string(kOwner)},
                                     {"quote", std::string(kAsk)},
                                     {"messageId", "m1"},
                                     {"status", "open"},
                                     {"due", "by Friday"},
                                     {"confidence", 0.9}})
                                   .dump() +
                               "," +
                               json({{"action", "Send"},
                                     {"quote", std::string(kAsk)},
                                     {"messageId", "m1"}})
                                   .dump() +
                               "," +
                               json({{"action", "Share the login"},
                                     {"quote", "password: hunter22 for the portal"},
                                     {"messageId", "m1"}})
                                   .dump() +
                               "]"));
  script("id: m2 |", said("I read the conversation and nothing seems to be owed."));

  auto ran = call("index_triage", {{"limit", 5}});
  ASSERT_EQ(ran.result["ok"], true) << ran.result.dump();
  const json& stats = ran.result["value"];
  // Mail from March is too old to trust by now: the ask it holds is stored, and set aside at once.
  EXPECT_EQ(stats.dump(),
            json::parse(R"({"considered":3,"read":2,"starved":1,"failed":0,"claimed":3,"kept":0,
              "unchanged":0,"withheld":0,"superseded":0,"collapsed":0,"unreadable":1,"truncated":0,
              "repointed":0,"tooOld":1,"dropped":[["sliver",1],["secret",1]],"route":"local",
              "model":"llama3.1:8b","ms":)" + std::to_string(stats["ms"].get<int>()) + "}")
                .dump());

  ASSERT_EQ(ran.events.size(), 5u);
  EXPECT_EQ(ran.events[0], json::parse(R"({"kind":"started","chains":3})"));
  EXPECT_EQ(ran.events[1], json({{"kind", "chain"}, {"id", contract}, {"title", "Contract"},
                                 {"found", 1}, {"done", 1}, {"of", 3}}));
  EXPECT_EQ(ran.events[2], json({{"kind", "chain"}, {"id", plan}, {"title", "Spring launch"},
                                 {"found", 0}, {"done", 2}, {"of", 3}}));
  EXPECT_EQ(ran.events[3],
            json({{"kind", "skipped"},
                  {"id", thin},
                  {"why", "only 11 characters of human prose that could carry work"}}));
  EXPECT_EQ(ran.events[4]["kind"], "done");
  EXPECT_EQ(ran.events[4]["report"], stats);

  // Every candidate has its row: the kept one, each rejection by its guard's name, the secret
  // without its texts, and the answer that could not be read.
  EXPECT_EQ(rows("SELECT chain_id, COALESCE(action_text, 'NULL'), COALESCE(evidence_quote, 'NULL'), "
                 "accepted, COALESCE(guard, 'NULL') FROM extractions ORDER BY rowid",
                 5),
            (std::vector<std::vector<std::string>>{
                {contract, "Send", std::string(kAsk), "0", "sliver"},
                {contract, "NULL", "NULL", "0", "secret"},
                {contract, "Send the signed contract", std::string(kAsk), "1", "NULL"},
                {plan, "no array in the answer", "NULL", "0", "shape"},
            }));
  EXPECT_EQ(rows("SELECT id, action_text, due_raw, due_at, due_at_source, addressed FROM obligations", 6),
            (std::vector<std::vector<std::string>>{{obligation_fingerprint(contract, "Send the signed contract"),
                                                    "Send the signed contract", "by Friday",
                                                    "2026-03-06T23:59:59.000Z", "weekday", "directly"}}));
  EXPECT_EQ(chain_row(contract, "extracted_through_at, extracted_model"),
            (std::vector<std::string>{"2026-03-04T09:00:00.000Z", "llama3.1:8b"}));
  EXPECT_EQ(chain_row(plan, "extracted_through_at, extracted_model"),
            (std::vector<std::string>{"2026-03-03T09:00:00.000Z", "llama3.1:8b"}));
  EXPECT_EQ(chain_row(thin, "extracted_through_at, extracted_model"),
            (std::vector<std::string>{"2026-03-02T09:00:00.000Z", "(starved)"}));

  // The request: the fixed prompt, the local model, the limits of the reading.
  ASSERT_EQ(prompts_.size(), 2u);
  const json& first = prompts_[0];
  EXPECT_EQ(first["model"], "llama3.1:8b");
  EXPECT_EQ(first["messages"][0]["content"].get<std::string>().size(), 1514u - 11u);
  EXPECT_NE(first.dump().find("Could you send the signed contract by Friday?"), std::string::npos);
  EXPECT_EQ(first.dump().find("every clause we agreed on"), std::string::npos);

  // Nothing new: nothing is read again.
  auto again = call("index_triage", {});
  ASSERT_EQ(again.result["ok"], true) << again.result.dump();
  EXPECT_EQ(again.result["value"]["considered"], 0);
  EXPECT_EQ(prompts_.size(), 2u);
}

// Spam as it reaches an inbox without a server-side filter: sent to harvested addresses or to
// nobody in particular, or dressed as a mailing. The noise rules leave the first kind as mail
// from a person, so the model reads it and may well call its questions the founder's; what the
// card then calls not addressed to the founder is never the founder's move. A mailing's footer
// keeps it from the model altogether, and a real ask made of the founder stays theirs.
TEST_F(TriageProgram, SpamNotAddressedToTheFounderIsNeverTheirMove) {
  const std::string money =
      "Dear Friend,\nDo you want to make $1000 or more per week? If you are a motivated and "
      "qualified individual, I will personally demonstrate to you a system that will make you "
      "$1,000 per week or more. This is not a get rich quick scheme. Will you call me today so "
      "that I can show you how it works? Thousands of people have already joined us.\n";
  const std::string date =
      "Hi handsome,\nI saw your profile last night and could not stop thinking about you. I am "
      "new in town and looking for someone to spend the weekend with, no strings attached. "
      "Will you write back to me tonight and tell me where you live? I am waiting for you.\n";
  const std::string mailing =
      "Our spring collection is here, with new arrivals every week and prices you will love. "
      "Come and see the whole range in store or online, and tell your friends about us.\n"
      "You are receiving this email because you signed up at one of our partner sites.\n";
  seed({
      {"s1",
       "t1",
       "Do You Want To Make $1000 Or More Per Week?",
       "xh3lp@aol.example",
       hours_ago(6),
       money,
       "inbound",
       {"friend@public.example"}},
      {"s2",
       "t2",
       "Answer: Will you write back to me tonight?",
       "lena88@dating.example",
       hours_ago(5),
       date,
       "inbound",
       {"undisclosed-recipients:;"}},
      {"s3", "t3", "Spring arrivals", "deals@shop.example", hours_ago(4), mailing},
      {"m1", "t4", "Contract", "ann@acme.com", hours_ago(3), kContractBody},
  });
  const auto ask_of = [](std::string_view id, std::string_view action, std::string_view quote) {
    return said("[" +
                json({{"action", action},
                      {"owedBy", std::string(kOwner)},
                      {"quote", quote},
                      {"messageId", id},
                      {"confidence", 0.9}})
                    .dump() +
                "]");
  };
  script("id: s1 |", ask_of("s1", "Call the sender to see how the system works",
                            "Will you call me today so that I can show you how it works?"));
  script("id: s2 |", ask_of("s2", "Write back to Lena tonight with where you live",
                            "Will you write back to me tonight and tell me where you live?"));
  script("id: s3 |", ask_of("s3", "Tell your friends about the spring collection",
                            "tell your friends about us"));
  script("id: m1 |", ask_of("m1", "Send the signed contract", kAsk));

  auto ran = call("index_triage", {{"limit", 10}});
  ASSERT_EQ(ran.result["ok"], true) << ran.result.dump();
  for (const auto& prompt : prompts_) {
    EXPECT_EQ(prompt.dump().find("id: s3 |"), std::string::npos) << "a mailing went to the model";
  }
  const auto moves = [&] {
    return rows(
        "SELECT evidence_message_id, addressed, ball_in_court FROM obligations "
        "ORDER BY evidence_message_id",
        3);
  };
  const std::vector<std::vector<std::string>> want = {
      {"m1", "directly", "me"}, {"s1", "no", "shared"}, {"s2", "no", "shared"}};
  EXPECT_EQ(moves(), want);
  EXPECT_EQ(call("ledger_counts", {{"account", "acct"}}).result["value"]["suggestedMine"], 1);

  // The founder's addresses are settled again before every reading, and whose move with them.
  auto again = call("pass_now", {{"key", "triage"}});
  ASSERT_EQ(again.result["ok"], true) << again.result.dump();
  EXPECT_EQ(moves(), want);
  // Nothing not addressed to the founder waits on them for a reply.
  script("WHAT IS OWED: Send the signed contract",
         said(R"({"body": "Hi Ann,\n\nThe signed contract is attached.\n\nBest"})"));
  auto prepared = call("pass_now", {{"key", "prepare"}});
  EXPECT_EQ(prepared.result["value"], "1 drafted, 0 unchanged, 0 retired of 1 waiting on you");
}

TEST_F(TriageProgram, AFailedExchangeIsCountedAndTheNextChainIsStillRead) {
  seed({
      {"m1", "t1", "Contract", "ann@acme.com", "2026-03-04T09:00:00.000Z", kContractBody},
      {"m2", "t2", "Spring launch", "bob@acme.com", "2026-03-03T09:00:00.000Z", kPlanBody},
  });
  script("id: m1 |", {500, "model crashed"});
  auto ran = call("index_triage", {});
  ASSERT_EQ(ran.result["ok"], true) << ran.result.dump();
  EXPECT_EQ(ran.result["value"]["failed"], 1);
  EXPECT_EQ(ran.result["value"]["read"], 1);
  ASSERT_GE(ran.events.size(), 2u);
  EXPECT_EQ(ran.events[1]["kind"], "trouble");
  EXPECT_EQ(ran.events[1]["id"], chain_of("m1"));
  // The failed chain keeps its watermark and comes back next time.
  EXPECT_EQ(chain_row(chain_of("m1"), "extracted_through_at"), std::vector<std::string>{"NULL"});
}

// Every exchange with the model failed, so the run read nothing: not a run that found nothing new.
TEST_F(TriageProgram, ARunThatCouldReadNothingIsAFailureWithItsSentence) {
  seed({
      {"m1", "t1", "Contract", "ann@acme.com", "2026-03-04T09:00:00.000Z", kContractBody},
      {"m2", "t2", "Spring launch", "bob@acme.com", "2026-03-03T09:00:00.000Z", kPlanBody},
  });
  script("id: m1 |", {500, "model crashed"});
  script("id: m2 |", {500, "model crashed"});
  // What the server answered is part of it: a crash, not a missing model or a server that is down.
  const std::string sentence =
      "0 kept of 2 \u00b7 nothing could be read: Ollama returned 500 Internal Server Error: "
      R"({"error":"model crashed"})";

  auto ran = call("index_triage", {});
  EXPECT_EQ(ran.result["ok"], false) << ran.result.dump();
  EXPECT_EQ(ran.result["error"], sentence);
  std::vector<std::string> kinds;
  for (const auto& e : ran.events) kinds.push_back(e["kind"]);
  EXPECT_EQ(kinds, (std::vector<std::string>{"started", "trouble", "trouble", "done"}));
  EXPECT_EQ(ran.events[1]["message"], R"(Ollama returned 500 Internal Server Error: {"error":"model crashed"})");

  // The triage pass answers the same sentence, and its stored outcome is a failure.
  auto passed = call("pass_now", {{"key", "triage"}});
  ASSERT_EQ(passed.result["ok"], true) << passed.result.dump();
  EXPECT_EQ(passed.result["value"], sentence);
  auto status = call("pass_status", {});
  ASSERT_EQ(status.result["ok"], true) << status.result.dump();
  json triage;
  for (const auto& row : status.result["value"]) {
    if (row["key"] == "triage") triage = row;
  }
  EXPECT_EQ(triage["lastOk"], false) << triage.dump();
  EXPECT_EQ(triage["lastOutcome"], sentence);
  // Neither run moved a watermark: both conversations come back once the model answers.
  EXPECT_EQ(chain_row(chain_of("m1"), "extracted_through_at"), std::vector<std::string>{"NULL"});
  EXPECT_EQ(chain_row(chain_of("m2"), "extracted_through_at"), std::vector<std::string>{"NULL"});
}

// One conversation per message, each far under the prose gate's 200 characters, read by the
// triage pass as the scheduler runs it: the asks, offers and promises go to the model, the rest
// is starved as before.
TEST_F(TriageProgram, TheTriagePassReadsEveryShortAskAndStillStarvesShortPleasantries) {
  struct Short {
    std::string id;
    std::string_view body;
    bool ask;
  };
  std::vector<Short> notes;
  for (std::string_view body : testing::kShortAsks) notes.push_back({"", body, true});
  for (std::string_view body : testing::kShortNonAsks) notes.push_back({"", body, false});
  // Subjects of words of their own: numbers do not tell conversations apart.
  const std::string_view topics[] = {"alder", "birch",  "cedar",  "dogwood", "elm",    "fir",
                                     "ginkgo", "hazel", "ilex",   "juniper", "kapok",  "larch",
                                     "maple", "nutmeg", "oak",    "pine",    "quince", "rowan"};
  ASSERT_LE(notes.size(), std::size(topics));
  std::vector<Seed> seeds;
  for (std::size_t i = 0; i < notes.size(); ++i) {
    notes[i].id = "s" + std::to_string(i + 1);
    seeds.push_back({notes[i].id, "thread-" + notes[i].id, "About the " + std::string(topics[i]),
                     "ann@acme.com", fmt::format("2026-03-{:02}T09:00:00.000Z", i + 1),
                     std::string(notes[i].body)});
  }
  seed(seeds);

  // Twelve conversations a run: run the pass until it finds nothing new.
  for (int run = 0; run < 4; ++run) {
    auto passed = call("pass_now", {{"key", "triage"}});
    ASSERT_EQ(passed.result["ok"], true) << passed.result.dump();
    if (passed.result["value"] == "0 kept of 0") break;
    ASSERT_LT(run, 3) << passed.result.dump();
  }
  std::string sent;
  for (const auto& prompt : prompts_) sent += prompt.dump();
  for (const auto& note : notes) {
    SCOPED_TRACE(note.body);
    EXPECT_EQ(chain_row(chain_of(note.id), "extracted_model"),
              std::vector<std::string>{note.ask ? "llama3.1:8b" : "(starved)"});
    EXPECT_EQ(sent.find(note.body) != std::string::npos, note.ask);
  }
  EXPECT_EQ(prompts_.size(), std::size(testing::kShortAsks));
}

TEST_F(TriageProgram, AnAnswerCutAtTheTokenLimitIsLoggedAsSuch) {
  seed({{"m1", "t1", "Contract", "ann@acme.com", "2026-03-04T09:00:00.000Z", kContractBody}});
  script("id: m1 |", {200, R"([{"action":"Send the signed contract","quo)", "length", 12});
  auto ran = call("index_triage", {});
  ASSERT_EQ(ran.result["ok"], true) << ran.result.dump();
  EXPECT_EQ(ran.result["value"]["unreadable"], 1);
  EXPECT_EQ(ran.result["value"]["truncated"], 1);
  EXPECT_EQ(rows("SELECT action_text, guard FROM extractions", 2),
            (std::vector<std::vector<std::string>>{
                {"the answer was cut off at the token limit", "shape"}}));
  // The watermark still moves: the chain is not read again until new mail arrives.
  EXPECT_EQ(chain_row(chain_of("m1"), "extracted_through_at"),
            std::vector<std::string>{"2026-03-04T09:00:00.000Z"});
}

TEST_F(TriageProgram, TheVerifyPassClosesOnlyWithAQuoteFromALaterMessage) {
  seed({{"m1", "t1", "Contract", "ann@acme.com", hours_ago(48), kContractBody}});
  script("id: m1 |", said("[" + json({{"action", "Send the signed contract"},
                                      {"owedBy", std::string(kOwner)},
                                      {"quote", std::string(kAsk)},
                                      {"messageId", "m1"}})
                                    .dump() +
                          "]"));
  auto triaged = call("index_triage", {});
  ASSERT_EQ(triaged.result["value"]["kept"], 1) << triaged.result.dump();

  // Nothing later yet: checked, but no model call.
  auto quiet = call("pass_now", {{"key", "verify"}});
  EXPECT_EQ(quiet.result["value"], "0 closed of 1 checked");
  const std::size_t asked = prompts_.size();

  seed({{"m4", "t1", "Re: Contract", "ann@acme.com", hours_ago(24),
         "Got the signed contract, thanks. Filed under code 482913 in our archive.\n"}});
  script("THE CLAIM:", said("SETTLED: yes\nQUOTE: \"Got the signed contract, thanks. Filed under "
                            "code 482913 in our archive.\""));
  auto closed = call("pass_now", {{"key", "verify"}});
  EXPECT_EQ(closed.result["value"], "1 closed of 1 checked");
  EXPECT_EQ(prompts_.size(), asked + 1);
  const std::string sent = prompts_.back().dump();
  EXPECT_NE(sent.find("THE CLAIM:\\nSend the signed contract"), std::string::npos) << sent;
  EXPECT_NE(sent.find("<<<OUTSIDE"), std::string::npos);
  const std::string id = obligation_fingerprint(chain_of("m1"), "Send the signed contract");
  EXPECT_EQ(rows("SELECT verdict, source, note FROM obligation_decisions WHERE obligation_id = '" +
                     id + "' ORDER BY rowid DESC LIMIT 1",
                 3),
            (std::vector<std::vector<std::string>>{
                {"done", "kelm",
                 "Got the signed contract, thanks. Filed under code [code removed] in our archive."}}));

  // Closed obligations are not checked again.
  auto after = call("pass_now", {{"key", "verify"}});
  EXPECT_EQ(after.result["value"], "0 closed of 0 checked");
}

TEST_F(TriageProgram, TheLedgerIsSweptBeforeReadingAndAFailedSweepDoesNotStopTheReading) {
  seed({{"m1", "t1", "Contract", "ann@acme.com", "2026-03-04T09:00:00.000Z", kContractBody}});
  const std::string chain = chain_of("m1");
  // An ask on a conversation quiet since March, written before this run.
  const std::string quiet = "INSERT INTO obligations (id, account, chain_id, action_text, "
                            "evidence_quote, evidence_message_id, owed_by, ball_in_court, "
                            "confidence, first_seen_at, last_seen_at) VALUES ('{}', 'acct', '" +
                            chain + "', 'send the deck {}', 'Could you send the deck?', 'm1', '" +
                            std::string(kOwner) + "', 'me', 0.9, 't', 't')";
  auto insert = [&](const std::string& id) {
    std::string sql = quiet;
    sql.replace(sql.find("{}"), 2, id);
    sql.replace(sql.find("{}"), 2, id);
    auto lock = store::lock_store(*store_);
    ASSERT_TRUE(lock);
    ASSERT_TRUE((*lock)->exec(sql));
  };
  insert("o1");
  auto ran = call("index_triage", {});
  ASSERT_EQ(ran.result["ok"], true) << ran.result.dump();
  EXPECT_EQ(ran.result["value"]["read"], 1);
  EXPECT_EQ(rows("SELECT note FROM obligation_decisions WHERE obligation_id = 'o1'", 1),
            (std::vector<std::vector<std::string>>{
                {"[stale] the conversation has been silent for more than 21 days"}}));
  EXPECT_NE(ran.err.find("retired 1 obligation(s) \u2014 0 on a passed deadline, 0 because the ask "
                         "itself was old\n"),
            std::string::npos)
      << ran.err;

  // A ledger that refuses the sweep's writes: a line for the log, and the reading goes on.
  insert("o2");
  {
    auto lock = store::lock_store(*store_);
    ASSERT_TRUE(lock);
    ASSERT_TRUE((*lock)->exec("CREATE TRIGGER no_decisions BEFORE INSERT ON obligation_decisions "
                              "BEGIN SELECT RAISE(ABORT, 'the log is closed'); END"));
  }
  seed({{"m2", "t1", "Re: Contract", "ann@acme.com", "2026-03-05T09:00:00.000Z", kContractBody}});
  auto failed = call("index_triage", {});
  ASSERT_EQ(failed.result["ok"], true) << failed.result.dump();
  EXPECT_EQ(failed.result["value"]["read"], 1);
  EXPECT_NE(failed.err.find("could not age obligations: "), std::string::npos) << failed.err;
  EXPECT_NE(failed.err.find("the log is closed"), std::string::npos) << failed.err;
  EXPECT_TRUE(rows("SELECT note FROM obligation_decisions WHERE obligation_id = 'o2'", 1).empty());
}

// Mail from 2002 holds asks the age sweep would retire at once: they are stored retired, never as
// open, and the answer and the pass say how many were set aside. The current ask stays the
// founder's move.
// A mail asking the founder for one signed item, and the reading that finds that ask in it.
std::string signed_item_body(std::string_view item) {
  return fmt::format(
      "Hi,\n\nThanks for the call this morning, it was good to go through the open points with "
      "the whole team.\nCould you send the signed {}? Legal wants to file it before the board "
      "meets, and the finance people need a copy for the records.\n\nBest\n",
      item);
}
std::string signed_item_ask(std::string_view item, std::string_view message_id) {
  return "[" +
         json({{"action", fmt::format("Send the signed {}", item)},
               {"owedBy", std::string(kOwner)},
               {"quote", fmt::format("Could you send the signed {}?", item)},
               {"messageId", std::string(message_id)},
               {"confidence", 0.9}})
             .dump() +
         "]";
}

TEST_F(TriageProgram, AsksFromOldMailAreSetAsideAsTheyAreStoredAndTheRunSaysHowMany) {
  // Each its own conversation, with its own ask.
  const auto body = signed_item_body;
  const std::map<std::string, std::string> items = {
      {"o1", "lease"}, {"o2", "invoice"}, {"o3", "permit"}, {"m1", "contract"}};
  const auto ask_of = [&](const std::string& id) {
    return said(signed_item_ask(items.at(id), id));
  };
  seed({
      {"o1", "t1", "Lease", "ann@acme.com", "2002-03-04T09:00:00.000Z", body("lease")},
      {"o2", "t2", "Invoice", "bob@vendor.com", "2002-05-04T09:00:00.000Z", body("invoice")},
      {"m1", "t3", "Contract", "cat@client.com", hours_ago(30), body("contract")},
  });
  for (const char* id : {"o1", "o2", "m1"}) script(fmt::format("id: {} |", id), ask_of(id));

  auto ran = call("index_triage", {{"limit", 10}});
  ASSERT_EQ(ran.result["ok"], true) << ran.result.dump();
  EXPECT_EQ(ran.result["value"]["read"], 3);
  EXPECT_EQ(ran.result["value"]["kept"], 1);
  EXPECT_EQ(ran.result["value"]["tooOld"], 2);
  const std::string silent = "[stale] the conversation has been silent for more than 21 days";
  EXPECT_EQ(rows("SELECT o.evidence_message_id, d.verdict, d.source, d.housekeeping, "
                 "COALESCE(d.note, 'NULL') FROM obligations o JOIN obligation_decisions d ON "
                 "d.obligation_id = o.id ORDER BY o.evidence_message_id, d.rowid",
                 5),
            (std::vector<std::vector<std::string>>{{"m1", "open", "kelm", "0",
                                                    "Could you send the signed contract?"},
                                                   {"o1", "not_owed", "kelm", "1", silent},
                                                   {"o2", "not_owed", "kelm", "1", silent}}));
  const auto counts = call("ledger_counts", {{"account", "acct"}}).result["value"];
  EXPECT_EQ(counts["suggestedMine"], 1) << counts.dump();
  const auto listed = call("ledger_list", {{"account", "acct"}, {"includeSettled", false}}).result;
  ASSERT_EQ(listed["value"].size(), 1u) << listed.dump();
  EXPECT_EQ(listed["value"][0]["evidenceMessageId"], "m1");

  // New old mail read by the background pass: its outcome says what was set aside.
  seed({{"o3", "t4", "Permit", "dan@city.com", "2002-06-04T09:00:00.000Z", body("permit")}});
  script("id: o3 |", ask_of("o3"));
  auto passed = call("pass_now", {{"key", "triage"}});
  ASSERT_EQ(passed.result["ok"], true) << passed.result.dump();
  EXPECT_EQ(passed.result["value"], "0 kept of 1 \u00b7 1 set aside as too old to trust");
  EXPECT_EQ(call("ledger_counts", {{"account", "acct"}}).result["value"]["suggestedMine"], 1);
}

// Asks stored fresh that age afterwards, each by one of the age rule's tests, are no longer the
// founder's move in the lists and counts the page reads, with no sweep run in between: they are
// retired with the sweep's note as they are read, and the counts say how many were set aside. The
// ask the founder ruled open stays theirs. Aging is the stored instants moved back, as a clock
// moved on would see them.
TEST_F(TriageProgram, AsksThatAgeAfterTheyAreStoredAreNotListedAsTheFoundersMoveBeforeAnySweep) {
  struct Case {
    std::string message;
    std::string item;
    std::string age;   // SQL that ages this conversation's ask, with {m} its message id
    std::string note;  // the retirement's note; empty for none
  };
  const std::string shift =
      "UPDATE messages SET received_at = strftime('%Y-%m-%dT%H:%M:%fZ', received_at, '-22 days') "
      "WHERE id = '{m}'; UPDATE chains SET last_message_at = strftime('%Y-%m-%dT%H:%M:%fZ', "
      "last_message_at, '-22 days') WHERE id = (SELECT chain_id FROM messages WHERE id = '{m}');";
  const std::vector<Case> cases = {
      {"m1", "lease", shift, "[stale] the conversation has been silent for more than 21 days"},
      // The ask's own message is old; the conversation has kept going since.
      {"m2", "invoice",
       "UPDATE messages SET received_at = strftime('%Y-%m-%dT%H:%M:%fZ', 'now', '-64 days') "
       "WHERE id = '{m}'; UPDATE chains SET last_message_at = strftime('%Y-%m-%dT%H:%M:%fZ', "
       "'now', '-1 days') WHERE id = (SELECT chain_id FROM messages WHERE id = '{m}');",
       "[stale] the ask itself is more than 63 days old and names no deadline still ahead"},
      // A deadline an hour ago, and nothing said on the conversation since.
      {"m3", "permit",
       "UPDATE obligations SET due_at = strftime('%Y-%m-%dT%H:%M:%fZ', 'now', '-1 hours') "
       "WHERE evidence_message_id = '{m}';",
       "[stale] its deadline passed and the conversation has not mentioned it since"},
      // Ruled open by the founder before it went quiet.
      {"m4", "contract", shift, ""},
  };
  std::vector<Seed> seeds;
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const auto& c = cases[i];
    seeds.push_back({c.message, fmt::format("t{}", i), c.item, fmt::format("p{}@client.com", i),
                     hours_ago(30 + static_cast<int>(i)), signed_item_body(c.item)});
    script(fmt::format("id: {} |", c.message), said(signed_item_ask(c.item, c.message)));
  }
  seed(seeds);
  auto ran = call("index_triage", {{"limit", 10}});
  ASSERT_EQ(ran.result["ok"], true) << ran.result.dump();
  ASSERT_EQ(ran.result["value"]["kept"], 4) << ran.result.dump();
  const json fresh = call("ledger_counts", {{"account", "acct"}}).result["value"];
  ASSERT_EQ(fresh["suggestedMine"], 4) << fresh.dump();
  const auto obligation_of = [&](const std::string& message) {
    const auto found = rows("SELECT id FROM obligations WHERE evidence_message_id = '" + message +
                                "'",
                            1);
    return found.empty() ? std::string() : found.front().front();
  };
  const std::string ruled = obligation_of("m4");
  ASSERT_EQ(call("ledger_rule", {{"id", ruled}, {"verdict", "open"}}).result["ok"], true);

  for (const auto& c : cases) {
    std::string age = c.age;
    for (auto at = age.find("{m}"); at != std::string::npos; at = age.find("{m}")) {
      age.replace(at, 3, c.message);
    }
    auto lock = store::lock_store(*store_);
    ASSERT_TRUE(lock);
    ASSERT_TRUE((*lock)->exec(age)) << age;
  }

  const json counts = call("ledger_counts", {{"account", "acct"}}).result["value"];
  EXPECT_EQ(counts["mine"], 1) << counts.dump();
  EXPECT_EQ(counts["suggestedMine"], 1) << counts.dump();
  EXPECT_EQ(counts["open"], 1) << counts.dump();
  EXPECT_EQ(counts["settled"], 3) << counts.dump();
  EXPECT_EQ(counts["tooOld"], 3) << counts.dump();
  for (const auto& view : {"mine", "all"}) {
    const json page =
        call("ledger_page", {{"account", "acct"}, {"view", view}}).result["value"];
    ASSERT_EQ(page.size(), 1u) << view << " " << page.dump();
    EXPECT_EQ(page[0]["id"], ruled);
  }
  const json listed =
      call("ledger_list", {{"account", "acct"}, {"includeSettled", false}}).result["value"];
  ASSERT_EQ(listed.size(), 1u) << listed.dump();
  EXPECT_EQ(listed[0]["evidenceMessageId"], "m4");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    const auto notes = rows("SELECT d.source, COALESCE(d.note, '') FROM obligation_decisions d "
                            "JOIN obligations o ON o.id = d.obligation_id WHERE "
                            "o.evidence_message_id = '" + c.message + "' AND d.housekeeping = 1",
                            2);
    if (c.note.empty()) {
      EXPECT_TRUE(notes.empty()) << notes.size();
    } else {
      EXPECT_EQ(notes, (std::vector<std::vector<std::string>>{{"kelm", c.note}}));
    }
  }
  // Read again, nothing is retired twice and the count holds.
  EXPECT_EQ(call("ledger_counts", {{"account", "acct"}}).result["value"]["tooOld"], 3);
  EXPECT_EQ(rows("SELECT COUNT(*) FROM obligation_decisions WHERE housekeeping = 1", 1),
            (std::vector<std::vector<std::string>>{{"3"}}));
}

// An ask stored open before the age rule applied at storing, and gone quiet since, is retired by
// the sweep before the reading, and the answer counts it among those set aside.
TEST_F(TriageProgram, TheSweepBeforeTheReadingCountsWhatItSetAsideAsTooOld) {
  seed({{"m1", "t1", "Contract", "ann@acme.com", "2002-03-04T09:00:00.000Z", kContractBody}});
  const std::string chain = chain_of("m1");
  {
    auto lock = store::lock_store(*store_);
    ASSERT_TRUE(lock);
    ASSERT_TRUE((*lock)->exec(
        "INSERT INTO obligations (id, account, chain_id, action_text, evidence_quote, "
        "evidence_message_id, owed_by, ball_in_court, confidence, first_seen_at, last_seen_at) "
        "VALUES ('quiet', 'acct', '" + chain + "', 'send the deck', 'Could you send the deck?', "
        "'m1', '" + std::string(kOwner) + "', 'me', 0.9, 't', 't')"));
  }
  auto ran = call("index_triage", {});
  ASSERT_EQ(ran.result["ok"], true) << ran.result.dump();
  EXPECT_EQ(ran.result["value"]["tooOld"], 1);
  EXPECT_EQ(ran.result["value"]["kept"], 0);
}

// A second mailbox connected after the first is read, summarised and triaged with it, and its
// asks are in the ledger, its counts and the answers that read the ledger under the first
// mailbox's id, the namespace the page reads by; asked by its own id, the ledger is its alone.
TEST_F(TriageProgram, EveryConnectedMailboxIsReadAndListedUnderTheNamespace) {
  connect("acct", std::string(kOwner), "2026-01-05T09:00:00.000Z");
  connect("second", "me@second.example", "2026-02-05T09:00:00.000Z");
  seed({
      // Recent mail: asks of mail gone quiet for weeks are set aside as they are stored.
      {"m1", "t1", "Contract", "ann@acme.com", hours_ago(5), kContractBody},
      {"s1", "u1", "Invoice", "dan@second.example", hours_ago(4),
       "Hi,\n\nCould you approve the invoice for the March retainer by Monday? Our accounts team "
       "closes the month on Tuesday and needs your sign-off before then, otherwise it slips to "
       "April and the payment run after that.\n\nThanks,\nDan\n",
       "inbound", {std::string(kOwner)}, "second"},
  });
  const std::string contract = chain_of("m1");
  const std::string invoice = chain_of("s1");
  ASSERT_TRUE(invoice.starts_with("second|")) << invoice;

  auto progress = call("mail_progress", {{"account", "second"}});
  ASSERT_EQ(progress.result["ok"], true) << progress.result.dump();
  EXPECT_EQ(progress.result["value"]["read"]["done"], 0);
  EXPECT_EQ(progress.result["value"]["read"]["total"], 1);

  script("id: m1 |", said(json::array({{{"action", "Send the signed contract"},
                                        {"owedBy", std::string(kOwner)},
                                        {"quote", std::string(kAsk)},
                                        {"messageId", "m1"},
                                        {"status", "open"}}})
                              .dump()));
  const std::string approve = "Could you approve the invoice for the March retainer by Monday?";
  script("id: s1 |", said(json::array({{{"action", "Approve the March retainer invoice"},
                                        {"owedBy", std::string(kOwner)},
                                        {"quote", approve},
                                        {"messageId", "s1"},
                                        {"status", "open"}}})
                              .dump()));
  auto triaged = call("index_triage", {{"limit", 5}});
  ASSERT_EQ(triaged.result["ok"], true) << triaged.result.dump();
  EXPECT_EQ(triaged.result["value"]["considered"], 2);
  EXPECT_EQ(triaged.result["value"]["kept"], 2);
  EXPECT_EQ(rows("SELECT account, chain_id, action_text FROM obligations ORDER BY account", 3),
            (std::vector<std::vector<std::string>>{
                {"acct", contract, "Send the signed contract"},
                {"second", invoice, "Approve the March retainer invoice"}}));
  progress = call("mail_progress", {{"account", "second"}});
  EXPECT_EQ(progress.result["value"]["read"]["done"], 1);
  EXPECT_EQ(progress.result["value"]["read"]["total"], 1);

  forget_script();
  script("Invoice", said("About: the March retainer invoice.\nWaiting on: you."));
  script("Contract", said("About: the signed contract.\nWaiting on: you."));
  auto summarised = call("index_summarise", {{"limit", 5}});
  ASSERT_EQ(summarised.result["ok"], true) << summarised.result.dump();
  EXPECT_EQ(summarised.result["value"]["summarised"], 2);
  EXPECT_EQ(chain_row(invoice, "summary"),
            (std::vector<std::string>{"About: the March retainer invoice.\nWaiting on: you."}));
  EXPECT_EQ(chain_row(contract, "summary"),
            (std::vector<std::string>{"About: the signed contract.\nWaiting on: you."}));

  const std::vector<std::string> both = {"Approve the March retainer invoice",
                                         "Send the signed contract"};
  struct Case {
    std::string account;
    std::vector<std::string> actions;
  };
  for (const auto& c : std::vector<Case>{{"acct", both},
                                         {"second", {"Approve the March retainer invoice"}}}) {
    SCOPED_TRACE(c.account);
    auto listed = call("ledger_list", {{"account", c.account}});
    ASSERT_EQ(listed.result["ok"], true) << listed.result.dump();
    std::vector<std::string> actions;
    for (const auto& row : listed.result["value"]) actions.push_back(row["actionText"]);
    std::sort(actions.begin(), actions.end());
    EXPECT_EQ(actions, c.actions);
    auto page = call("ledger_page", {{"account", c.account}, {"view", "all"}});
    ASSERT_EQ(page.result["ok"], true) << page.result.dump();
    EXPECT_EQ(page.result["value"].size(), c.actions.size());
    auto counts = call("ledger_counts", {{"account", c.account}});
    ASSERT_EQ(counts.result["ok"], true) << counts.result.dump();
    EXPECT_EQ(counts.result["value"]["open"], c.actions.size());
    auto tally = call("ledger_tally", {{"account", c.account}});
    ASSERT_EQ(tally.result["ok"], true) << tally.result.dump();
    EXPECT_EQ(tally.result["value"]["accepted"], c.actions.size());
  }

  auto chains = call("index_chains", {{"limit", 10}});
  ASSERT_EQ(chains.result["ok"], true) << chains.result.dump();
  std::vector<std::string> ids;
  for (const auto& chain : chains.result["value"]) ids.push_back(chain["id"]);
  EXPECT_EQ(ids, (std::vector<std::string>{invoice, contract}));

  auto answered = call("chat_local_answer", {{"text", "what is outstanding"}});
  ASSERT_EQ(answered.result["ok"], true) << answered.result.dump();
  const std::string text = answered.result["value"].dump();
  EXPECT_NE(text.find("Approve the March retainer invoice"), std::string::npos) << text;
  EXPECT_NE(text.find("Send the signed contract"), std::string::npos) << text;
}

TEST_F(TriageProgram, TheFounderMustBeKnownFirst) {
  ASSERT_TRUE(store::save_setting(*store_, "owner.emails", ""));
  auto ran = call("index_triage", {});
  EXPECT_EQ(ran.result["error"],
            "Kelm does not know your own email address yet. Connect a mailbox, or sign in.");
  EXPECT_TRUE(prompts_.empty());
  auto route = call("index_triage", {{"route", "nope"}});
  EXPECT_EQ(route.result["ok"], false);
}

}  // namespace
}  // namespace kelm::triage
