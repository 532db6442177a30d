// The eras, prepared drafts, writing style and voice commands end to end: the built program
// driven with `kelm --call` against the local model stand-in answering each pass's prompt from a
// script, on a real store file filled through the index's own writers.

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "brief/eras_pass.h"
#include "core/obligation_key.h"
#include "core/time.h"
#include "index/chains.h"
#include "index/messages.h"
#include "standins/local_model_server.h"
#include "standins/model_services.h"
#include "store/settings.h"
#include "store/store.h"
#include "support/http_standin.h"
#include "support/kelm_process.h"
#include "support/seeded_mail.h"
#include "support/temp_dir.h"

namespace kelm::brief {
namespace {

using OJson = nlohmann::ordered_json;

// The founder's address: the default recipient of seeded mail, the owner passed to the seeding
// helper, the sender of outbound messages and the person who owes each ask.
constexpr std::string_view kOwner = "me@founder.co";

// One message to seed. The defaults describe mail received by the founder from a sender without a
// display name; an outbound message has to set both `to` and `direction`. `at` is the instant as
// the test writes it, before moved() shifts it.
struct Seed {
  std::string id;
  std::string thread;
  std::string subject;
  std::string from;
  std::string at;
  std::string body;
  std::vector<std::string> to = {std::string(kOwner)};
  std::string direction = "inbound";
  std::optional<std::string> name = std::nullopt;
};

// Each test gets its own folder, model server and store. The store file is shared between the
// test, which seeds and inspects it directly, and the kelm processes that call() starts one at a
// time. While such a process runs, the model server calls back into answer(), so script_ and
// prompts_ are read and written under mutex_.
class BriefProgram : public ::testing::Test {
 protected:
  void SetUp() override {
    // The server comes first because its address goes into the environment that each later run
    // receives. Its callback holds `this`, so replies scripted in the middle of a test take effect
    // at once.
    standin_ = std::make_unique<standins::LocalModelStandin>(standins::LocalModelScript{
        {"llama3.1:8b"},
        standins::PullOutcome::kSuccess,
        std::chrono::milliseconds(5),
        [this](const nlohmann::json& request) { return answer(request); }});
    environment_ = support::kelm_environment(dir_.path());
    environment_["OLLAMA_HOST"] = standin_->base_url();
    environment_["KELM_LOCAL_ONLY"] = "1";
    // A first run of the program comes before the test opens the store, so the file seeded below
    // is one the program has already been started on.
    auto made = support::run_kelm({"--call", "pass_status", "{}"}, environment_);
    ASSERT_TRUE(made) << made.error();
    auto opened =
        store::open_store(dir_.path() / "home/.local/share/app.kelm.desktop/index.sqlite3");
    ASSERT_TRUE(opened) << opened.error();
    store_ = std::move(*opened);
  }

  // Records which address is the founder's. The drafting tests need it set before the pass runs,
  // as the pass has to tell the founder's own messages from other people's.
  void own_address() {
    ASSERT_TRUE(store::save_setting(*store_, "owner.emails", std::string(kOwner)));
  }

  // The drafting pass sets aside asks too old to trust by the real clock, and the drafting tests'
  // mail was written for fixed days: from here on the fixture's instants move by whole weeks (so
  // that weekdays stay), as far as puts `last_day` within the week before today.
  void dated_to_this_week(std::string_view last_day) {
    auto last = parse_rfc3339(std::string(last_day) + "T00:00:00Z");
    ASSERT_TRUE(last) << last.error();
    // Rounding down keeps the moved day in the past. If `last_day` is 24 days ago, the shift is 3
    // weeks and the day lands 3 days ago; if it is 3 days ahead, the shift is minus 1 week and it
    // lands 4 days ago.
    const auto weeks = std::chrono::floor<std::chrono::weeks>(now() - *last);
    moved_by_ = std::chrono::duration_cast<std::chrono::system_clock::duration>(weeks);
  }
  // Tests that never call dated_to_this_week get the same instant back, since the shift is then
  // zero. An unreadable time fails the test but is passed on unchanged.
  std::string moved(std::string_view at) const {
    auto instant = parse_rfc3339(at);
    EXPECT_TRUE(instant) << at;
    return instant ? format_rfc3339(*instant + moved_by_) : std::string(at);
  }

  // Can be called again later in a test: a message with an earlier thread id joins that
  // conversation, which is how the tests make a conversation move on. The shift is applied here,
  // so dated_to_this_week has to come before the first call.
  void seed(const std::vector<Seed>& seeds) {
    std::vector<support::SeededMessage> mail;
    for (const auto& s : seeds) {
      mail.push_back({s.id, s.thread, s.subject, s.from, moved(s.at), s.body, s.to, s.direction, s.name});
    }
    support::seed_mail(*store_, mail, kOwner);
  }

  // The message must have been seeded already. Failure is recorded with EXPECT because ASSERT
  // cannot be used in a function that returns a value; the caller then goes on with an empty id.
  std::string chain_of(std::string_view message_id) {
    auto chain = index::chain_of_message(*store_, message_id);
    EXPECT_TRUE(chain && *chain) << "no chain for " << message_id;
    return chain && *chain ? (*chain)->id : "";
  }

  // The lock is held until the statement is done. A failed ASSERT here leaves only this helper, so
  // the calling test carries on with the failure recorded.
  void exec(const std::string& sql) {
    auto lock = store::lock_store(*store_);
    ASSERT_TRUE(lock) << lock.error();
    auto done = (*lock)->exec(sql);
    ASSERT_TRUE(done) << done.error() << "\n" << sql;
  }

