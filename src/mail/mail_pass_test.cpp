/*
 * Runs the mail pass and its helpers end to end against a real store in a temporary directory,
 * with the mailboxes, the keyring and the cloud pass replaced by scripted ones. A test adds
 * mailbox rows and secrets, puts a Script per mailbox id into a Recorder, then runs
 * sync_local_mailboxes or run_mail_job on the fixture's runtime and blocks on the future. The
 * hooks carry the Recorder and the Cloud into the code under test, so what was opened, sent and
 * counted can be read back afterwards. The rest is checked in the database: the settings of the
 * attempt and the rows of the facts table. The clock is frozen before the store opens, which is
 * why exact timestamps can be compared.
 */
#include "mail/mail_pass.h"

#include <gtest/gtest.h>

#include <future>
#include <map>
#include <mutex>
#include <stdexcept>

#include "cloud/tokens.h"
#include "core/time.h"
#include "index/progress.h"
#include "platform/keychain.h"
#include "platform/keychain_memory.h"
#include "runtime/runtime.h"
#include "store/settings.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"

namespace kelm::mail {
namespace {

namespace asio = boost::asio;

// SetUp freezes the clock at this instant. It is compared as text with the stored attempt time, so
// it has to be spelled as the clock writes it, with milliseconds and a Z.
constexpr std::string_view kAt = "2026-03-02T09:15:00.000Z";
// Spelled out again because the constant in mail_pass.cpp sits in an unnamed namespace. The two
// texts must stay equal.
constexpr std::string_view kNoSecret = "no credential saved for this account";

// What one scripted mailbox answers the driver.
struct Script {
  // The tests fill a Script by position, as in Script{2, {}, std::nullopt, true}, so a field put
  // in the middle or moved would shift their values.
  int messages = 0;
  std::vector<std::string> recovered;
  // When set, fetch_new gives this error and nothing else: the messages, the recovered notes and
  // the cut flag are not looked at.
  std::optional<std::string> fetch_error;
  bool listing_cut = false;  // the listing stopped at its cap with mail left
  ErrorKind fetch_error_kind = ErrorKind::kOther;
};

class ScriptedSource final : public ingest::MailSource {
 public:
  ScriptedSource(std::string account, Script script)
      : account_(std::move(account)), script_(std::move(script)) {}

  // The cursor is ignored, so a second pass over the same script lists the same messages again.
  // MailReadAgainIsNotNewAtTheNextCheck depends on that.
  asio::awaitable<Result<ingest::NewMail>> fetch_new(std::optional<std::string>) override {
    if (script_.fetch_error) co_return fail(script_.fetch_error_kind, *script_.fetch_error);
    ingest::NewMail mail;
    for (int i = 1; i <= script_.messages; ++i) {
      ingest::MailRecord record;
      // Built from the account and the counter alone, so message i has the same id in every pass
      // and the store can tell a repeat from new mail.
      record.id = ingest::imap_message_id(account_, "INBOX", 7, static_cast<std::uint32_t>(i));
      record.account = account_;
      record.thread_id = record.id;
      record.subject = "Invoice " + std::to_string(i);
      record.from_email = "billing@vendor.example";
      // The counter fills the last digit of the seconds, so a script can hold at most 9 messages:
      // message 3 gives 10:00:03, while a tenth would give 10:00:010.
      record.received_at = "2026-03-01T10:00:0" + std::to_string(i) + ".000Z";
      // The body goes in first because it copies record.id, and the next line moves the record
      // away.
      mail.bodies.push_back({record.id, ingest::FetchedBody{{}, {}, "Please pay.", std::nullopt}});
      mail.messages.push_back(std::move(record));
    }
    mail.cursor_json = "{}";
    mail.recovered = script_.recovered;
    mail.listing_cut = script_.listing_cut;
    co_return mail;
  }

  // Has nothing to add, since fetch_new already puts a body beside each message it lists.
  asio::awaitable<Result<std::optional<ingest::FetchedBody>>> fetch_bodies(std::string) override {
    co_return std::optional<ingest::FetchedBody>();
  }

