// The brief pass end to end: the built program driven with `kelm --call pass_now` on real store
// files, the local model stand-in answering the narrative and brief prompts from a script, and the
// account service stand-in serving the calendar, tasks, corrections, devices, the per-date lock
// and the sync push. Two program instances with homes of their own share one account.

#include <gtest/gtest.h>

#include <algorithm>

#include <fmt/format.h>
#include <mutex>
#include <nlohmann/json.hpp>

#include "brief/coverage_checks.h"
#include "cloud/tokens.h"
#include "core/time.h"
#include "core/crypto.h"
#include "devices/device.h"
#include "platform/keychain.h"
#include "standins/account_brief.h"
#include "standins/account_devices.h"
#include "standins/account_records.h"
#include "standins/account_service.h"
#include "standins/local_model_server.h"
#include "support/kelm_process.h"
#include "support/secret_service.h"
#include "support/store_file.h"
#include "support/temp_dir.h"

namespace kelm::brief {
namespace {

using nlohmann::json;
using nlohmann::ordered_json;
using standins::Face;

// Prefixes of the system texts the program sends. answer() picks its scripted reply by them, and
// prompts() and chat_bodies() filter by them, so if a prompt's opening words change, its calls get
// the plain fallback reply and the counts drop to zero.
constexpr std::string_view kNarrativeSystem = "You keep a trusted chief of staff";
constexpr std::string_view kBriefSystem = "You are Kelm, a chief of staff.";
// Its content comes back later: the signed-in test looks for "You run Acme." in the brief prompt,
// which shows that the narrative is written before the brief is asked for.
const std::string kNarrativeAnswer =
    R"({"content": "You run Acme.", "sections": {"business": "Acme"}, "confidence": 0.5})";
// Headline and content both claim that nothing is waiting. When a source was not fully read, both
// are taken out, which is where "2 unsupported sentences left out" and the null headline in the
// tests come from.
const std::string kQuietAnswer =
    R"({"headline": "Quiet morning", "content": "Quiet morning, nothing waiting on you."})";
// Claims no quiet day, so it passes unchanged even when sources were not read: runs using it
// report unread sources but no sentences left out.
const std::string kDeckAnswer =
    R"({"headline": "Send Ana the deck", "content": "**Ana** waits on the board deck."})";

// A fresh mailbox with one open ask on a conversation that moved an hour ago.
constexpr std::string_view kMailbox = R"sql(
  INSERT INTO mail_accounts (id, provider, address, auth_ref, created_at, last_sync_at) VALUES
    ('imap:me', 'imap', 'me@acme.io', 'ref', '2026-01-01T00:00:00.000Z',
     strftime('%Y-%m-%dT%H:%M:%fZ', 'now', '-1 hours'));
  INSERT INTO chains (id, account, key, title, message_count, last_message_at, summary) VALUES
    ('imap:me|c1', 'imap:me', 'topic:deck', 'Board deck', 1,
     strftime('%Y-%m-%dT%H:%M:%fZ', 'now', '-1 hours'), 'Ana asked for the board deck.');
  INSERT INTO messages (id, account, thread_id, chain_id, subject, from_email, to_emails,
                        received_at, first_seen_at, direction, noise_class) VALUES
    ('e1', 'imap:me', 'th1', 'imap:me|c1', 'Board deck', 'ana@p1.example', 'me@acme.io',
     strftime('%Y-%m-%dT%H:%M:%fZ', 'now', '-1 hours'), 't', 'in', 'human');
  INSERT INTO obligations (id, account, chain_id, action_text, evidence_quote, evidence_message_id,
                           owed_by, ball_in_court, confidence, first_seen_at, last_seen_at)
  VALUES ('o1', 'imap:me', 'imap:me|c1', 'send Ana the board deck', 'Could you send the deck?',
          'e1', 'me@acme.io', 'me', 0.9, 't', 't');
)sql";

// The same mailbox, read an hour ago, with two conversations from people whose text is here and
// which Kelm has not read for what is owed yet; the ledger holds nothing.
constexpr std::string_view kUnreadMailbox = R"sql(
  INSERT INTO mail_accounts (id, provider, address, auth_ref, created_at, last_sync_at) VALUES
    ('imap:me', 'imap', 'me@acme.io', 'ref', '2026-01-01T00:00:00.000Z',
     strftime('%Y-%m-%dT%H:%M:%fZ', 'now', '-1 hours'));
  INSERT INTO chains (id, account, key, title, message_count, last_message_at) VALUES
    ('imap:me|c1', 'imap:me', 'topic:loan', 'Loan terms', 1,
     strftime('%Y-%m-%dT%H:%M:%fZ', 'now', '-2 hours')),
    ('imap:me|c2', 'imap:me', 'topic:lease', 'Lease', 1,
     strftime('%Y-%m-%dT%H:%M:%fZ', 'now', '-3 hours'));
  INSERT INTO messages (id, account, thread_id, chain_id, subject, from_email, to_emails,
                        received_at, first_seen_at, direction, noise_class, body) VALUES
    ('e1', 'imap:me', 'th1', 'imap:me|c1', 'Loan terms', 'raj@bank.example', 'me@acme.io',
     strftime('%Y-%m-%dT%H:%M:%fZ', 'now', '-2 hours'), 't', 'in', 'human',
     'Could you call me tomorrow about the loan terms?'),
    ('e2', 'imap:me', 'th2', 'imap:me|c2', 'Lease', 'dana@flats.example', 'me@acme.io',
     strftime('%Y-%m-%dT%H:%M:%fZ', 'now', '-3 hours'), 't', 'in', 'human',
     'Could you send me the signed lease?');
)sql";

class BriefPassProgram : public ::testing::Test {
 protected:
  BriefPassProgram()
      : devices_(standins::serve_devices(service_)),
        model_(
            standins::LocalModelScript{{"qwen3:8b"},
                                       standins::PullOutcome::kSuccess,
                                       std::chrono::milliseconds(5),
                                       [this](const json& request) { return answer(request); }}) {
    // An account with no records of its own: signed-in runs read the calendar and tasks as
    // complete with zero items unless a test scripts those paths.
    standins::RecordData records;
    standins::serve_records(service_, std::move(records));
    endpoints_ = dir_.write_file("endpoints.json", service_.endpoints_json());
    // Defaults that let a run succeed end to end. A test that needs another answer replaces one
    // with script() before it calls the program.
    script(kNarrativeSystem, {200, kNarrativeAnswer});
    script(kBriefSystem, {200, kDeckAnswer});
  }