  // Reads each column as text, with SQL null as the word NULL so that it differs from an empty
  // string. `columns` has to match the query's column count. A query that does not compile comes
  // back as a single "error: ..." cell, which then shows up in the failed comparison.
  std::vector<std::vector<std::string>> rows(std::string_view sql, int columns) {
    std::vector<std::vector<std::string>> out;
    auto lock = store::lock_store(*store_);
    if (!lock) return out;
    auto statement = (*lock)->prepare(sql);
    if (!statement) return {{"error: " + statement.error()}};
    while (true) {
      auto row = statement->step();
      if (!row || !*row) break;
      std::vector<std::string> values;
      for (int i = 0; i < columns; ++i)
        values.push_back(statement->is_null(i) ? "NULL" : statement->text(i));
      out.push_back(std::move(values));
    }
    return out;
  }

  // An owed ask waiting on the founder, its evidence message as given; its id is the one the store
  // keys it by.
  std::string obligation(std::string_view message_id, std::string_view action,
                         std::string_view quote) {
    // The id depends on both the conversation and the words of the action, so changing the action
    // in a test changes the id. The action also appears in the prompt after "WHAT IS OWED: ",
    // which is the text the scripted replies are matched by.
    const std::string chain = chain_of(message_id);
    const std::string id = obligation_fingerprint(chain, action);
    // The values are pasted between single quotes, so an action or quote with an apostrophe would
    // break the statement. The two seen-at times are fixed and do not move with the mail; the
    // ask's age in these tests comes from its conversation.
    exec(fmt::format(
        "INSERT INTO obligations (id, account, chain_id, action_text, evidence_quote, "
        "evidence_message_id, owed_by, ball_in_court, confidence, first_seen_at, last_seen_at) "
        "VALUES ('{}', 'acct', '{}', '{}', '{}', '{}', '{}', 'me', 0.9, "
        "'2026-03-01T00:00:00.000Z', '2026-03-01T00:00:00.000Z')",
        id, chain, action, quote, message_id, kOwner));
    return id;
  }

  OJson call(const std::string& cmd, const OJson& args = OJson::object()) {
    auto run = support::run_kelm({"--call", cmd, args.dump()}, environment_);
    if (!run) {
      ADD_FAILURE() << run.error();
      return {};
    }
    // The program may print other kinds of lines, so the first one marked "result" is taken as the
    // answer. Going through text turns it into the ordered JSON type the tests compare.
    for (const auto& line : run->lines) {
      if (line["t"] == "result") return OJson::parse(line.dump());
    }
    ADD_FAILURE() << "no answer from " << cmd << ": " << run->err;
    return {};
  }
  // For commands that should succeed. A pass that could not do its work may still answer ok with a
  // sentence saying so, which is why many pass failures below are read with this and not with
  // error().
  OJson value(const std::string& cmd, const OJson& args = OJson::object()) {
    const OJson answer = call(cmd, args);
    EXPECT_EQ(answer["ok"], true) << cmd << ": " << answer.dump();
    return answer["value"];
  }
  std::string error(const std::string& cmd, const OJson& args = OJson::object()) {
    const OJson answer = call(cmd, args);
    EXPECT_EQ(answer["ok"], false) << cmd << ": " << answer.dump();
    // When the error is not a plain string, the whole answer is returned, so the failed comparison
    // shows what came instead.
    return answer["error"].is_string() ? answer["error"].get<std::string>() : answer.dump();
  }

  standins::ChatAnswer answer(const nlohmann::json& request) {
    const std::string prompt = request.dump();
    std::lock_guard lock(mutex_);
    prompts_.push_back(request);
    // The first marker found anywhere in the request decides the reply. The search runs over the
    // request as JSON text, where quotes and line breaks are escaped, so markers are kept to plain
    // words. A request that matches nothing gets "Noted.", which holds no JSON object.
    for (const auto& [marker, reply] : script_) {
      if (prompt.find(marker) != std::string::npos) return {200, reply, "stop", 500};
    }
    return {200, "Noted.", "stop", 500};
  }
  void script(std::string marker, std::string reply) {
    std::lock_guard lock(mutex_);
    // New entries go to the front and win over older ones with the same marker. The eras test
    // relies on this: it scripts the same marker three times, and each run gets the latest reply.
    script_.insert(script_.begin(), {std::move(marker), std::move(reply)});
  }
  // The user messages of the chat requests whose system text begins with `system`.
  std::vector<std::string> user_messages(std::string_view system) {
    std::lock_guard lock(mutex_);
    std::vector<std::string> out;
    for (const auto& request : prompts_) {
      const auto& messages = request["messages"];
      // Takes requests made of exactly a system text and a user text. The list covers the whole
      // test so far, oldest first, so a prompt from a third run is found at index 2.
      if (messages.size() == 2 && messages[0]["content"].get<std::string>().starts_with(system)) {
        out.push_back(messages[1]["content"].get<std::string>());
      }
    }
    return out;
  }

  // The raw bodies of the chat requests whose system text begins with `system`, as sent.
  std::vector<std::string> chat_bodies(std::string_view system) const {
    // Works from the bytes the server received instead of prompts_, because parsing a number and
    // printing it again could hide how it was written. Requests to other paths, such as the model
    // list, are passed over.
    std::vector<std::string> out;
    for (const auto& request : standin_->requests()) {
      if (request.path != "/api/chat") continue;
      const OJson body = OJson::parse(request.body, nullptr, false);
      const auto& messages = body["messages"];
      if (messages.is_array() && !messages.empty() &&
          messages[0]["content"].get<std::string>().starts_with(system)) {
        out.push_back(request.body);
      }
    }
    return out;
  }