 private:
  std::string account_;
  Script script_;
};

// What the openers were handed, in call order.
struct Opened {
  // The mailbox id, such as box-2, not its address.
  std::string account;
  std::string secret;
  std::string host;
};

struct Recorder {
  // The openers and the channel run on the runtime's threads and take this lock. The tests read
  // the lists without it, which holds because they first wait for the run's future.
  std::mutex mutex;
  std::vector<nlohmann::ordered_json> events;
  std::vector<Opened> opened;
  std::vector<std::string> seeded;
  std::map<std::string, Script> scripts;  // by mailbox id
};

// Sets open_imap alone. sync_local_mailboxes fills an empty open_graph with the default opener, so
// Graph mailboxes in these tests go through the real reading of the token JSON, and the empty
// ensure_local_account skips the chief-of-staff step. The hooks refer to the recorder, which must
// outlive the run.
LocalPhaseHooks scripted_hooks(Recorder& recorder) {
  LocalPhaseHooks hooks;
  hooks.open_imap = [&recorder](
                        const index::MailAccountRow& row, std::string secret,
                        ingest::ImapServer server) -> Result<std::unique_ptr<ingest::MailSource>> {
    std::lock_guard lock(recorder.mutex);
    recorder.opened.push_back({row.id, secret, server.host});
    // The lookup creates an empty Script for a mailbox the test did not script, so such a mailbox
    // reads successfully and finds no mail.
    return std::make_unique<ScriptedSource>(row.id, recorder.scripts[row.id]);
  };
  return hooks;
}

ingest::ProgressChannel recording_channel(Recorder& recorder) {
  return [&recorder](const nlohmann::ordered_json& event) {
    std::lock_guard lock(recorder.mutex);
    recorder.events.push_back(event);
  };
}

// What the keyring holds of the founder's session: a token set, nothing, or a keyring that never
// answers.
enum class SessionRead : std::uint8_t { kStored, kNone, kNoAnswer };

// The scripted neighbours of the mail job.
struct Cloud {
  SessionRead session = SessionRead::kStored;
  Result<std::uint64_t> answer = 0;  // stored count, or the cloud pass's error
  int passes = 0;
  int exports = 0;
  // The trace id of the span handed to the cloud pass, to be compared with the fact that closes
  // the span.
  std::string parent_trace;
};

// A free coroutine taking its arguments by value, so that they live in its own frame. Were the
// lambda in job_hooks the coroutine, its captures would stay in the lambda object and have to
// outlive each suspension.
asio::awaitable<Result<ingest::IngestReport>> scripted_cloud_pass(Cloud* cloud, std::string trace) {
  cloud->passes += 1;
  cloud->parent_trace = std::move(trace);
  if (!cloud->answer) co_return fail(cloud->answer.error());
  ingest::IngestReport report;
  report.account = "org-1";
  // Leaves updated at 0, so the stored count and the count of new messages are the same: an answer
  // of 3 is logged as 3 and adds 3 to the headline.
  report.inserted = *cloud->answer;
  co_return report;
}

asio::awaitable<void> count_export(Cloud* cloud) {
  cloud->exports += 1;
  co_return;
}

// The cloud pass and the export are set in every case, so whether they run is decided by
// local-only mode and the stored session, not by an empty hook.
MailJobHooks job_hooks(Recorder& recorder, Cloud& cloud) {
  MailJobHooks hooks;
  hooks.local = scripted_hooks(recorder);
  hooks.sync_cloud_mail = [&cloud](store::Store&, store::Span parent) {
    return scripted_cloud_pass(&cloud, parent.trace_id);
  };
  hooks.export_traces = [&cloud](store::Store&) { return count_export(&cloud); };
  return hooks;
}

class MailPassTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto at = parse_rfc3339(kAt);
    ASSERT_TRUE(at) << at.error();
    // Overrides the clock beyond this one object, so TearDown has to clear it or later tests would
    // run at this instant too.
    set_test_now(*at);
    store_ = open_in(dir_);
  }
  void TearDown() override { clear_test_now(); }

  static std::unique_ptr<store::Store> open_in(const support::TempDir& dir) {
    auto opened = store::open_store(dir / "index.sqlite3");
    // EXPECT and a null pointer rather than ASSERT, because googletest's fatal assertions can be
    // used only in functions returning void. Callers that use the store check for null first.
    EXPECT_TRUE(opened) << opened.error();
    return opened ? std::move(*opened) : nullptr;
  }

  // A store in `dir` with Ann's and Bo's IMAP mailboxes, box-1 and box-2.
  static std::unique_ptr<store::Store> open_with_two_mailboxes(const support::TempDir& dir) {
    auto store = open_in(dir);
    if (!store) return nullptr;
    add_mailbox(*store, 1, "imap", "ann@acme.example");
    add_mailbox(*store, 2, "imap", "bo@acme.example");
    return store;
  }

  // A failed ASSERT here leaves this helper and marks the test as failed, but the calling test
  // goes on with its next line.
  static void exec(store::Store& store, std::string_view sql) {
    auto lock = store::lock_store(store);
    ASSERT_TRUE(lock) << lock.error();
    auto done = (*lock)->exec(sql);
    ASSERT_TRUE(done) << done.error() << "\n" << sql;
  }

  // Every row of the query, its columns joined with "|" ("NULL" for NULL).
  static std::vector<std::string> rows(store::Store& store, std::string_view sql) {
    // Errors come back as a single row starting with "error: ", so a broken query shows up as a
    // readable mismatch in the caller's comparison. The store stays locked until the rows are
    // copied out.
    std::vector<std::string> out;
    auto lock = store::lock_store(store);
    if (!lock) return {"error: " + lock.error()};
    auto statement = (*lock)->prepare(sql);
    if (!statement) return {"error: " + statement.error()};
    while (true) {
      auto row = statement->step();
      if (!row) return {"error: " + row.error()};
      if (!*row) break;
      std::string line;
      for (int i = 0; i < statement->column_count(); ++i) {
        if (i > 0) line += "|";
        line += statement->is_null(i) ? "NULL" : statement->text(i);
      }
      out.push_back(line);
    }
    return out;
  }

  static std::string setting(store::Store& store, std::string_view key) {
    auto value = store::load_setting(store, key);
    if (!value) return "error: " + value.error();
    // "absent" sets a key that was never written apart from one written as empty text. The tests
    // need both: after a run without failures the trouble setting is "", while the recovery
    // setting is not written at all.
    return value->value_or("absent");
  }