  // Builds a new map on each call, so a test can add KELM_LOCAL_ONLY or another model address to
  // its own copy without touching later calls. Call it after start_keyring(), since the bus
  // address is added only once bus_ is set.
  support::Environment environment(std::string_view home) {
    auto env = support::kelm_environment(dir_ / std::string(home));
    env["KELM_TEST_ENDPOINTS"] = endpoints_.string();
    env["OLLAMA_HOST"] = model_.base_url();
    // The expected texts depend on UTC: part_of_the_day() takes its hour from UTC, and the
    // calendar query is expected to start at midnight with the offset +00:00.
    env["TZ"] = "UTC";
    if (bus_) env["DBUS_SESSION_BUS_ADDRESS"] = *bus_;
    return env;
  }
  // The store file the program itself opens for that home. Rows written or read here are the
  // program's own, so a program call has to create the file before exec() can add to it.
  std::filesystem::path database(std::string_view home) const {
    return test::program_database(dir_ / std::string(home));
  }

  // The keyring is the test process's, shared by every test: each test stores what it needs.
  void start_keyring() {
    // Used alone, this leaves the test signed out, because the tokens an earlier test may have
    // stored are deleted at the end. sign_in() runs it first and stores new tokens afterwards; the
    // other order would delete them again.
    auto secrets = support::ensure_secret_service();
    ASSERT_TRUE(secrets) << secrets.error();
    // Passed on by environment(), so the program reads the same keyring that this process writes
    // tokens and device keys to.
    bus_ = (*secrets)->bus_address;
    (void)platform::keychain_delete(platform::keychain_service(), cloud::kTokensAccount);
  }
  void sign_in() {
    start_keyring();
    const auto issued = service_.issue_session();
    ASSERT_TRUE(platform::keychain_set(
        platform::keychain_service(), cloud::kTokensAccount,
        cloud::tokens_json(
            {issued.access_token, issued.refresh_token, cloud::unix_now_secs() + 3600, {}})));
  }
  // The next program instance registers as another computer.
  void another_computer() {
    // The homes share one keyring, so without a new device key the second home would appear as the
    // computer that already holds the lock. Call it between the two passes: the first must have
    // registered under the old key.
    ASSERT_TRUE(platform::keychain_set(platform::keychain_service(), devices::kDeviceKeyAccount,
                                       new_uuid()));
  }

  // Returns the whole reply, with its "ok" and "value". The error output is dropped here; tests
  // that want it in their failure message call support::call_kelm themselves.
  ordered_json call(std::string_view home, const std::string& name, const json& args) {
    std::string err;
    return support::call_kelm(environment(home), name, args, err);
  }
  // "ok" only says that the command ran: a pass that could not write its brief still answers true
  // and says so in the sentence. Tests therefore compare the returned text. A value that is not a
  // string comes back as the full reply, so the mismatch shows what arrived.
  std::string pass(std::string_view home) {
    const auto answer = call(home, "pass_now", {{"key", "brief"}});
    EXPECT_EQ(answer["ok"], true) << answer.dump();
    return answer["value"].is_string() ? answer["value"].get<std::string>() : answer.dump();
  }
  // A harmless command run for its side effect: the program creates its store, so that exec() can
  // insert a mailbox before the first pass. The reply does not matter.
  void open_store(std::string_view home) { (void)call(home, "pass_status", json::object()); }
  void exec(std::string_view home, std::string_view sql) {
    test::exec_on_file(database(home), sql);
  }
  std::vector<std::string> column(std::string_view home, std::string_view sql) {
    return test::column_of_file(database(home), sql);
  }
  // Null unless there is exactly one brief row. Two rows would also give null, so the tests that
  // read fields after a second pass also check that the brief was replaced and not added beside
  // the old one.
  json stored_brief(std::string_view home) {
    const auto rows = column(home, "SELECT data FROM generated_docs WHERE kind = 'brief'");
    if (rows.size() != 1) return nullptr;
    return json::parse(rows[0]);
  }
  // No value means that the key has no row, which tests use to show that a run did not record a
  // setting at all.
  std::optional<std::string> setting(std::string_view home, std::string_view key) {
    const auto rows =
        column(home, fmt::format("SELECT value FROM sync_state WHERE key = '{}'", key));
    if (rows.empty()) return std::nullopt;
    return rows[0];
  }
  std::string today() const { return local_day(now()); }
  // The part of the day the brief's sentence names (the program runs in UTC).
  static std::string part_of_the_day() {
    // The clock is read once, so day and hour come from the same instant. At 14:37 the time since
    // midnight is 14 h 37 min, which floors to hour 14.
    const TimePoint at = now();
    const auto hour =
        std::chrono::floor<std::chrono::hours>(at - std::chrono::floor<std::chrono::days>(at));
    return std::string(day_part(static_cast<int>(hour.count())));
  }
  // `run` writes a brief: the texts it may hold, one for each part of the day the run was in,
  // read on both sides of it so that a run across noon or six in the evening takes either.
  template <class Run>
  std::vector<std::string> written_with(std::string_view text, Run run) {
    const std::string before = part_of_the_day();
    run();
    const std::string after = part_of_the_day();
    // The text is a parameter, not a literal, so fmt needs runtime() to accept it; its one {}
    // takes the part of the day. A run begun at 11:59 and ended at 12:01 yields two accepted
    // texts, a run inside one part yields one.
    std::vector<std::string> out{fmt::format(fmt::runtime(text), before)};
    if (after != before) out.push_back(fmt::format(fmt::runtime(text), after));
    return out;
  }
  // A null or other non-string value answers false, so a missing brief text shows as a failed
  // expectation instead of an exception from get().
  static bool one_of(const json& value, const std::vector<std::string>& texts) {
    return value.is_string() &&
           std::find(texts.begin(), texts.end(), value.get<std::string>()) != texts.end();
  }