  support::TempDir dir_;
  support::Environment environment_;
  std::unique_ptr<standins::LocalModelStandin> standin_;
  // How far the fixture's instants move (dated_to_this_week); none unless a test asks.
  std::chrono::system_clock::duration moved_by_{};
  std::unique_ptr<store::Store> store_;
  std::mutex mutex_;
  std::vector<std::pair<std::string, std::string>> script_;
  std::vector<nlohmann::json> prompts_;
};

// The eras tests give this one body to all their messages, so their conversations differ by
// subject, sender, date and saved summary.
const std::string kLongNote =
    "Thanks for the call today, it was good to go through the open points with everyone on the "
    "team.";

TEST_F(BriefProgram, EraCommandsBeforeAnyMailAnswerEmptyOrRefuse) {
  EXPECT_EQ(value("eras_list"), OJson::array());
  EXPECT_EQ(value("eras_sources", {{"id", "x"}}), OJson::array());
  EXPECT_EQ(value("eras_as_of", {{"at", "2026-03-04"}}),
            OJson::parse(R"({"applied":[],"uncertain":[]})"));
  // Reading commands answer with empty lists before there is a mailbox, but a ruling needs an era
  // to act on and is refused.
  EXPECT_EQ(error("era_rule", {{"id", "x"}, {"action", "confirm"}}), "no mailbox yet");
  EXPECT_EQ(value("prepared_list"), OJson::array());
  // A pass with nothing to read gives a sentence as its value, not an error.
  EXPECT_EQ(call("pass_now", {{"key", "eras"}})["value"], "no mail indexed yet");
  EXPECT_EQ(call("pass_now", {{"key", "prepare"}})["value"], "no mail indexed yet");
}

// Each way a running server can fail reaches the founder as what it did, never as an offer to
// install it; the reader's and the HTTP library's words stay in the debug-call log.
TEST_F(BriefProgram, TheErasPassSaysWhatAFailingServerDid) {
  seed({{"m1", "t1", "Seed round", "ann@vc.com", "2026-03-01T09:00:00.000Z", kLongNote}});
  // The saved summary is what the prompt shows under the conversation's subject, so the pass has
  // something to place.
  ASSERT_TRUE(index::save_chain_summary(*store_, chain_of("m1"), "Ann on the seed round",
                                        "2026-03-10T08:00:00.000Z", "llama3.1:8b"));
  struct Case {
    const char* name;
    support::StandinReply reply;
    bool everywhere;   // every request, or only the model's answer
    std::string says;  // after "Ollama at BASE "
    std::string logged;
  };
  const std::string later = " Kelm will try the conversation again on the next pass.";
  // The first server fails before a conversation is sent, so its sentence stands alone. The other
  // two answer the opening requests properly and fail on the chat itself, so theirs follows "could
  // not place conversations: " and promises another try for that conversation.
  const Case cases[] = {
      {"answers 500 to everything", support::json_reply(500, R"({"error":"no runner"})"), true,
       "is running but answered 500 Internal Server Error. Kelm will try again on the next pass.",
       ""},
      {"sends garbage for the answer", support::text_reply(200, "<html>It works!</html>"), false,
       "sent an answer Kelm could not read." + later, "(could not read Ollama's answer: "},
      {"cuts the answer",
       support::held(standins::ollama_chat_reply("{}", "llama3.1:8b"), support::Hold::kCut), false,
       "broke off its answer before the end." + later, "broke before the whole answer arrived)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    support::HttpStandin server;
    if (c.everywhere) {
      server.script("GET", "/", c.reply, support::Match::kPrefix);
      server.script("POST", "/", c.reply, support::Match::kPrefix);
    } else {
      // The basic replies let the pass find the server and its model, so that the failure comes
      // from the chat request scripted next.
      standins::serve_ollama_basics(server, {"llama3.1:8b"});
      server.script("POST", "/api/chat", c.reply);
    }
    // Later runs in this round talk to this server instead of the fixture's. It lives until the
    // end of the loop body, which covers both calls below.
    environment_["OLLAMA_HOST"] = server.base_url();
    const std::string says = "Ollama at " + server.base_url() + " " + c.says;
    EXPECT_EQ(value("pass_now", {{"key", "eras"}}),
              c.everywhere ? says : "could not place conversations: " + says);
    if (!c.logged.empty()) {
      const OJson ai = value("debug_calls", {{"kind", "ai"}});
      // The log lists the newest call first: entry 0 has to carry this round's address although
      // earlier rounds may have logged calls too. Its error starts with the founder's sentence and
      // adds the technical detail, which the pass's answer leaves out.
      ASSERT_FALSE(ai.empty());
      const std::string error = ai[0]["error"];
      EXPECT_TRUE(error.starts_with(says)) << error;
      EXPECT_NE(error.find(c.logged), std::string::npos) << error;
    }
  }
}

// A server that answers late is waited for at every step, as the brief pass waits for its answer.
TEST_F(BriefProgram, TheErasPassWaitsForASlowServer) {
  seed({{"m1", "t1", "Seed round", "ann@vc.com", "2026-03-01T09:00:00.000Z", kLongNote}});
  ASSERT_TRUE(index::save_chain_summary(*store_, chain_of("m1"), "Ann on the seed round",
                                        "2026-03-10T08:00:00.000Z", "llama3.1:8b"));
  support::HttpStandin slow;
  // The delays are 3 seconds for the version, 6 for the model list and 3 for the answer. A short
  // limit on any one of these requests would turn the slow server into a failed one, and the
  // conversation would not be placed.
  slow.script("GET", "/api/version",
              support::late(support::json_reply(200, R"({"version":"0.13.0"})"), std::chrono::seconds(3)));
  slow.script("GET", "/api/tags",
              support::late(support::json_reply(200, R"({"models":[{"name":"llama3.1:8b"}]})"),
                   std::chrono::seconds(6)));
  slow.script("POST", "/api/chat",
              support::late(standins::ollama_chat_reply(
                       R"({"new": [{"key": "N1", "kind": "project", "subject": "Seed Round", )"
                       R"("title": "Raising the seed", "summary": "Talks."}], )"
                       R"("assign": [{"conversation": "C1", "phase": "N1"}]})",
                       "llama3.1:8b"),
                   std::chrono::seconds(3)));
  environment_["OLLAMA_HOST"] = slow.base_url();
  EXPECT_EQ(value("pass_now", {{"key", "eras"}}),
            "1 conversations placed, 1 new phases, 0 in none");
}

TEST_F(BriefProgram, TheErasPassPlacesConversationsAndTheFounderRulesOnThem) {
  // By date, the term sheet of 10 March is newest, then the receipt of 5 March, then the seed
  // round of 1 March. This order, not the order of seeding, decides the labels C1 to C3 in the
  // prompt.
  seed({{"m1", "t1", "Seed round", "ann@vc.com", "2026-03-01T09:00:00.000Z", kLongNote},
        {"m2", "t2", "Term sheet", "bob@vc.com", "2026-03-10T08:00:00.000Z", kLongNote},
        {"m3", "t3", "Your receipt", "shop@store.com", "2026-03-05T08:00:00.000Z", kLongNote}});
  const std::string c1 = chain_of("m1");
  const std::string c2 = chain_of("m2");
  const std::string c3 = chain_of("m3");
  for (const auto& [chain, summary] :
       {std::pair{c1, "Ann on the seed round"}, {c2, "Bob's term sheet"}, {c3, "A receipt"}}) {
    ASSERT_TRUE(index::save_chain_summary(*store_, chain, summary, "2026-03-10T08:00:00.000Z",
                                          "llama3.1:8b"));
  }
  // Serves both as the marker for scripted replies and as the opening by which sent prompts are
  // found again.
  const std::string kEras = "You group a founder's email conversations";

  // An answer without any object writes nothing: the same conversations come back.
  script(kEras, "I would rather not say.");
  EXPECT_EQ(value("pass_now", {{"key", "eras"}}), "the model answered in a shape Kelm cannot read");
  EXPECT_EQ(rows("SELECT count(*) FROM era_considered", 1)[0][0], "0");
  // This reply does have braces, but N1 stands without quotes, so the text is not JSON. It has to
  // be refused like the first one, with no era stored.
  script(kEras, "Sure: {\"new\": [{\"key\": N1}], \"assign\": []}");
  EXPECT_EQ(value("pass_now", {{"key", "eras"}}), "the model answered in a shape Kelm cannot read");
  EXPECT_EQ(rows("SELECT count(*) FROM eras", 1)[0][0], "0");

  // The object sits between ordinary words and has to be cut out of them. "Project" is stored in
  // lower case. C1 and C3 join the new phase N1 and C2 is assigned to null, which gives the counts
  // 2 placed, 1 new and 1 in none.
  script(kEras,
         "Here it is: {\"new\": [{\"key\": \"N1\", \"kind\": \"Project\", \"subject\": \"Seed "
         "Round\", "
         "\"title\": \"Raising the seed\", \"summary\": \"Talks with two funds.\"}], "
         "\"assign\": [{\"conversation\": \"C1\", \"phase\": \"N1\"}, "
         "{\"conversation\": \"C3\", \"phase\": \"N1\"}, {\"conversation\": \"C2\", \"phase\": "
         "null}]} Done.");
  EXPECT_EQ(value("pass_now", {{"key", "eras"}}),
            "2 conversations placed, 1 new phases, 1 in none");
  // The temperature goes out as written, not as the float's nearest double.
  for (const auto& body : chat_bodies(kEras)) {
    // The closing brace is part of the search: it shows that nothing follows 0.2. A float widened
    // to a double would print as 0.20000000298023224 and fail here.
    EXPECT_NE(body.find(R"("temperature":0.2})"), std::string::npos) << body;
  }
  // Candidates newest first: C1 is the term sheet, C2 the receipt, C3 the seed round.
  const auto sent = user_messages(kEras);
  // One prompt for each of the three runs so far; the two refused answers did not take the
  // conversations off the list, so the third prompt still holds them.
  ASSERT_EQ(sent.size(), 3u);
  EXPECT_NE(
      sent[2].find(
          "EXISTING PHASES:\n(none yet)\n\nCONVERSATIONS:\nC1: Term sheet\n  Bob's term sheet\n"
          "C2: Your receipt\n  A receipt\nC3: Seed round\n  Ann on the seed round\n"),
      std::string::npos)
      << sent[2];
  // The id is worked out from the account, the subject and a conversation, here c2: the term
  // sheet, labelled C1, which is both the newest member and the first one assigned.
  const std::string id = era_id("acct", "Seed Round", c2);
  EXPECT_EQ(rows("SELECT id, kind, subject, title, summary FROM eras", 5),
            (std::vector<std::vector<std::string>>{
                {id, "project", "Seed Round", "Raising the seed", "Talks with two funds."}}));
  EXPECT_EQ(rows("SELECT chain_id FROM era_evidence ORDER BY chain_id", 1).size(), 2u);
  // The receipt was put in no phase but still counts as considered, so it is not offered to the
  // model again.
  EXPECT_EQ(value("pass_now", {{"key", "eras"}}), "nothing new to place");

  const OJson listed = value("eras_list");
  ASSERT_EQ(listed.size(), 1u);
  std::string keys;
  // The answer keeps its keys in the order sent, so joining them checks the names and their order
  // together.
  for (const auto& [key, unused] : listed[0].items()) keys += key + " ";
  EXPECT_EQ(keys,
            "id kind subject title summary startedAt latestAt endedAt status truth conversations "
            "followsId why ");
  // The span runs from the earliest to the latest member message. The receipt of 5 March lies
  // between them but does not count among the 2 conversations.
  EXPECT_EQ(listed[0]["startedAt"], "2026-03-01T09:00:00.000Z");
  EXPECT_EQ(listed[0]["latestAt"], "2026-03-10T08:00:00.000Z");
  EXPECT_EQ(listed[0]["conversations"], 2);
  EXPECT_EQ(listed[0]["followsId"], nullptr);
  const OJson sources = value("eras_sources", {{"id", id}});
  ASSERT_EQ(sources.size(), 2u);
  // Sources come newest first: the term sheet before the seed round.
  EXPECT_EQ(sources[0]["chainId"], c2);
  EXPECT_EQ(sources[1]["chainId"], c1);
  EXPECT_EQ(sources[0]["messageCount"], 1);

  // Under way on the day of the first message (noon is after it), not after the latest one.
  EXPECT_EQ(value("eras_as_of", {{"at", "2026-03-01"}})["applied"].size(), 1u);
  EXPECT_EQ(value("eras_as_of", {{"at", "2026-03-10"}})["applied"].size(), 0u);
  // A ten-character value is taken as a day and gets T12:00:00Z added before it is parsed, as the
  // second message shows. "2026-3-4" has eight characters, so it is reported as it was given.
  EXPECT_EQ(error("eras_as_of", {{"at", "2026-3-4"}}), "not a time: 2026-3-4");
  EXPECT_EQ(error("eras_as_of", {{"at", "xxxxxxxxxx"}}), "not a time: xxxxxxxxxxT12:00:00Z");

  EXPECT_EQ(error("era_rule", {{"id", id}, {"action", "archive"}}), "not a ruling: archive");
  EXPECT_EQ(error("era_rule", {{"id", "nope"}, {"action", "confirm"}}),
            "no such era in this mailbox");
  // The name is trimmed before it is checked, so two spaces count as no name.
  EXPECT_EQ(error("era_rule", {{"id", id}, {"action", "rename"}, {"note", "  "}}),
            "a new name is needed");
  EXPECT_EQ(error("era_rule", {{"id", id}, {"action", "end"}, {"note", "5 March"}}),
            "an end date reads YYYY-MM-DD");
  // The founder's end date stands although the latest message, of 10 March, is later. It is stored
  // as the last second of that day, so at noon on 5 March the era still applies and at noon on 6
  // March it does not.
  EXPECT_EQ(value("era_rule", {{"id", id}, {"action", "end"}, {"note", "2026-03-05"}}), nullptr);
  EXPECT_EQ(value("era_rule", {{"id", id}, {"action", "rename"}, {"note", " The seed "}}), nullptr);
  const OJson ended = value("eras_list");
  EXPECT_EQ(ended[0]["title"], "The seed");
  EXPECT_EQ(ended[0]["endedAt"], "2026-03-05T23:59:59Z");
  EXPECT_EQ(ended[0]["status"], "historical");
  EXPECT_EQ(ended[0]["why"], "you marked it ended on 2026-03-05");
  EXPECT_EQ(value("eras_as_of", {{"at", "2026-03-05"}})["applied"].size(), 1u);
  EXPECT_EQ(value("eras_as_of", {{"at", "2026-03-06"}})["applied"].size(), 0u);
  // A rejected era leaves the list and also the view of 5 March, where it applied just before.
  EXPECT_EQ(value("era_rule", {{"id", id}, {"action", "reject"}}), nullptr);
  EXPECT_EQ(value("eras_list"), OJson::array());
  EXPECT_EQ(value("eras_as_of", {{"at", "2026-03-05"}}),
            OJson::parse(R"({"applied":[],"uncertain":[]})"));
}

TEST_F(BriefProgram, PreparesDraftsForAsksThatWaitAndKeepsTheFoundersWork) {
  // This is the day of d2, the last message the test seeds, not of the first batch, so that the
  // whole conversation history moves by the same number of weeks.
  dated_to_this_week("2026-03-08");
  own_address();
  const std::string ask = "Could you send the signed contract by Friday? Legal wants it.";
  // Four asks are set up: a contract, an invoice to pay on a portal, an introduction the founder
  // has already answered in c2, and a deck. s1 is an older message from the founder to Ann, there
  // as a sample of how the founder writes to her.
  seed({
      {"a1",
       "t1",
       "Contract",
       "ann@acme.com",
       "2026-03-02T09:00:00.000Z",
       ask,
       {std::string(kOwner)},
       "inbound",
       "Ann Lee"},
      {"b1", "t2", "Invoice 42", "billing@shop.com", "2026-03-03T09:00:00.000Z",
       "Please pay the invoice on our portal at your earliest convenience, thank you very much."},
      {"c1", "t3", "Intro", "cy@acme.com", "2026-03-04T09:00:00.000Z",
       "Could you introduce me to your designer friend when you have a moment this week?"},
      {"c2",
       "t3",
       "Re: Intro",
       std::string(kOwner),
       "2026-03-05T09:00:00.000Z",
       "Sure, doing it now, I will write to both of you in a moment with the details.",
       {"cy@acme.com"},
       "outbound"},
      {"d1", "t4", "Deck", "dee@fund.com", "2026-03-06T09:00:00.000Z",
       "Would you share the latest deck with our partners before Monday please?"},
      {"s1",
       "t9",
       "Plans",
       std::string(kOwner),
       "2026-02-01T09:00:00.000Z",
       "Hi Ann, good to hear from you, I will get back to you on the plan by the end of the week.",
       {"ann@acme.com"},
       "outbound"},
  });
  const std::string contract_id =
      obligation("a1", "Send the signed contract", "Could you send the signed contract by Friday?");
  obligation("b1", "Pay the invoice on the portal", "Please pay the invoice on our portal");
  obligation("c1", "Introduce Cy to the designer",
             "Could you introduce me to your designer friend");
  const std::string deck_id = obligation("d1", "Share the latest deck",
                                         "Would you share the latest deck with our partners");
  // Switches on the writing samples; the contract prompt is checked for one further down.
  ASSERT_TRUE(store::save_setting(*store_, "style.enabled", "1"));

  const std::string kReply = "You draft email replies";
  // The marker includes the action, so the contract and the deck get different replies although
  // both prompts share the same system text.
  script(
      "WHAT IS OWED: Send the signed contract",
      R"({"body": "Hi Ann,\n\nThanks, I will send the signed contract over today.\n\nBest", "note": "Attach the PDF."})");
  script("WHAT IS OWED: Share the latest deck",
         R"({"no_reply": "The deck is shared in the data room."})");
  // The four asks give one draft. The deck is declined by the model and falls under none of the
  // three counts; the invoice and the introduction do not reach the model and leave no row.
  EXPECT_EQ(value("pass_now", {{"key", "prepare"}}),
            "1 drafted, 0 unchanged, 0 retired of 4 waiting on you");

  // Sorting by state downwards puts "prepared" before "declined". The first column is 1 for the
  // contract's row and 0 for the other, and nulls are shown as "-".
  const auto drafts =
      rows("SELECT obligation_id = '" + contract_id +
               "', state, coalesce(to_email, '-'), coalesce(subject, '-'), "
               "coalesce(body, '-'), coalesce(review_note, '-'), coalesce(reason, '-') "
               "FROM prepared_drafts ORDER BY state DESC",
           7);
  EXPECT_EQ(
      drafts,
      (std::vector<std::vector<std::string>>{
          {"1", "prepared", "ann@acme.com", "Re: Contract",
           "Hi Ann,\n\nThanks, I will send the signed contract over today.\n\nBest",
           "Attach the PDF.", "-"},
          {"0", "declined", "-", "-", "-", "-",
           "Kelm read the thread and no reply is needed: The deck is shared in the data room."},
      }));
  // The prompt greets by name and carries the founder's own mail to that person as an example.
  const auto sent = user_messages(kReply);
  ASSERT_EQ(sent.size(), 2u);  // the deck first: its conversation moved last
  const auto bodies = chat_bodies(kReply);
  ASSERT_EQ(bodies.size(), 2u);
  for (const auto& body : bodies) {
    EXPECT_NE(body.find(R"("temperature":0.3})"), std::string::npos) << body;
  }
  const std::string& contract = sent[1];
  EXPECT_NE(contract.find("WHAT IS OWED: Send the signed contract\nREPLYING TO: Ann Lee\n"),
            std::string::npos)
      << contract;
  EXPECT_NE(contract.find("HOW THE FOUNDER WRITES"), std::string::npos) << contract;
  EXPECT_NE(contract.find("<<<example 1\nHi Ann, good to hear from you"), std::string::npos)
      << contract;

  const OJson status = value("style_status");
  EXPECT_EQ(status["enabled"], true);
  // The two samples are the founder's outbound messages, c2 and s1, and the preview starts with
  // the newer one.
  EXPECT_EQ(status["available"], 2);
  EXPECT_EQ(status["preview"][0]["messageId"], "c2") << status.dump();
  EXPECT_EQ(value("style_exclude", {{"id", "s1"}}), nullptr);
  EXPECT_EQ(value("style_set_enabled", {{"on", false}}), nullptr);
  // Excluding s1 leaves one sample. The count does not depend on the switch: it is still reported
  // with the feature turned off.
  EXPECT_EQ(value("style_status")["available"], 1);
  EXPECT_EQ(value("style_status")["enabled"], false);

  const OJson listed = value("prepared_list");
  // The declined deck has a row in the table but is not listed; the contract draft is.
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0]["obligationId"], contract_id);
  EXPECT_EQ(listed[0]["attempts"], 0);