  // A mailbox row created at 2026-01-0N, so list order is N's order.
  static void add_mailbox(store::Store& store, int n, std::string_view provider,
                          std::string_view address,
                          std::optional<std::string_view> imap_server = std::nullopt) {
    // Use 1 to 9 for n, since it also becomes the last digit of the creation day. The auth_ref is
    // "mail." plus this id, the same name save_secret writes under: box-2 looks for its secret at
    // mail.box-2.
    const std::string id = "box-" + std::to_string(n);
    exec(store,
         "INSERT INTO mail_accounts (id, provider, address, auth_ref, created_at, "
         "imap_server) VALUES ('" +
             id + "', '" + std::string(provider) + "', '" + std::string(address) + "', 'mail." +
             id + "', '2026-01-0" + std::to_string(n) + "T00:00:00.000Z', " +
             (imap_server ? "'" + std::string(*imap_server) + "'" : "NULL") + ")");
  }

  // Writes through the platform layer, so the secret lands in whichever keyring backend is
  // installed at the time of the call.
  void save_secret(int n, std::string_view secret) {
    auto saved = platform::keychain_set(platform::keychain_mail_service(),
                                        "mail.box-" + std::to_string(n), secret);
    ASSERT_TRUE(saved) << saved.error();
  }

  // Blocks until the whole local phase is over, so the recorder can be read as soon as this
  // returns. The clock is left to its default, which follows the frozen time.
  Result<LocalPhase> sync(store::Store& store, Recorder& recorder) {
    return runtime_
        .spawn_future(sync_local_mailboxes(runtime_, store, recording_channel(recorder),
                                           scripted_hooks(recorder)))
        .get();
  }

  static std::vector<std::string> sentences(const std::vector<Error>& troubles) {
    return std::vector<std::string>(troubles.begin(), troubles.end());
  }

  // Keeps the trouble events only, each as "step: message", so a test need not know which other
  // progress events the driver sends.
  static std::vector<std::string> troubles_sent(const Recorder& recorder) {
    std::vector<std::string> sent;
    for (const auto& event : recorder.events) {
      if (event.value("kind", "") != "trouble") continue;
      sent.push_back(event.value("step", "") + ": " + event.value("message", ""));
    }
    return sent;
  }

  // Members are destroyed in reverse order, and this order relies on it: the keyring scope ends
  // before the keyring it points to, the runtime goes before the store its work uses, and the
  // store closes before its directory is removed.
  support::TempDir dir_;
  std::unique_ptr<store::Store> store_;
  runtime::Runtime runtime_;
  // Clears the variable for the test, so that a machine running with local-only mode on does not
  // skip the cloud phase here. Tests that want the mode set it again in an inner scope.
  support::ScopedEnv local_only_{"KELM_LOCAL_ONLY", std::nullopt};
  platform::MemoryKeychain keychain_;
  platform::KeychainBackendScope scope_{keychain_};
};

TEST_F(MailPassTest, ReadMailSecretAnswersTheSecretOrTheMissingCredentialSentence) {
  save_secret(1, "app pw 1");
  // Only box-3 is refused. Box-2 simply has no entry, and both are expected to give the same
  // sentence, because a refused read counts as no credential.
  keychain_.fail(platform::MemoryKeychain::Operation::kRead, "the collection is locked",
                 [](std::string_view account) { return account == "mail.box-3"; });
  struct Case {
    std::string auth_ref;
    std::string want;
  };
  const Case cases[] = {
      {"mail.box-1", "secret: app pw 1"},
      {"mail.box-2", "error: " + std::string(kNoSecret)},
      {"mail.box-3", "error: " + std::string(kNoSecret)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.auth_ref);
    auto secret = runtime_.spawn_future(read_mail_secret(runtime_, c.auth_ref)).get();
    EXPECT_EQ(secret ? "secret: " + *secret : "error: " + secret.error(), c.want);
  }
}

// A keyring whose reads throw, or wait until the test opens the gate.
class StuckKeychain final : public platform::KeychainBackend {
 public:
  explicit StuckKeychain(bool throws) : throws_(throws), gate_(opened_.get_future().share()) {}
  Result<Entry> open(std::string_view service, std::string_view account) override {
    return Entry{std::string(service), std::string(account)};
  }
  Result<std::optional<std::string>> read(const Entry&) override {
    if (throws_) throw std::runtime_error("the keyring daemon went away");
    // Holds the read on its pool thread until open_gate, so the deadline is sure to pass first,
    // however slow the machine.
    gate_.wait();
    return std::optional<std::string>("late secret");
  }
  Result<void> write(const Entry&, std::string_view) override { return ok(); }
  Result<bool> remove(const Entry&) override { return false; }
  void open_gate() { opened_.set_value(); }

 private:
  bool throws_;
  // Must stay declared before gate_: members are initialised in declaration order, and gate_ takes
  // its future from this promise.
  std::promise<void> opened_;
  // Shared, so that more than one read can wait on it. The follow-up read in the test passes the
  // same gate as the abandoned one.
  std::shared_future<void> gate_;
};