  standins::ChatAnswer answer(const json& request) {
    std::lock_guard guard(mutex_);
    const std::string system = request["messages"][0]["content"].get<std::string>();
    for (const auto& [marker, reply] : script_) {
      if (system.starts_with(marker)) {
        // Kept before the reply goes out, whatever its status, so a call answered with 404 counts
        // as asked too.
        prompts_.push_back({marker, request["messages"][1]["content"].get<std::string>()});
        return reply;
      }
    }
    // A request that matches no marker gets a plain text reply and is not recorded, so prompts()
    // shows scripted kinds of calls only.
    return {200, "Noted.", "stop", 12};
  }
  // The old entry is erased first because answer() takes the first match; a reply merely appended
  // would never be reached. One reply stays in force for its marker and serves repeated calls
  // until it is replaced.
  void script(std::string_view marker, standins::ChatAnswer reply) {
    std::lock_guard guard(mutex_);
    std::erase_if(script_, [&](const auto& entry) { return entry.first == marker; });
    script_.push_back({std::string(marker), std::move(reply)});
  }
  // Returns a copy made under the lock, in the order the calls came in. Its size is the number of
  // times that kind of question was asked over the whole test, in all homes together.
  std::vector<std::string> prompts(std::string_view marker) {
    std::lock_guard guard(mutex_);
    std::vector<std::string> out;
    for (const auto& [which, text] : prompts_) {
      if (which == marker) out.push_back(text);
    }
    return out;
  }
  // The raw bodies of the chat requests whose system text begins with `marker`, as sent.
  std::vector<std::string> chat_bodies(std::string_view marker) const {
    std::vector<std::string> out;
    for (const auto& request : model_.requests()) {
      if (request.path != "/api/chat") continue;
      const json body = json::parse(request.body, nullptr, false);
      const auto& messages = body["messages"];
      if (messages.is_array() && !messages.empty() &&
          messages[0]["content"].get<std::string>().starts_with(marker)) {
        out.push_back(request.body);
      }
    }
    return out;
  }
  std::size_t requests(std::string_view path) const {
    return service_.requests_to(Face::Api, path).size();
  }

  support::TempDir dir_;
  // Shared by all homes of a test, so requests(), the lock and the pushed items add up across both
  // computers.
  standins::AccountService service_;
  standins::ServedDevices devices_;
  standins::LocalModelStandin model_;
  std::filesystem::path endpoints_;
  // Empty until start_keyring() has run.
  std::optional<std::string> bus_;
  std::mutex mutex_;
  // Marker and reply, at most one entry for a marker. prompts_ pairs the marker with the user
  // text. mutex_ guards both lists, as the model's callback uses them while the test holds the
  // other end.
  std::vector<std::pair<std::string, standins::ChatAnswer>> script_;
  std::vector<std::pair<std::string, std::string>> prompts_;
};

// Both cases end in the same sentence and differ only in why calendar and tasks were not checked.
// Owed and mail have the same reason in both, as no mailbox exists in either home.
TEST_F(BriefPassProgram, SignedOutWithoutAMailboxWritesABriefThatSaysWhatItCouldNotRead) {
  struct Case {
    bool local_only;
    std::string cloud_reason;
  };
  for (const Case& c :
       {Case{false, "signed out of Kelm"}, Case{true, "this install is local-only"}}) {
    SCOPED_TRACE(c.cloud_reason);
    // A home for each case, so the second run starts with no narrative or brief and has to write
    // both, as the first did.
    const std::string home = c.local_only ? "local" : "out";
    start_keyring();
    script(kBriefSystem, {200, kQuietAnswer});
    auto env = environment(home);
    if (c.local_only) env["KELM_LOCAL_ONLY"] = "1";
    std::string err;
    ordered_json answer;
    // With the model's two sentences gone, the brief would be empty, so the program's own sentence
    // takes their place, naming the four unread sources and the part of the day.
    const auto said = written_with(
        "Kelm could not fully read what is owed, your mail, your calendar or your tasks {}, so "
        "it is not saying the day is clear.",
        [&] { answer = support::call_kelm(env, "pass_now", {{"key", "brief"}}, err); });
    ASSERT_EQ(answer["ok"], true) << answer.dump() << err;
    EXPECT_EQ(answer["value"],
              "today's brief written, without fully reading what is owed, mail, calendar, tasks "
              "(2 unsupported sentences left out), narrative updated");
    const json brief = stored_brief(home);
    EXPECT_EQ(brief["headline"], nullptr);
    EXPECT_TRUE(one_of(brief["content"], said)) << brief["content"];
    EXPECT_EQ(brief["prompt_version"], "kelm-desktop-brief-3");
    // {0} is filled twice, for calendar and tasks, with the case's reason. The doubled braces are
    // literal JSON braces to fmt.
    EXPECT_EQ(
        brief["coverage"],
        json::parse(fmt::format(
            R"({{"owed":{{"reading":"not_checked","items":0,"reason":"no mailbox is connected"}},
                      "mail":{{"reading":"not_checked","items":0,"reason":"no mailbox is connected"}},
                      "calendar":{{"reading":"not_checked","items":0,"reason":"{0}"}},
                      "tasks":{{"reading":"not_checked","items":0,"reason":"{0}"}}}})",
            c.cloud_reason)));
    // The policy under which the narrative was written. A lower stored number makes the narrative
    // due again, as the corrections test shows by setting it to 1.
    EXPECT_EQ(setting(home, "narrative.policy"), "2");

    // The page's brief is today's stored one, presented as the service's record.
    const auto shown = support::call_kelm(env, "brief", json::object(), err);
    ASSERT_EQ(shown["ok"], true) << shown.dump();
    EXPECT_EQ(shown["value"]["id"], "local:" + today());
    EXPECT_EQ(shown["value"]["for_date"], today());
    EXPECT_EQ(shown["value"]["is_today"], true);
    EXPECT_EQ(shown["value"]["content"], brief["content"]);
    // The reply keeps the order of its keys and the stored brief does not, so the coverage is
    // parsed again into the plain type before the two are compared.
    EXPECT_EQ(json::parse(shown["value"]["coverage"].dump()), brief["coverage"]);
    EXPECT_FALSE(shown["value"].contains("model"));
  }
  // Nothing went to the account service signed out or local-only.
  EXPECT_TRUE(service_.requests().empty());
}