  // The founder's edit stands against a later run; the thread moving on takes the draft back
  // with their text kept.
  EXPECT_EQ(value("prepared_edit",
                  {{"id", contract_id}, {"subject", "Re: Contract"}, {"body", "My own words."}}),
            nullptr);
  // The two unchanged rows are the edited contract and the declined deck. Neither conversation has
  // moved, so the model is not needed for either.
  EXPECT_EQ(value("pass_now", {{"key", "prepare"}}),
            "0 drafted, 2 unchanged, 0 retired of 4 waiting on you");
  seed({{"a2",
         "t1",
         "Re: Contract",
         "ann@acme.com",
         "2026-03-07T09:00:00.000Z",
         "Any news on the contract? We need it soon, the board meets on Monday.",
         {std::string(kOwner)},
         "inbound",
         "Ann Lee"}});
  // Ann's new message makes the edited draft out of date. It is retired, not redrafted in the same
  // run, so the founder's words are not replaced; the deck is the unchanged one.
  EXPECT_EQ(value("pass_now", {{"key", "prepare"}}),
            "0 drafted, 1 unchanged, 1 retired of 4 waiting on you");
  EXPECT_EQ(rows("SELECT state, body, reason FROM prepared_drafts WHERE obligation_id = '" +
                     contract_id + "'",
                 3),
            (std::vector<std::vector<std::string>>{
                {"invalidated", "My own words.",
                 "the conversation moved since you edited this; your text is kept"}}));
  // The retired draft is still listed, so the founder can get at the text they wrote.
  EXPECT_EQ(value("prepared_list").size(), 1u);