TEST_F(MailPassTest, ReadMailSecretGivesTheKeyringSentenceWhenTheReadNeverAnswersOrFails) {
  {
    // The throwing backend covers the catch in read_mail_secret, which turns an exception into the
    // same sentence and kind as a missed deadline.
    StuckKeychain throwing(true);
    platform::KeychainBackendScope scope(throwing);
    auto secret = runtime_.spawn_future(read_mail_secret(runtime_, "mail.box-1")).get();
    ASSERT_FALSE(secret);
    EXPECT_EQ(secret.error(), platform::kKeyringDidNotRelease);
    EXPECT_EQ(secret.error().kind(), ErrorKind::kKeyring);
  }
  {
    StuckKeychain stuck(false);
    platform::KeychainBackendScope scope(stuck);
    // The read cannot finish before the gate opens, which happens only after the answer.
    auto secret =
        runtime_
            .spawn_future(read_mail_secret(runtime_, "mail.box-1", std::chrono::milliseconds(1)))
            .get();
    // Comes before the first ASSERT, which may return from the test: the abandoned read must not
    // be left waiting inside a backend that is about to be destroyed.
    stuck.open_gate();
    ASSERT_FALSE(secret);
    EXPECT_EQ(secret.error(), platform::kKeyringDidNotRelease);
    EXPECT_EQ(secret.error().kind(), ErrorKind::kKeyring);
    // Waits for the abandoned read to leave the keyring before the backend goes.
    auto after = platform::keychain_get(platform::keychain_mail_service(), "mail.box-1");
    ASSERT_TRUE(after) << after.error();
    EXPECT_EQ(after->value_or("none"), "late secret");
  }
}

TEST_F(MailPassTest, NoMailboxStillRecordsTheAttempt) {
  support::ScopedEnv local_only("KELM_LOCAL_ONLY", "1");
  Recorder recorder;
  Cloud cloud;
  // The store moves into the index here, so store_ is null from now on and the checks below reach
  // the store through index.get().
  store::Index index(std::move(store_));
  auto outcome =
      runtime_.spawn_future(run_mail_job(runtime_, index, job_hooks(recorder, cloud))).get();
  EXPECT_EQ(outcome.says, "0 new from your mailboxes");
  EXPECT_TRUE(outcome.ok);
  EXPECT_FALSE(outcome.more);
  EXPECT_EQ(cloud.passes + cloud.exports, 0);

  auto& store = index.get()->get();
  EXPECT_EQ(setting(store, store::kMailboxesLastAttemptAt), kAt);
  EXPECT_EQ(setting(store, store::kMailboxesLastTrouble), "");
  // Recovery is written only when there are notes, whereas the attempt time and the trouble are
  // written by each run that could list the mailboxes, even with no mailbox to read.
  EXPECT_EQ(setting(store, store::kMailboxesLastRecovery), "absent");
  EXPECT_EQ(rows(store, "SELECT event, name, n FROM facts"),
            std::vector<std::string>{"synced|local|0"});
}

TEST_F(MailPassTest, ProvidersOtherThanExactlyImapOrGraphFailAtTheCredentialsStage) {
  // Box-1 has a secret, so its failure can come only from the provider's spelling. Box-2 has none
  // and still reports its provider, which shows that the provider is looked at before the keyring
  // is asked.
  add_mailbox(*store_, 1, "IMAP", "ann@acme.example");
  add_mailbox(*store_, 2, "Graph", "bo@acme.example");
  add_mailbox(*store_, 3, "graph", "cy@acme.example");
  add_mailbox(*store_, 4, "graph", "di@acme.example");
  save_secret(1, "pw");
  // This text is 20 characters long, and the missing field is noticed at its closing brace, hence
  // "column 20" in the expected sentence.
  save_secret(3, "{\"access_token\":\"t\"}");
  Recorder recorder;

  auto phase = sync(*store_, recorder);
  ASSERT_TRUE(phase) << phase.error();
  const std::vector<std::string> want = {
      "'ann@acme.example' has an unknown provider 'IMAP'",
      "'bo@acme.example' has an unknown provider 'Graph'",
      "could not read this account's saved credential: missing field `refresh_token` at line 1 "
      "column 20",
      std::string(kNoSecret),
  };
  EXPECT_EQ(sentences(phase->troubles), want);
  EXPECT_TRUE(phase->reports.empty());
  std::vector<std::string> sent;
  for (const auto& sentence : want) sent.push_back("credentials: " + sentence);
  EXPECT_EQ(troubles_sent(recorder), sent);
  EXPECT_EQ(rows(*store_, "SELECT event, name, IFNULL(n, 'null') FROM facts ORDER BY rowid"),
            std::vector<std::string>(4, "sync_failed|credentials|null"));
  // Shows that the scripted opener was not reached for "IMAP". Graph mailboxes use the default
  // opener, which does not record here.
  EXPECT_TRUE(recorder.opened.empty());
}

TEST_F(MailPassTest, AFailingMailboxDoesNotStopTheNext) {
  add_mailbox(*store_, 1, "imap", "ann@acme.example");
  // A saved server in place of the default one. The host recorded by the opener shows that it was
  // parsed and passed on.
  add_mailbox(*store_, 2, "imap", "bo@acme.example", R"({"host":"mail.acme.example","port":993})");
  save_secret(2, "pw-2");
  Recorder recorder;
  // Box-1 gets no secret and fails before its source is opened, so the two stored messages must
  // come from box-2, read after that failure.
  recorder.scripts["box-2"] = Script{2, {}, std::nullopt};

  auto phase = sync(*store_, recorder);
  ASSERT_TRUE(phase) << phase.error();
  ASSERT_EQ(phase->reports.size(), 1u);
  EXPECT_EQ(phase->reports[0].inserted, 2u);
  EXPECT_EQ(sentences(phase->troubles), std::vector<std::string>{std::string(kNoSecret)});
  ASSERT_EQ(recorder.opened.size(), 1u);
  EXPECT_EQ(recorder.opened[0].account, "box-2");
  EXPECT_EQ(recorder.opened[0].secret, "pw-2");
  EXPECT_EQ(recorder.opened[0].host, "mail.acme.example");
  EXPECT_EQ(setting(*store_, store::kMailboxesLastTrouble), kNoSecret);
  EXPECT_EQ(rows(*store_, "SELECT event, name FROM facts"),
            std::vector<std::string>{"sync_failed|credentials"});
  EXPECT_EQ(rows(*store_, "SELECT COUNT(*) FROM messages WHERE account = 'box-2'"),
            std::vector<std::string>{"2"});
}