TEST_F(BriefPassProgram, TheNarrativeAndBriefTemperaturesGoOutAsWritten) {
  start_keyring();
  open_store("t");
  exec("t", kMailbox);
  auto env = environment("t");
  env["KELM_LOCAL_ONLY"] = "1";
  std::string err;
  const auto answer = support::call_kelm(env, "pass_now", {{"key", "brief"}}, err);
  ASSERT_EQ(answer["ok"], true) << answer.dump() << err;
  struct Case {
    std::string_view system;
    std::string_view temperature;
  };
  // The closing brace is part of the match: it ends the number. A temperature held as a 32-bit
  // float and widened would go out as 0.30000001192092896 and fail, though it compares as nearly
  // equal.
  for (const Case& c : {Case{kNarrativeSystem, R"("temperature":0.3})"},
                        Case{kBriefSystem, R"("temperature":0.2})"}}) {
    SCOPED_TRACE(c.system);
    const auto bodies = chat_bodies(c.system);
    // One request of each kind, so the temperature found is that of the only narrative call or the
    // only brief call, not of a repeated one.
    ASSERT_EQ(bodies.size(), 1u);
    EXPECT_NE(bodies[0].find(c.temperature), std::string::npos) << bodies[0];
  }
}

// The full path in one run: narrative, four sources, lock, model, store, push, lock completed. The
// checks follow that order, from the stored brief through the prompt to what the service received.
TEST_F(BriefPassProgram, SignedInItReadsEverySourcePushesOneItemAndCompletesTheLock) {
  sign_in();
  open_store("a");
  exec("a", kMailbox);
  // No "without fully reading" part, because all four sources were read completely, and nothing
  // left out, because the deck answer is kept as it stands.
  EXPECT_EQ(pass("a"), "today's brief written, narrative updated");
  const json brief = stored_brief("a");
  EXPECT_EQ(brief["headline"], "Send Ana the deck");
  EXPECT_EQ(brief["content"], "**Ana** waits on the board deck.");
  // The one item is obligation o1 of the mailbox. A complete reading has no "reason" key at all,
  // so the whole object can be compared.
  EXPECT_EQ(brief["coverage"]["owed"], json::parse(R"({"reading":"complete","items":1})"));
  EXPECT_EQ(brief["coverage"]["mail"]["reading"], "complete");
  EXPECT_EQ(brief["coverage"]["calendar"], json::parse(R"({"reading":"complete","items":0})"));
  EXPECT_EQ(brief["coverage"]["tasks"], json::parse(R"({"reading":"complete","items":0})"));

  const auto prompt = prompts(kBriefSystem);
  ASSERT_EQ(prompt.size(), 1u);
  EXPECT_NE(prompt[0].find("- send Ana the board deck (owed by me@acme.io, ball with me)\n"),
            std::string::npos)
      << prompt[0];
  // The narrative given to the brief is the one this same run has just stored. The heading marks
  // it as background, so the model does not treat it as a source for claims.
  EXPECT_NE(prompt[0].find("NARRATIVE (background for judgement, not evidence; do not quote):\n"
                           "You run Acme.\n"),
            std::string::npos);
  EXPECT_NE(prompt[0].find("- Board deck (1 messages, latest "), std::string::npos);

  const auto calendar = service_.requests_to(Face::Api, "/v1/calendar");
  ASSERT_EQ(calendar.size(), 1u);
  const auto query = standins::decode_pairs(calendar[0].query);
  // The window opens at local midnight, not at the time of the run, so events earlier in the day
  // are asked for as well.
  EXPECT_EQ(standins::pair_value(query, "from"), today() + "T00:00:00+00:00");
  EXPECT_EQ(standins::pair_value(query, "limit"), "50");

  const auto batches = devices_.push_batches();
  ASSERT_EQ(batches.size(), 1u);
  // The run stored two documents, narrative and brief, but sends one item: the brief, under the
  // date as its id.
  EXPECT_EQ(batches[0].items, 1u);
  const auto items = devices_.stored_items();
  ASSERT_EQ(items.size(), 1u);
  EXPECT_EQ(items[0]["kind"], "brief");
  EXPECT_EQ(items[0]["id"], today());
  // Coverage is kept in this computer's store and left out of what is sent.
  EXPECT_FALSE(items[0]["data"].contains("coverage")) << items[0].dump();
  EXPECT_EQ(items[0]["data"]["content"], "**Ana** waits on the board deck.");
  // The lock is completed once the push has gone through; the tests with a refused or failed push
  // count zero here.
  EXPECT_EQ(requests("/v1/brief-lock/" + today() + "/complete"), 1u);
}

TEST_F(BriefPassProgram, OneComputerWritesTheDaysBriefAndTheOtherStandsBack) {
  sign_in();
  // Signed in, calendar and tasks are read from the empty account; without a mailbox, owed and
  // mail are what remains unread.
  EXPECT_EQ(pass("a"),
            "today's brief written, without fully reading what is owed, mail, "
            "narrative updated");
  another_computer();
  const std::string second = pass("b");
  const auto registered = devices_.devices();
  ASSERT_EQ(registered.size(), 2u);
  // The first registered device is the one home "a" used. The second home still updates its
  // narrative: each home keeps its own, and the lock covers the brief alone.
  EXPECT_EQ(second, registered[0]["name"].get<std::string>() +
                        " already wrote today's brief, narrative updated");
  // The lock was completed, so the day is settled for this computer. A lock that is merely held
  // sets brief.retry_after instead.
  EXPECT_EQ(setting("b", "brief.settled_for"), today());
  EXPECT_TRUE(stored_brief("b").is_null());
  // One brief prompt for both homes together: the second stood back before asking its model, not
  // after.
  EXPECT_EQ(prompts(kBriefSystem).size(), 1u);
}