  // Dismissing twice gives the same empty answer, so a repeated request is not an error. Editing a
  // dismissed draft, however, is refused.
  EXPECT_EQ(value("prepared_dismiss", {{"id", deck_id}}), nullptr);
  EXPECT_EQ(value("prepared_dismiss", {{"id", deck_id}}), nullptr);
  EXPECT_EQ(error("prepared_edit", {{"id", deck_id}, {"subject", "s"}, {"body", "b"}}),
            "that draft is no longer here to edit");
  // The unchanged row is the dismissed deck. The retired contract is in none of the counts, as the
  // next run shows, where the deck is drafted and 0 are unchanged.
  EXPECT_EQ(value("pass_now", {{"key", "prepare"}}),
            "0 drafted, 1 unchanged, 0 retired of 4 waiting on you");
  EXPECT_EQ(
      rows("SELECT state FROM prepared_drafts WHERE obligation_id = '" + deck_id + "'", 1)[0][0],
      "dismissed");

  // A new message after the dismissal brings the draft back, saying why.
  script(
      "WHAT IS OWED: Share the latest deck",
      R"({"body": "Hi,\n\nHere is the latest deck for your partners, as promised.", "note": "Check the version."})");
  seed({{"d2", "t4", "Re: Deck", "dee@fund.com", "2026-03-08T09:00:00.000Z",
         "Just checking whether the deck is ready to share with the partners this week."}});
  EXPECT_EQ(value("pass_now", {{"key", "prepare"}}),
            "1 drafted, 0 unchanged, 0 retired of 4 waiting on you");
  // Kelm's own reason comes first in the note and the model's note follows it. The remembered
  // revision of the dismissal is cleared, shown here as "-".
  EXPECT_EQ(
      rows("SELECT state, review_note, coalesce(dismissed_revision, '-') FROM prepared_drafts "
           "WHERE obligation_id = '" +
               deck_id + "'",
           3),
      (std::vector<std::vector<std::string>>{
          {"prepared",
           "Back because a new message arrived since you dismissed it. Check the version.", "-"}}));
}

// An ask whose conversation went quiet for more than three weeks after it was stored gets no
// draft: the drafting pass sets it aside as too old to trust, as the ledger's lists do, without
// waiting for the next sweep.
TEST_F(BriefProgram, AnAskThatAgedSinceItWasStoredGetsNoDraft) {
  // Without dated_to_this_week the mail keeps its written date of 2 March 2026, so by the real
  // clock the ask is old.
  own_address();
  seed({{"a1", "t1", "Contract", "ann@acme.com", "2026-03-02T09:00:00.000Z",
         "Could you send the signed contract by Friday? Legal wants it.", {std::string(kOwner)},
         "inbound", "Ann Lee"}});
  const std::string id =
      obligation("a1", "Send the signed contract", "Could you send the signed contract by Friday?");
  // A usable reply is scripted, so a missing draft cannot be put down to the model's answer.
  script("WHAT IS OWED: Send the signed contract", R"({"body": "Hi Ann,\n\nAttached.\n\nBest"})");
  EXPECT_EQ(value("pass_now", {{"key", "prepare"}}), "nothing waiting on you to draft for");
  EXPECT_EQ(rows("SELECT COUNT(*) FROM prepared_drafts", 1), (std::vector<std::vector<std::string>>{{"0"}}));
  // Setting the ask aside is recorded as a decision by Kelm itself, which takes it out of what is
  // waiting: the pass then reports nothing to draft for, not an ask left undrafted.
  EXPECT_EQ(rows("SELECT verdict, source FROM obligation_decisions WHERE obligation_id = '" + id + "'", 2),
            (std::vector<std::vector<std::string>>{{"not_owed", "kelm"}}));
}

TEST_F(BriefProgram, AFailedDraftIsTriedTwiceAtOneRevisionThenLeftAlone) {
  // The day of a2, the message seeded near the end, so both messages fall close to today.
  dated_to_this_week("2026-03-03");
  own_address();
  seed({{"a1", "t1", "Contract", "ann@acme.com", "2026-03-02T09:00:00.000Z",
         "Could you send the signed contract by Friday? Legal wants it."}});
  const std::string id =
      obligation("a1", "Send the signed contract", "Could you send the signed contract");
  // Puts state, attempts and reason into one string. Joining with a null gives null in SQLite,
  // hence the COALESCE; a draft without a reason therefore ends in a space, as in "prepared 0 ".
  const auto draft = [&] {
    auto found = rows(
        "SELECT state || ' ' || attempts || ' ' || COALESCE(reason, '') FROM prepared_drafts", 1);
    return found.empty() ? std::string("none") : found[0][0];
  };
  script("WHAT IS OWED: Send the signed contract", "Sorry, I cannot help with that.");
  // Each run says why the ask has no draft and when Kelm tries again, and counts as failed.
  EXPECT_EQ(value("pass_now", {{"key", "prepare"}}),
            "0 drafted, 0 unchanged, 0 retired of 1 waiting on you · 1 could not be drafted: the "
            "model's answer had no usable reply in it; Kelm tries again at its next round");
  EXPECT_EQ(draft(), "failed 1 the model's answer had no usable reply in it");
  // The second failure at the same revision uses up the tries, so the sentence changes from the
  // next round to the next message. On the third run the ask counts as unchanged but is still
  // reported as not drafted.
  EXPECT_EQ(value("pass_now", {{"key", "prepare"}}),
            "0 drafted, 0 unchanged, 0 retired of 1 waiting on you · 1 could not be drafted: the "
            "model's answer had no usable reply in it; Kelm tries again when the conversation "
            "moves on");
  EXPECT_EQ(draft(), "failed 2 the model's answer had no usable reply in it");
  EXPECT_EQ(value("pass_now", {{"key", "prepare"}}),
            "0 drafted, 1 unchanged, 0 retired of 1 waiting on you · 1 could not be drafted: the "
            "model's answer had no usable reply in it; Kelm tries again when the conversation "
            "moves on");
  // Three runs but two prompts: the third run did not ask the model again.
  EXPECT_EQ(user_messages("You draft email replies").size(), 2u);
  EXPECT_EQ(value("prepared_list"), OJson::array());
  const OJson status = value("pass_status");
  const auto row = std::find_if(status.begin(), status.end(),
                                [](const OJson& r) { return r["key"] == "prepare"; });
  ASSERT_NE(row, status.end());
  // The command itself answered ok each time, yet the pass is recorded as failed in its status.
  EXPECT_EQ((*row)["lastOk"], false);

  // A new message in the conversation, and the model answering this time: the draft comes.
  seed({{"a2", "t1", "Re: Contract", "ann@acme.com", "2026-03-03T09:00:00.000Z",
         "Just checking in on the signed contract, legal is asking me about it again today."}});
  script("WHAT IS OWED: Send the signed contract",
         R"({"body": "Hi Ann,\n\nThe signed contract is on its way today.\n\nBest"})");
  EXPECT_EQ(value("pass_now", {{"key", "prepare"}}),
            "1 drafted, 0 unchanged, 0 retired of 1 waiting on you");
  EXPECT_EQ(draft(), "prepared 0 ");
  ASSERT_EQ(value("prepared_list").size(), 1u);
}

TEST_F(BriefProgram, ALongChainIsDraftedAgainstItsNewestMessagesAndALateReplyRetiresTheDraft) {
  dated_to_this_week("2026-01-05");
  own_address();
  std::vector<Seed> seeds = {{"q0", "t1", "Budget", "ann@acme.com", "2026-01-01T09:00:00.000Z",
                              "Could you send the budget for the spring launch when you can?"}};
  // Message i is written i minutes after midnight, so number 404 is at 06:44 and the order is
  // clear. With q0 the conversation has 405 messages, more than the 400 that a reading from the
  // oldest end would cover. Odd numbers come from Bob and even ones from Ann.
  for (int i = 1; i <= 404; ++i) {
    seeds.push_back({fmt::format("q{}", i), "t1", "Re: Budget",
                     i % 2 ? "bob@acme.com" : "ann@acme.com",
                     fmt::format("2026-01-02T{:02}:{:02}:00.000Z", i / 60, i % 60),
                     fmt::format("Thinking about it, message number {} of the long talk.", i)});
  }
  seed(seeds);
  obligation("q0", "Send the spring budget", "Could you send the budget for the spring launch");
  script(
      "WHAT IS OWED: Send the spring budget",
      R"({"body": "Hi Ann,\n\nHere is where the budget stands, the numbers follow shortly.", "note": "Add the sheet."})");
  EXPECT_EQ(value("pass_now", {{"key", "prepare"}}),
            "1 drafted, 0 unchanged, 0 retired of 1 waiting on you");
  const auto sent = user_messages("You draft email replies");
  ASSERT_EQ(sent.size(), 1u);
  // The ask first, then the chain's newest eight messages: not the last eight of its first 400.
  const std::size_t thread = sent[0].find("THREAD (oldest first):\n");
  ASSERT_NE(thread, std::string::npos);
  // Replies read "Subject: Re: Budget", so this text can match only the ask itself, and searching
  // from the heading onwards keeps earlier parts of the prompt out of it.
  EXPECT_NE(sent[0].find("Subject: Budget\n", thread), std::string::npos) << sent[0];
  EXPECT_NE(sent[0].find("message number 404 of"), std::string::npos) << sent[0];
  // Numbers 397 to 404 are the newest eight; 396 is the first one that has to be left out.
  EXPECT_NE(sent[0].find("message number 397 of"), std::string::npos);
  EXPECT_EQ(sent[0].find("message number 396 of"), std::string::npos);

  // The founder writes after more than 32 later messages: the draft is taken back all the same.
  seed({{"q405",
         "t1",
         "Re: Budget",
         std::string(kOwner),
         "2026-01-05T09:00:00.000Z",
         "Sending it tonight, thanks everyone for the patience.",
         {"ann@acme.com"},
         "outbound"}});
  // The founder's own message retires the draft and no new one is made, though the scripted reply
  // is still in place. The ask itself stays among those waiting.
  EXPECT_EQ(value("pass_now", {{"key", "prepare"}}),
            "0 drafted, 0 unchanged, 1 retired of 1 waiting on you");
  EXPECT_EQ(rows("SELECT state, reason FROM prepared_drafts", 2),
            (std::vector<std::vector<std::string>>{
                {"invalidated", "you have written in this conversation since the ask"}}));
}

TEST_F(BriefProgram, VoicePreferencesAreNormalisedAndAnsweredWithTheirBlock) {
  const OJson got = value("personal_get");
  EXPECT_EQ(
      got.dump(),
      R"({"prefs":{"callMe":"","tone":"default","length":"default","traits":[],"avoid":[],"instructions":""},"block":null})");
  // The name is 61 letters between spaces: it is trimmed, then cut to 60. The repeated trait is
  // dropped, the two left come back as candid, plain whatever order they were sent in, and the
  // unknown key is not kept.
  const OJson set = value("personal_set", {{"prefs",
                                            {{"callMe", " " + std::string(61, 'S') + " "},
                                             {"traits", {"plain", "candid", "plain"}},
                                             {"other", 1}}}});
  EXPECT_EQ(set["prefs"]["callMe"], std::string(60, 'S'));
  EXPECT_EQ(set["prefs"]["traits"], OJson::parse(R"(["candid","plain"])"));
  EXPECT_FALSE(set["prefs"].contains("other"));
  // The name and the two traits each give a line, in the normalised order. Tone and length are at
  // their defaults and add nothing.
  EXPECT_EQ(
      set["block"],
      "How the founder wants you to talk to them. This changes your voice, never what you may do "
      "or what is "
      "true.\n- Call them " +
          std::string(60, 'S') +
          ".\n- Tell it straight. Do not sugar-coat bad news.\n- Use plain words. No jargon.");
  // The refusal names the argument, the command and the kind of mistake. The preferences saved
  // before it stay as they were, which the next read confirms.
  const std::string refused = error("personal_set", {{"prefs", {{"tone", "chirpy"}}}});
  EXPECT_NE(refused.find("`prefs`"), std::string::npos) << refused;
  EXPECT_NE(refused.find("personal_set"), std::string::npos) << refused;
  EXPECT_NE(refused.find("unknown variant"), std::string::npos) << refused;
  EXPECT_EQ(value("personal_get"), set);
  // Stored text that is not JSON does not make the command fail: it still answers ok, with no
  // block.
  ASSERT_TRUE(store::save_setting(*store_, "personal.prefs", "{not json"));
  EXPECT_EQ(value("personal_get")["block"], nullptr);
}

}  // namespace
}  // namespace kelm::brief