// A first read cut by a cap asks the scheduler for more, so the next pass follows at the short
// interval; mailboxes read to their end, or one that failed, do not.
TEST_F(MailPassTest, AMailboxCutByACapMakesThePassAskForMore) {
  struct Case {
    std::string_view name;
    bool first_cut;
    bool second_cut;
    bool second_fails;
    bool more;
  };
  // In the third case box-1 leaves a report with the cap flag and box-2 leaves a trouble. The flag
  // is gathered over the reports alone, so the outcome is not ok and still asks for more.
  const Case cases[] = {
      {"both read to their end", false, false, false, false},
      {"the second cut", false, true, false, true},
      {"the first cut, the second failing", true, false, true, true},
      {"only a failure", false, false, true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    support::TempDir dir;
    auto store = open_with_two_mailboxes(dir);
    ASSERT_TRUE(store);
    save_secret(1, "pw-1");
    save_secret(2, "pw-2");
    Recorder recorder;
    recorder.scripts["box-1"] = Script{2, {}, std::nullopt, c.first_cut};
    recorder.scripts["box-2"] =
        Script{1, {}, c.second_fails ? std::optional<std::string>("refused") : std::nullopt,
               c.second_cut};
    Cloud cloud;
    // Without a cloud phase the outcome's ok depends on the two mailboxes alone.
    support::ScopedEnv local_only("KELM_LOCAL_ONLY", "1");
    store::Index index(std::move(store));
    auto outcome =
        runtime_.spawn_future(run_mail_job(runtime_, index, job_hooks(recorder, cloud))).get();
    EXPECT_EQ(outcome.more, c.more);
    EXPECT_EQ(outcome.ok, !c.second_fails);
  }
}

TEST_F(MailPassTest, TwoFailuresAreJoinedInListOrderWithTheirStages) {
  add_mailbox(*store_, 1, "imap", "ann@acme.example");
  add_mailbox(*store_, 2, "imap", "bo@acme.example");
  save_secret(2, "pw-2");
  Recorder recorder;
  const std::string overrun = "the mail server did not answer (LIST) within 60s";
  // Box-1 lacks a secret and fails at the credentials stage, while box-2 opens and fails inside
  // the driver's pass. One run thus covers both stages and the order in which they are recorded.
  recorder.scripts["box-2"] = Script{0, {}, overrun};

  auto phase = sync(*store_, recorder);
  ASSERT_TRUE(phase) << phase.error();
  EXPECT_EQ(setting(*store_, store::kMailboxesLastTrouble),
            std::string(kNoSecret) + " · " + overrun);
  EXPECT_EQ(rows(*store_, "SELECT event, name FROM facts ORDER BY rowid"),
            (std::vector<std::string>{"sync_failed|credentials", "sync_failed|pass"}));
  // The pass sent its own trouble under its stage; this layer only the credentials one.
  EXPECT_EQ(
      troubles_sent(recorder),
      (std::vector<std::string>{"credentials: " + std::string(kNoSecret), "list: " + overrun}));
}

// A keyring whose read of one entry fails outright (as a locked keyring's may), and hands over a
// password for every other.
class KeyringHoldingBack final : public platform::KeychainBackend {
 public:
  // An empty name matches no mailbox here, so nothing is held back and each read gives the
  // password.
  explicit KeyringHoldingBack(std::string held) : held_(std::move(held)) {}
  Result<Entry> open(std::string_view service, std::string_view account) override {
    return Entry{std::string(service), std::string(account)};
  }
  Result<std::optional<std::string>> read(const Entry& entry) override {
    // Thrown rather than returned as an error: a returned refusal would become the
    // missing-credential sentence, and the trouble would lose the keyring kind this test is about.
    if (entry.account == held_) throw std::runtime_error("the keyring is locked");
    return std::optional<std::string>("pw");
  }
  Result<void> write(const Entry&, std::string_view) override { return ok(); }
  Result<bool> remove(const Entry&) override { return false; }

 private:
  std::string held_;
};

// Each mailbox's trouble keeps the kind it failed of, stored beside the sentences in their order,
// so that the mailbox's progress says it waits for the keyring only when the keyring held a secret
// back, whatever the sentences say. Their joined failure (the command's, the pass's outcome) has
// the kind they share.
TEST_F(MailPassTest, TheTroublesKeepTheirKindsAndTheKeyringIsToldByItsKind) {
  struct Case {
    std::string_view name;
    bool first_held;  // the keyring holds the first mailbox's secret back
    ErrorKind second;
    std::string_view sentence;
    std::string_view kinds;
    bool waiting;
    ErrorKind joined;
  };
  // The sentences are crossed with the kinds on purpose. A TLS failure worded like the keyring's
  // must not count as waiting, and a keyring failure in unfamiliar words must. Keyring with
  // ConnectTimeout share no kind, so the joined failure is kOther, yet the mailbox still waits for
  // the keyring.
  const Case cases[] = {
      {"the keyring, and the keyring in other words", true, ErrorKind::kKeyring,
       "the vault stayed closed", "Keyring,Keyring", true, ErrorKind::kKeyring},
      {"the keyring in other words alone", false, ErrorKind::kKeyring, "the vault stayed closed",
       "Keyring", true, ErrorKind::kKeyring},
      {"the keyring, and a connect time-out", true, ErrorKind::kConnectTimeout,
       "the door stayed shut", "Keyring,ConnectTimeout", true, ErrorKind::kOther},
      {"a TLS failure in the keyring's words", false, ErrorKind::kTls,
       std::string_view(platform::kKeyringDidNotRelease), "Tls", false, ErrorKind::kTls},
      {"a broken connection in the keyring's words", false, ErrorKind::kBroken,
       std::string_view(platform::kKeyringDidNotRelease), "Broken", false, ErrorKind::kBroken},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    support::TempDir dir;
    auto store = open_with_two_mailboxes(dir);
    ASSERT_TRUE(store);
    Recorder recorder;
    recorder.scripts["box-2"] = Script{0, {}, std::string(c.sentence), false, c.second};
    // A failure to start with, so that the phase can be assigned inside the block and checked
    // after the block has put the fixture's keyring back.
    Result<LocalPhase> phase = fail("not run");
    {
      KeyringHoldingBack keyring(c.first_held ? "mail.box-1" : "");
      platform::KeychainBackendScope scope(keyring);
      phase = sync(*store, recorder);
    }
    ASSERT_TRUE(phase) << phase.error();
    EXPECT_EQ(setting(*store, store::kMailboxesLastTroubleKinds), c.kinds);
    EXPECT_EQ(joined_troubles(phase->troubles).kind(), c.joined);
    // The stored text and the joined error must be built from the same sentences in the same
    // order.
    EXPECT_EQ(joined_troubles(phase->troubles), setting(*store, store::kMailboxesLastTrouble));
    auto progress = index::account_progress(*store, kAt, std::string("box-1"));
    ASSERT_TRUE(progress) << progress.error();
    EXPECT_EQ(progress->waiting_for_unlock, c.waiting);
  }
}

TEST_F(MailPassTest, RecoveredNotesAndTheAttemptShareOneInstant) {
  add_mailbox(*store_, 1, "imap", "ann@acme.example");
  add_mailbox(*store_, 2, "imap", "bo@acme.example");
  save_secret(1, "pw-1");
  save_secret(2, "pw-2");
  Recorder recorder;
  recorder.scripts["box-1"] = Script{1, {"INBOX was renumbered; read again"}, std::nullopt};
  // Finds no messages, to show that a mailbox's notes are kept even when it stored nothing.
  recorder.scripts["box-2"] = Script{0, {"Sent was renumbered; read again"}, std::nullopt};

  auto phase = sync(*store_, recorder);
  ASSERT_TRUE(phase) << phase.error();
  EXPECT_EQ(phase->recovered, (std::vector<std::string>{"INBOX was renumbered; read again",
                                                        "Sent was renumbered; read again"}));
  EXPECT_EQ(setting(*store_, store::kMailboxesLastAttemptAt), kAt);
  EXPECT_EQ(setting(*store_, store::kMailboxesLastTrouble), "");
  EXPECT_EQ(
      setting(*store_, store::kMailboxesLastRecovery),
      std::string(kAt) + " · INBOX was renumbered; read again · Sent was renumbered; read again");
}

TEST_F(MailPassTest, AFailedListingWritesNoSetting) {
  // Makes the listing of mailboxes fail, the one error sync_local_mailboxes passes up. It returns
  // before the attempt is recorded, so none of the mailboxes.* keys may appear.
  exec(*store_, "DROP TABLE mail_accounts");
  Recorder recorder;
  auto phase = sync(*store_, recorder);
  ASSERT_FALSE(phase);
  EXPECT_EQ(phase.error(), "no such table: mail_accounts");
  EXPECT_EQ(rows(*store_, "SELECT COUNT(*) FROM sync_state WHERE key LIKE 'mailboxes.%'"),
            std::vector<std::string>{"0"});
  EXPECT_TRUE(recorder.events.empty());
}

TEST_F(MailPassTest, TheChiefOfStaffIsSeededForTheLocalAccountAndItsFailureOnlyLogged) {
  // Stands for a signed-in account. No mailbox is added, so acct-9 can reach the hook only through
  // this setting.
  ASSERT_TRUE(store::save_setting(*store_, store::kAccountId, "acct-9"));
  Recorder recorder;
  LocalPhaseHooks hooks = scripted_hooks(recorder);
  hooks.ensure_local_account = [&recorder](store::Store&,
                                           std::string_view account) -> Result<void> {
    recorder.seeded.emplace_back(account);
    return fail("database is locked");
  };
  ::testing::internal::CaptureStderr();
  auto phase =
      runtime_
          .spawn_future(sync_local_mailboxes(runtime_, *store_, ingest::ProgressChannel{}, hooks))
          .get();
  // Ends the capture before the first ASSERT, so an early return does not leave stderr redirected.
  const std::string err = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(phase) << phase.error();
  EXPECT_EQ(recorder.seeded, std::vector<std::string>{"acct-9"});
  EXPECT_NE(err.find("could not seed a Chief of Staff for this machine: database is locked\n"),
            std::string::npos)
      << err;
  // The attempt is written after the failed seeding, so this shows that the failure did not cut
  // the phase short.
  EXPECT_EQ(setting(*store_, store::kMailboxesLastAttemptAt), kAt);
}

TEST_F(MailPassTest, TheOutcomeFollowsTheLocalAndCloudResults) {
  // kTwoStoringOne means two mailboxes that store one message each, two in all. kUnlistable drops
  // the mailbox table, so the local phase fails as a whole instead of for one mailbox.
  enum class Boxes { kNone, kTwoStoringOne, kMissingSecretAndOneStored, kUnlistable };
  struct Case {
    std::string_view name;
    Boxes boxes;
    bool local_only;
    SessionRead session;
    Result<std::uint64_t> cloud;
    std::string says;
    bool ok;
    int cloud_passes;
    std::vector<std::string> facts;  // event|name|n in rowid order
  };
  // For the signed-in case, 1 + 1 local messages and 3 from the cloud give "5 new", with facts of
  // 2 and 3. Where the listing fails, the local count is 0 and the cloud's 3 still make the
  // headline, followed by the listing error. In the cases with no cloud pass, the scripted answer
  // of 3 must show up nowhere.
  const Case cases[] = {
      {"local-only, two stored",
       Boxes::kTwoStoringOne,
       true,
       SessionRead::kStored,
       3,
       "2 new from your mailboxes",
       true,
       0,
       {"synced|local|2"}},
      {"signed in, two local and three cloud",
       Boxes::kTwoStoringOne,
       false,
       SessionRead::kStored,
       3,
       "5 new",
       true,
       1,
       {"synced|local|2", "synced|incremental|3"}},
      {"nobody signed in, no mailbox",
       Boxes::kNone,
       false,
       SessionRead::kNone,
       3,
       "no credential",
       false,
       0,
       {"synced|local|0"}},
      {"keyring silent for the session",
       Boxes::kNone,
       false,
       SessionRead::kNoAnswer,
       3,
       "system keyring locked",
       false,
       0,
       {"synced|local|0"}},
      {"one mailbox without secret, cloud stored none",
       Boxes::kMissingSecretAndOneStored,
       false,
       SessionRead::kStored,
       0,
       "1 new · no credential saved for this account",
       false,
       1,
       {"sync_failed|credentials|NULL", "synced|local|1", "synced|incremental|0"}},
      {"cloud failed, nothing local",
       Boxes::kNone,
       false,
       SessionRead::kStored,
       fail(ErrorKind::kUnreachable, "cannot reach the account service"),
       "could not sync: cannot reach the account service",
       false,
       1,
       {"synced|local|0", "command_failed|unreachable|NULL"}},
      {"cloud failed after local mail",
       Boxes::kTwoStoringOne,
       false,
       SessionRead::kStored,
       fail(ErrorKind::kNotFound, "HTTP 404"),
       "2 new from your mailboxes · could not sync: HTTP 404",
       false,
       1,
       {"synced|local|2", "command_failed|not_found|NULL"}},
      {"listing failed, cloud stored three",
       Boxes::kUnlistable,
       false,
       SessionRead::kStored,
       3,
       "3 new · no such table: mail_accounts",
       false,
       1,
       {"synced|local|0", "synced|incremental|3"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    support::TempDir dir;
    auto store = open_in(dir);
    ASSERT_TRUE(store);
    Recorder recorder;
    switch (c.boxes) {
      case Boxes::kNone:
        break;
      case Boxes::kTwoStoringOne:
        add_mailbox(*store, 1, "imap", "ann@acme.example");
        add_mailbox(*store, 2, "imap", "bo@acme.example");
        save_secret(1, "pw-1");
        save_secret(2, "pw-2");
        recorder.scripts["box-1"] = Script{1, {}, std::nullopt};
        recorder.scripts["box-2"] = Script{1, {}, std::nullopt};
        break;
      case Boxes::kMissingSecretAndOneStored:
        add_mailbox(*store, 1, "imap", "ann@acme.example");
        add_mailbox(*store, 2, "imap", "bo@acme.example");
        // The keyring is shared by the cases of this loop, and an earlier one saved a secret for
        // box-1, which has to go for this mailbox to fail.
        keychain_.erase_raw(platform::keychain_mail_service(), "mail.box-1");
        save_secret(2, "pw-2");
        recorder.scripts["box-2"] = Script{1, {}, std::nullopt};
        break;
      case Boxes::kUnlistable:
        exec(*store, "DROP TABLE mail_accounts");
        break;
    }
    Cloud cloud;
    cloud.session = c.session;
    cloud.answer = c.cloud;
    std::optional<support::ScopedEnv> local_only;
    if (c.local_only) local_only.emplace("KELM_LOCAL_ONLY", "1");
    if (c.session == SessionRead::kStored) {
      // Put in as the real session entry, because run_mail_job asks the cloud library for the
      // session and has no hook for it. It expires an hour from now.
      cloud::Tokens tokens{"access", "refresh", cloud::unix_now_secs() + 3600, std::nullopt};
      keychain_.put_raw(platform::keychain_service(), cloud::kTokensAccount,
                        cloud::tokens_json(tokens));
    }
    // Only the session is read while it is on: none of these cases reads a mailbox secret then.
    std::optional<StuckKeychain> silent;
    // Declared after the backend it installs, so it is taken down first even if the iteration ends
    // early.
    std::optional<platform::KeychainBackendScope> silent_scope;
    if (c.session == SessionRead::kNoAnswer) {
      // Throws instead of waiting: the session read then counts as unanswered without the test
      // sitting through a deadline.
      silent.emplace(true);
      silent_scope.emplace(*silent);
    }
    store::Index index(std::move(store));
    auto outcome =
        runtime_.spawn_future(run_mail_job(runtime_, index, job_hooks(recorder, cloud))).get();
    silent_scope.reset();
    // Signs out again. Without this, the case with nobody signed in would find the session left by
    // the case before it.
    keychain_.erase_raw(platform::keychain_service(), cloud::kTokensAccount);
    EXPECT_EQ(outcome.says, c.says);
    EXPECT_EQ(outcome.ok, c.ok);
    EXPECT_FALSE(outcome.more);
    EXPECT_EQ(cloud.passes, c.cloud_passes);
    EXPECT_EQ(cloud.exports, c.cloud_passes);  // the export follows a cloud phase that ran
    auto& reopened = index.get()->get();
    EXPECT_EQ(rows(reopened,
                   "SELECT event, IFNULL(name, 'NULL'), IFNULL(n, 'NULL') FROM facts "
                   "ORDER BY rowid"),
              c.facts);
    if (c.cloud_passes > 0) {
      // The cloud pass runs under the root span whose row closes it.
      EXPECT_EQ(rows(reopened, "SELECT trace_id FROM facts ORDER BY rowid DESC LIMIT 1"),
                std::vector<std::string>{cloud.parent_trace});
    }
  }
}

TEST_F(MailPassTest, MailReadAgainIsNotNewAtTheNextCheck) {
  add_mailbox(*store_, 1, "imap", "ann@acme.example");
  add_mailbox(*store_, 2, "imap", "bo@acme.example");
  save_secret(1, "pw-1");
  save_secret(2, "pw-2");
  Recorder recorder;
  recorder.scripts["box-1"] = Script{1, {}, std::nullopt};
  recorder.scripts["box-2"] = Script{1, {}, std::nullopt};
  Cloud cloud;
  support::ScopedEnv local_only("KELM_LOCAL_ONLY", "1");
  store::Index index(std::move(store_));
  // Each check lists the newest message of both mailboxes again, as an IMAP folder with nothing
  // new answers its newest UID to "UID n:*".
  std::vector<std::string> says;
  // The first check inserts one message per mailbox and says 2. The later ones meet the same ids,
  // so each report has 0 inserted and 1 updated: the headline drops to 0, while the logged count,
  // inserted plus updated, stays at 2.
  for (int check = 0; check < 3; ++check) {
    says.push_back(
        runtime_.spawn_future(run_mail_job(runtime_, index, job_hooks(recorder, cloud))).get().says);
  }
  EXPECT_EQ(says, (std::vector<std::string>{"2 new from your mailboxes", "0 new from your mailboxes",
                                            "0 new from your mailboxes"}));
  // The activity record still counts what each check stored.
  EXPECT_EQ(rows(index.get()->get(), "SELECT n FROM facts WHERE event = 'synced' ORDER BY rowid"),
            (std::vector<std::string>{"2", "2", "2"}));
}

TEST(NotifyNewMail, CountsOnlyMessagesStoredForTheFirstTime) {
  struct Case {
    std::string_view name;
    std::uint64_t local_new;
    CloudResult cloud;
    std::string says;
  };
  // With 1 new locally and CloudSynced{40, 2} the headline is 1 + 2 = 3, and the 40 stored
  // messages play no part. A failed cloud with nothing new locally has no headline, leaving the
  // failure text alone.
  const Case cases[] = {
      {"local-only, the newest message read again", 0, CloudSkipped{}, "0 new from your mailboxes"},
      {"two new locally", 2, CloudSkipped{}, "2 new from your mailboxes"},
      {"the cloud's first page listed again", 0, CloudSynced{40, 0}, "0 new"},
      {"one new among forty listed", 1, CloudSynced{40, 2}, "3 new"},
      {"cloud failed, nothing new here", 0, CloudFailed{"could not sync: HTTP 404"},
       "could not sync: HTTP 404"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(notify_new_mail(c.local_new, std::nullopt, std::nullopt, c.cloud).says, c.says);
  }
}

TEST_F(MailPassTest, AStoreThatNeverOpenedEndsTheRunAtOnce) {
  Recorder recorder;
  Cloud cloud;
  // An index made from an error text has no store to give. The outcome says "no index" rather than
  // that text, and neither the mailboxes nor the cloud are touched.
  store::Index index(std::string("cannot open index: disk I/O error"));
  auto outcome =
      runtime_.spawn_future(run_mail_job(runtime_, index, job_hooks(recorder, cloud))).get();
  EXPECT_EQ(outcome.says, "no index");
  EXPECT_FALSE(outcome.ok);
  EXPECT_FALSE(outcome.more);
  EXPECT_EQ(cloud.passes + cloud.exports, 0);
  EXPECT_TRUE(recorder.opened.empty());
}

}  // namespace
}  // namespace kelm::mail