// The founder asks again for the brief this computer already wrote and completed today: it is
// written again and sent as the newer one, instead of this computer standing back from itself.
TEST_F(BriefPassProgram, TheComputerThatWroteTheDaysBriefWritesItAgainWhenAsked) {
  sign_in();
  EXPECT_EQ(pass("a"),
            "today's brief written, without fully reading what is owed, mail, "
            "narrative updated");
  ASSERT_EQ(requests("/v1/brief-lock/" + today() + "/complete"), 1u);
  const std::string again = pass("a");
  EXPECT_TRUE(again.starts_with("today's brief written")) << again;
  // Two prompts and two pushes show that the second run did the work again and sent the result,
  // although the lock was already completed, because the lock names this same computer.
  EXPECT_EQ(prompts(kBriefSystem).size(), 2u);
  EXPECT_EQ(devices_.push_batches().size(), 2u);
  EXPECT_FALSE(setting("a", "brief.settled_for"));
  // The lock stays completed: nothing is completed twice.
  EXPECT_EQ(requests("/v1/brief-lock/" + today() + "/complete"), 1u);
}

TEST_F(BriefPassProgram, AFailedPushLeavesTheLockForAnotherComputer) {
  sign_in();
  devices_.answer_pushes({500});
  // The sentence does not mention the failed push: the brief is written and stored here. The
  // failure shows in the lock, which stays held and not completed.
  EXPECT_EQ(pass("a"),
            "today's brief written, without fully reading what is owed, mail, "
            "narrative updated");
  EXPECT_EQ(requests("/v1/brief-lock/" + today() + "/complete"), 0u);

  another_computer();
  const std::string second = pass("b");
  const auto registered = devices_.devices();
  ASSERT_EQ(registered.size(), 2u);
  // "is writing", not "already wrote": the first computer still holds the lock and never completed
  // it.
  EXPECT_EQ(second, registered[0]["name"].get<std::string>() +
                        " is writing today's brief, narrative updated");
  const auto retry = setting("b", "brief.retry_after");
  ASSERT_TRUE(retry);
  // The second computer is told to come back later, not that the day is settled, so it can take
  // over if the first never finishes.
  EXPECT_GT(*parse_rfc3339(*retry), now());
  EXPECT_TRUE(stored_brief("b").is_null());
}

// The lock changes hands while the brief is written: the push is refused as stale, the lock is
// asked for again and another computer holds it now. The brief stays on this computer, is not
// sent, the lock is not completed, and the outcome says which computer writes the day's brief.
TEST_F(BriefPassProgram, ALockTakenOverMidRunLeavesTheBriefUnsentAndSaysWho) {
  sign_in();
  // Builds the service's lock reply. The expiry lies centuries ahead, so a held lock cannot run
  // out during the test and change the outcome.
  auto lock = [this](bool acquired, const std::string& device, const std::string& name) {
    return json{{"lock",
                 {{"for_date", today()},
                  {"state", "held"},
                  {"device_id", device},
                  {"device_name", name},
                  {"acquired_at", "2026-03-03T08:00:00Z"},
                  {"expires_at", "2999-01-01T00:00:00Z"},
                  {"completed_at", nullptr}}},
                {"acquired", acquired}};
  };
  // The replies are used in order: the first request gets the lock, and the second, made after the
  // refused push, finds it with the other computer.
  service_.script(Face::Api, "POST", "/v1/brief-lock/" + today(),
                  {support::json_reply(200, lock(true, "this", "This PC").dump()),
                   support::json_reply(409, lock(false, "other", "Studio Mac").dump())});
  devices_.answer_pushes({409});
  EXPECT_EQ(
      pass("a"),
      "Studio Mac is writing today's brief now, so this one was not sent, narrative updated.");
  EXPECT_EQ(requests("/v1/brief-lock/" + today()), 2u);
  EXPECT_EQ(requests("/v1/brief-lock/" + today() + "/complete"), 0u);
  // After the lock was lost the brief is not pushed again: the one batch is the refused one. It
  // stays in the store, as the next check shows.
  EXPECT_EQ(devices_.push_batches().size(), 1u);
  EXPECT_FALSE(stored_brief("a").is_null());
}

TEST_F(BriefPassProgram, ALockExpiryThatDoesNotReadWaitsTwentyMinutes) {
  sign_in();
  // Two fields are unusable on purpose: the empty name makes the sentence say "another computer",
  // and "soon" is no time, so the wait falls back to twenty minutes.
  const json held{{"lock",
                   {{"for_date", today()},
                    {"state", "held"},
                    {"device_id", "other"},
                    {"device_name", ""},
                    {"acquired_at", "2026-03-03T08:00:00Z"},
                    {"expires_at", "soon"},
                    {"completed_at", nullptr}}},
                  {"acquired", false}};
  service_.script(Face::Api, "POST", "/v1/brief-lock/" + today(),
                  {support::json_reply(409, held.dump())});
  const TimePoint before = now();
  EXPECT_EQ(pass("a"), "another computer is writing today's brief, narrative updated");
  const auto retry = setting("a", "brief.retry_after");
  ASSERT_TRUE(retry);
  const auto at = parse_rfc3339(*retry);
  ASSERT_TRUE(at) << *retry;
  // The run's own clock lies between the two readings here. If it ran from 08:00:00 to 08:00:03,
  // the retry must fall between 08:19:59 and 08:20:03; the extra second allows for a stored time
  // coarser than the clock.
  EXPECT_GE(*at, before + std::chrono::minutes(20) - std::chrono::seconds(1));
  EXPECT_LE(*at, now() + std::chrono::minutes(20));
  EXPECT_TRUE(retry->ends_with("Z"));
}

TEST_F(BriefPassProgram, CalendarPagingStopsAtFourPagesAndTasksRefusedStillWriteTheBrief) {
  sign_in();
  std::vector<support::StandinReply> pages;
  // Six pages are on offer, one event each and each with a further cursor, so it is the pass's own
  // limit that ends the reading and not the end of the data.
  for (int i = 0; i < 6; ++i) {
    const json event{{"id", "ev" + std::to_string(i)},
                     {"title", "Standup"},
                     {"start_at", today() + "T09:30:00Z"},
                     {"end_at", today() + "T10:00:00Z"},
                     {"is_all_day", false},
                     {"participants", json::array({"ana@p1.example"})}};
    pages.push_back(support::json_reply(200, json{{"events", json::array({event})},
                                                  {"next_cursor", "page" + std::to_string(i + 1)},
                                                  {"window", {{"from", today()}, {"to", nullptr}}}}
                                                 .dump()));
  }
  service_.script(Face::Api, "GET", "/v1/calendar", std::move(pages));
  // A refused token is reported as being signed out, although tokens are stored. Tasks become
  // "unavailable", in contrast to "not_checked" for a source that was never asked.
  service_.script(Face::Api, "GET", "/v1/tasks",
                  {support::json_reply(401, R"({"error":"the token is not valid"})")});
  EXPECT_EQ(pass("a"),
            "today's brief written, without fully reading what is owed, mail, "
            "calendar, tasks, narrative updated");
  EXPECT_EQ(requests("/v1/calendar"), 4u);
  const json brief = stored_brief("a");
  // Four pages of one event give four items. The fourth page still had a cursor, so the reading is
  // partial and not complete.
  EXPECT_EQ(
      brief["coverage"]["calendar"],
      json::parse(R"({"reading":"partial","items":4,"reason":"not every event today was read"})"));
  EXPECT_EQ(brief["coverage"]["tasks"],
            json::parse(R"({"reading":"unavailable","items":0,"reason":"signed out of Kelm"})"));
  const auto prompt = prompts(kBriefSystem);
  ASSERT_EQ(prompt.size(), 1u);
  EXPECT_NE(prompt[0].find("- 09:30 Standup with ana@p1.example\n"), std::string::npos)
      << prompt[0];
  // The model is told about gaps in the prompt itself: a partly read source keeps its items and
  // gets this note, while the unreadable tasks have a line in place of a list.
  EXPECT_NE(prompt[0].find("(only partly read: not every event today was read; there may be more)"),
            std::string::npos);
  EXPECT_NE(prompt[0].find("OPEN TASKS DUE SOON:\n(could not be read this morning)\n"),
            std::string::npos);
}

TEST_F(BriefPassProgram, TheNarrativeReadsTenPagesOfCorrectionsAndSavesTheCursorAfterStoring) {
  sign_in();
  standins::serve_corrections(service_, {{}, true});
  EXPECT_EQ(pass("a"),
            "today's brief written, without fully reading what is owed, mail, "
            "narrative updated");
  EXPECT_EQ(requests("/v1/narrative/corrections"), 10u);
  // The cursor of the last page read, so a later narrative goes on from there instead of reading
  // the ten pages again.
  EXPECT_EQ(setting("a", "narrative.corrections_since"), "cursor-10");
  const auto asked = prompts(kNarrativeSystem);
  ASSERT_EQ(asked.size(), 1u);
  // The first and the tenth page's corrections stand in the same prompt: the pages are gathered
  // first and the model is asked once.
  EXPECT_NE(asked[0].find("- Topic 1: Insight 1\n"), std::string::npos) << asked[0];
  EXPECT_NE(asked[0].find("- Topic 10: Insight 10\n"), std::string::npos);
  const auto stored = column("a", "SELECT data FROM generated_docs WHERE kind = 'narrative'");
  ASSERT_EQ(stored.size(), 1u);
  EXPECT_EQ(json::parse(stored[0])["version"], 1);

  // Written today under the current policy, the narrative is not due again today. (The day's lock
  // is done now, so the later runs are local-only.)
  auto local = environment("a");
  local["KELM_LOCAL_ONLY"] = "1";
  // Like pass(), but with the local-only environment, which pass() cannot take.
  const auto rerun = [&] {
    std::string err;
    const auto answer = support::call_kelm(local, "pass_now", {{"key", "brief"}}, err);
    return answer["value"].is_string() ? answer["value"].get<std::string>() : answer.dump();
  };
  exec("a", "DELETE FROM generated_docs WHERE kind = 'brief'");
  // No "narrative updated" at the end. Calendar and tasks join the unread sources because this run
  // is local-only.
  EXPECT_EQ(rerun(),
            "today's brief written, without fully reading what is owed, mail, calendar, tasks");
  EXPECT_EQ(prompts(kNarrativeSystem).size(), 1u);
  // An older policy makes it due again, and an answer that does not read stores nothing: the
  // cursor stays where the stored narrative left it.
  exec("a",
       "UPDATE sync_state SET value = '1' WHERE key = 'narrative.policy';"
       "DELETE FROM generated_docs WHERE kind = 'brief'");
  // A narrative that cannot be read is passed over and the brief is still written. A model that
  // cannot run at all is different: there the whole run fails, as a later test shows.
  script(kNarrativeSystem, {200, "I cannot help with that."});
  EXPECT_EQ(rerun(),
            "today's brief written, without fully reading what is owed, mail, calendar, tasks");
  // The second prompt proves that the narrative was due and asked for. Without it, the unchanged
  // cursor and policy below could also mean that nothing was tried.
  EXPECT_EQ(prompts(kNarrativeSystem).size(), 2u);
  EXPECT_EQ(setting("a", "narrative.corrections_since"), "cursor-10");
  // Still the old policy, so the narrative remains due and the next run tries again.
  EXPECT_EQ(setting("a", "narrative.policy"), "1");
  // The reruns are local-only and never asked the service, so the count is still that of the first
  // pass.
  EXPECT_EQ(requests("/v1/narrative/corrections"), 10u);
}

// A model that says nothing is waiting, asked while conversations wait to be read: the brief
// never says so, says how many wait, and stops holding once they are read, when it is written
// again and its time is that of the new writing.
TEST_F(BriefPassProgram, ABriefWrittenWhileConversationsWaitNeverSaysNothingIsWaiting) {
  start_keyring();
  open_store("u");
  exec("u", kUnreadMailbox);
  script(kBriefSystem, {200, kQuietAnswer});
  auto env = environment("u");
  env["KELM_LOCAL_ONLY"] = "1";
  std::string err;
  ordered_json written;
  // Mail is not in the list: the mailbox itself was read an hour ago. What is incomplete is owed,
  // since neither conversation has been gone through yet.
  const auto said = written_with(
      "Kelm could not fully read what is owed, your calendar or your tasks {}, so it is not "
      "saying the day is clear.",
      [&] { written = support::call_kelm(env, "pass_now", {{"key", "brief"}}, err); });
  ASSERT_EQ(written["ok"], true) << written.dump() << err;
  EXPECT_EQ(written["value"],
            "today's brief written, without fully reading what is owed, calendar, tasks "
            "(2 unsupported sentences left out), narrative updated");
  const json brief = stored_brief("u");
  EXPECT_EQ(brief["headline"], nullptr);
  EXPECT_TRUE(one_of(brief["content"], said)) << brief["content"];
  // Zero items alone could pass for a clear day; the partial reading and its count, two waiting
  // out of the two chains, are what keep the brief from saying so.
  EXPECT_EQ(brief["coverage"]["owed"],
            json::parse(R"({"reading":"partial","items":0,)"
                        R"("reason":"2 of 2 conversations still to be read"})"));
  const auto prompt = prompts(kBriefSystem);
  ASSERT_EQ(prompt.size(), 1u);
  EXPECT_NE(prompt[0].find("WHAT IS OWED (computed from the founder's mail):\n(nothing open)\n"
                           "(only partly read: 2 of 2 conversations still to be read; there may "
                           "be more)\n"),
            std::string::npos)
      << prompt[0];

  const auto first = support::call_kelm(env, "brief", json::object(), err);
  ASSERT_EQ(first["ok"], true) << first.dump();
  // The key is absent while the stored brief still holds, and names what has happened since once
  // it does not.
  EXPECT_FALSE(first["value"].contains("written_before")) << first.dump();
  const std::string first_at = first["value"]["generated_at"];

  // One read, one still waiting: the brief still holds. Both read: it no longer does.
  const std::string read_through =
      "UPDATE chains SET extracted_through_at = (SELECT MAX(received_at) FROM messages m "
      "WHERE m.chain_id = chains.id)";
  exec("u", read_through + " WHERE id = 'imap:me|c1'");
  const auto one_read = support::call_kelm(env, "brief", json::object(), err);
  EXPECT_FALSE(one_read["value"].contains("written_before")) << one_read.dump();
  exec("u", read_through);
  const auto all_read = support::call_kelm(env, "brief", json::object(), err);
  ASSERT_EQ(all_read["ok"], true) << all_read.dump();
  EXPECT_EQ(all_read["value"].value("written_before", ""), "Kelm had read your conversations");

  const auto again = support::call_kelm(env, "pass_now", {{"key", "brief"}}, err);
  ASSERT_EQ(again["ok"], true) << again.dump() << err;
  // The same mailbox now reads complete with zero items, so the same quiet answer is no longer
  // contradicted by the coverage.
  EXPECT_EQ(stored_brief("u")["coverage"]["owed"],
            json::parse(R"({"reading":"complete","items":0})"));
  const auto rewritten = support::call_kelm(env, "brief", json::object(), err);
  ASSERT_EQ(rewritten["ok"], true) << rewritten.dump();
  EXPECT_FALSE(rewritten["value"].contains("written_before")) << rewritten.dump();
  const std::string second_at = rewritten["value"]["generated_at"];
  // The times are compared as text, which works because both have the same layout with the largest
  // unit first.
  EXPECT_GT(second_at, first_at);
  EXPECT_EQ(column("u", "SELECT updated_at FROM generated_docs WHERE kind = 'brief'"),
            std::vector<std::string>{second_at});
}

// The brief of a first start, before any mailbox, stops being today's once one is connected, and
// the mail read after it makes a brief written before that read stop holding too.
TEST_F(BriefPassProgram, ABriefOfAStartWithoutAMailboxStopsHoldingOnceOneIsConnected) {
  start_keyring();
  open_store("f");
  auto env = environment("f");
  env["KELM_LOCAL_ONLY"] = "1";
  std::string err;
  ASSERT_EQ(support::call_kelm(env, "pass_now", {{"key", "brief"}}, err)["ok"], true) << err;
  const auto alone = support::call_kelm(env, "brief", json::object(), err);
  EXPECT_FALSE(alone["value"].contains("written_before")) << alone.dump();

  // The account has no last_sync_at: connected but never read. That state is needed to tell the
  // two later reasons apart.
  exec("f", R"sql(INSERT INTO mail_accounts (id, provider, address, auth_ref, created_at)
                  VALUES ('imap:me', 'imap', 'me@acme.io', 'ref', '2026-01-01T00:00:00.000Z'))sql");
  const auto connected = support::call_kelm(env, "brief", json::object(), err);
  EXPECT_EQ(connected["value"].value("written_before", ""), "a mailbox was connected");

  // Written again before the mailbox was read, then read.
  ASSERT_EQ(support::call_kelm(env, "pass_now", {{"key", "brief"}}, err)["ok"], true) << err;
  // The second brief knows of the mailbox but not its mail, so it holds again until the first
  // read, which the next update supplies by setting last_sync_at after the brief's time.
  EXPECT_EQ(stored_brief("f")["coverage"]["mail"]["reason"], "the mailbox has not been read yet");
  EXPECT_FALSE(support::call_kelm(env, "brief", json::object(), err)["value"].contains(
      "written_before"));
  exec("f", "UPDATE mail_accounts SET last_sync_at = strftime('%Y-%m-%dT%H:%M:%fZ', 'now')");
  const auto read = support::call_kelm(env, "brief", json::object(), err);
  EXPECT_EQ(read["value"].value("written_before", ""), "your mail was read");
}

// The page says when a model last answered: a call that failed is not an answer.
TEST_F(BriefPassProgram, WhatKelmIsDoingNamesOnlyAModelThatAnswered) {
  start_keyring();
  auto env = environment("m");
  env["KELM_LOCAL_ONLY"] = "1";
  auto without_server = env;
  // An address on this machine where no model server is expected, so the call fails before any
  // model answers.
  without_server["OLLAMA_HOST"] = "http://127.0.0.1:9";
  std::string err;
  // Null, or an array whose first element is the model's name. It is parsed again into the plain
  // type so that it can be compared with later results.
  const auto last_model = [&](const support::Environment& e) {
    const auto doing = support::call_kelm(e, "kelm_doing", json::object(), err);
    EXPECT_EQ(doing["ok"], true) << doing.dump();
    return json::parse(doing["value"]["lastModel"].dump());
  };
  const auto failed = support::call_kelm(without_server, "pass_now", {{"key", "brief"}}, err);
  ASSERT_EQ(failed["ok"], true) << failed.dump() << err;
  ASSERT_TRUE(failed["value"].get<std::string>().starts_with("could not write the brief: "));
  // The failed call was recorded, with ok = 0. The null below therefore comes from leaving out
  // failures and not from an empty log.
  ASSERT_FALSE(column("m", "SELECT id FROM debug_calls WHERE kind = 'ai' AND ok = 0").empty());
  EXPECT_EQ(last_model(env), nullptr);

  // The first 21 characters are exactly "today's brief written"; the unread sources that follow do
  // not matter here.
  EXPECT_EQ(pass("m").substr(0, 21), "today's brief written");
  const json answered = last_model(env);
  ASSERT_TRUE(answered.is_array()) << answered.dump();
  EXPECT_EQ(answered[0], "qwen3:8b");
  (void)support::call_kelm(without_server, "pass_now", {{"key", "brief"}}, err);
  // The whole array is compared, so a later failure may change neither the name nor anything else
  // reported about the last answer.
  EXPECT_EQ(last_model(env), answered);
}

TEST_F(BriefPassProgram, AModelThatCannotRunOrAnswersNoBriefFailsTheRun) {
  start_keyring();
  // The narrative is asked first, so the missing model is met there and ends the run: no brief
  // prompt follows and nothing is stored.
  script(kNarrativeSystem, {404, "model 'qwen3:8b' not found"});
  auto answer = call("a", "pass_now", {{"key", "brief"}});
  ASSERT_EQ(answer["ok"], true) << answer.dump();
  const std::string said = answer["value"].get<std::string>();
  EXPECT_TRUE(said.starts_with("could not write the brief: ")) << said;
  EXPECT_TRUE(stored_brief("a").is_null());
  EXPECT_TRUE(prompts(kBriefSystem).empty());

  script(kNarrativeSystem, {200, kNarrativeAnswer});
  // Plain words without the expected object. Unlike an unreadable narrative, this fails the run,
  // because there is no brief to store.
  script(kBriefSystem, {200, "Here is your brief: nothing to say."});
  EXPECT_EQ(pass("a"), "could not write the brief: the model's answer had no brief in it");
  EXPECT_TRUE(stored_brief("a").is_null());
  // The narrative was stored before the brief was asked for, and the brief's failure does not undo
  // it.
  EXPECT_EQ(setting("a", "narrative.policy"), "2");
}

// With no brief model chosen, the local brief is written with a model the server has: the one Set
// up downloads. With none on the server the pass names the model it asked for, and the status Set
// up reads has no model, so its step stays open with the button that downloads one.
TEST_F(BriefPassProgram, WithNoModelChosenTheBriefUsesTheModelSetUpDownloaded) {
  struct Case {
    std::string_view name;
    std::vector<std::string> installed;
    std::string_view sent;  // the model the brief's call names; empty: none is made
    std::string_view said;
    bool reader_model;  // whether the status names a model to read with
  };
  // With only gemma3:4b on the server, that one is used; with both, qwen3:8b is preferred; with
  // none, the error names qwen3:8b and the command that fetches it.
  const Case cases[] = {
      {"only the reading model", {"gemma3:4b"}, "gemma3:4b", "today's brief written", true},
      {"the router's default too", {"gemma3:4b", "qwen3:8b"}, "qwen3:8b", "today's brief written",
       true},
      {"no model at all", {}, "qwen3:8b",
       "could not write the brief: Ollama does not have `qwen3:8b`. Run `ollama pull qwen3:8b`.",
       false},
  };
  start_keyring();
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string home = "m" + std::to_string(n++);
    // Declared before the server, whose callback uses them, so they are still there until the
    // server has been destroyed at the end of the round.
    std::mutex mutex;
    std::vector<std::string> asked;
    const std::vector<std::string> installed = c.installed;
    // As the real server answers a model it does not have.
    standins::LocalModelStandin server(standins::LocalModelScript{
        installed, standins::PullOutcome::kSuccess, std::chrono::milliseconds(5),
        [&](const json& request) -> standins::ChatAnswer {
          const std::string model = request.value("model", "");
          {
            std::lock_guard guard(mutex);
            if (request["messages"][0]["content"].get<std::string>().starts_with(kBriefSystem)) {
              // Noted before the check for an installed model, so an attempt with a model the
              // server lacks would show up in the list too.
              asked.push_back(model);
            }
          }
          if (std::find(installed.begin(), installed.end(), model) == installed.end()) {
            return {404, "model '" + model + "' not found"};
          }
          // An installed model gets the fixture's scripted replies, so the narrative and the deck
          // brief come out as in the other tests.
          return answer(request);
        }});
    open_store(home);
    exec(home, kMailbox);
    auto env = environment(home);
    env["KELM_LOCAL_ONLY"] = "1";
    // Replaces the address of the fixture's own model server, which has qwen3:8b and would hide
    // the difference between the cases.
    env["OLLAMA_HOST"] = server.base_url();
    std::string err;
    const auto ran = support::call_kelm(env, "pass_now", {{"key", "brief"}}, err);
    ASSERT_EQ(ran["ok"], true) << ran.dump() << err;
    EXPECT_TRUE(ran["value"].get<std::string>().starts_with(c.said)) << ran["value"];
    EXPECT_EQ(stored_brief(home).is_null(), !c.reader_model);
    {
      std::lock_guard guard(mutex);
      if (c.reader_model) {
        // Exactly one brief call, with the right name: the model is chosen beforehand, not found
        // by trying one and falling back.
        EXPECT_EQ(asked, (std::vector<std::string>{std::string(c.sent)}));
      }
    }
    const auto status = support::call_kelm(env, "ollama_status", json::object(), err);
    // The status and the pass must agree: a model is named exactly in the cases where a brief was
    // stored.
    EXPECT_EQ(status["value"]["model"].is_string(), c.reader_model) << status.dump();
  }
}

}  // namespace
}  // namespace kelm::brief
