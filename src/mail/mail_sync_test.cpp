/*
 * Runs mail_sync_local in process against a temporary store and an in-memory keychain, and once
 * through the built program. A gated mail source holds one read open, so that a second call can
 * arrive while the index's sync_running flag is set. The other in-process tests make the call fail
 * at different points and compare its error with what is left behind: the flag, the events on the
 * page channel and the stored settings. Answers are compared as JSON, the form in which the page
 * receives them.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <future>
#include <regex>

#include "mail/commands.h"
#include "core/json_writer.h"
#include "mail/mail_pass.h"
#include "platform/keychain.h"
#include "platform/keychain_memory.h"
#include "runtime/runtime.h"
#include "store/settings.h"
#include "store/store.h"
#include "support/kelm_process.h"
#include "support/recording_host.h"
#include "support/temp_dir.h"

namespace kelm::mail {
namespace {

namespace asio = boost::asio;

// A mailbox whose new-mail read waits until the test lets it answer with one message.
struct Gate {
  // A promise can be fulfilled once, so a Gate serves a single fetch_new; a second one would throw
  // at set_value.
  std::promise<void> started;
  std::shared_ptr<runtime::Channel<bool>> open;
};

class GatedSource final : public ingest::MailSource {
 public:
  GatedSource(std::string account, Gate* gate) : account_(std::move(account)), gate_(gate) {}

  asio::awaitable<Result<ingest::NewMail>> fetch_new(std::optional<std::string>) override {
    auto open = gate_->open;
    // Signalled before the wait below, so a test that sees it knows the call is inside its read
    // and stays there until something is sent on the channel.
    gate_->started.set_value();
    (void)co_await open->receive();
    ingest::NewMail mail;
    ingest::MailRecord record;
    record.id = ingest::imap_message_id(account_, "INBOX", 3, 1);
    record.account = account_;
    record.thread_id = record.id;
    record.from_email = "ann@vendor.example";
    record.received_at = "2026-03-01T10:00:00.000Z";
    // The body is tied to its message by id. This line copies the id and so must come before the
    // record is moved into the message list.
    mail.bodies.push_back({record.id, ingest::FetchedBody{{}, {}, "Hello", std::nullopt}});
    mail.messages.push_back(std::move(record));
    mail.cursor_json = "{}";
    co_return mail;
  }

  // Answers success with no body rather than an error; the one text was already handed over by
  // fetch_new.
  asio::awaitable<Result<std::optional<ingest::FetchedBody>>> fetch_bodies(std::string) override {
    co_return std::optional<ingest::FetchedBody>();
  }

 private:
  std::string account_;
  // Not owned: the Gate is a local of the test and has to outlive the read.
  Gate* gate_;
};

class MailSyncLocal : public ::testing::Test {
 protected:
  void SetUp() override {
    auto opened = store::open_store(dir_ / "index.sqlite3");
    ASSERT_TRUE(opened) << opened.error();
    index_ = std::make_shared<store::Index>(std::move(*opened));
  }

  store::Store& store() { return index_->get()->get(); }

  // The lock is held for this one statement and released on return. A failed ASSERT here leaves
  // only this helper, not the test that called it.
  void exec(std::string_view sql) {
    auto lock = store::lock_store(store());
    ASSERT_TRUE(lock) << lock.error();
    auto done = (*lock)->exec(sql);
    ASSERT_TRUE(done) << done.error();
  }

  // Blocks the test thread until the sync has finished. The index is a parameter so that a test
  // can pass one whose store never opened.
  Result<nlohmann::ordered_json> call(std::shared_ptr<store::Index> index,
                                      std::optional<command::Channel> channel,
                                      LocalPhaseHooks hooks) {
    return as_page_json(runtime_
                            .spawn_future(mail_sync_local(runtime_, std::move(index),
                                                          std::move(channel), std::move(hooks)))
                            .get());
  }

  // The reports as the page receives them.
  static Result<nlohmann::ordered_json> as_page_json(
      Result<std::vector<ingest::IngestReport>> answer) {
    if (!answer) return fail(answer.error());
    return write_json(*answer);
  }

  // Members are destroyed in reverse order, so the keychain scope ends before the keychain it was
  // given, and the runtime goes before the index and the folder.
  support::TempDir dir_;
  std::shared_ptr<store::Index> index_;
  runtime::Runtime runtime_;
  platform::MemoryKeychain keychain_;
  platform::KeychainBackendScope scope_{keychain_};
};

TEST_F(MailSyncLocal, ASecondCallIsRefusedWhileTheFirstRunsAndTheFirstStillAnswers) {
  exec(
      "INSERT INTO mail_accounts (id, provider, address, auth_ref, created_at) VALUES "
      "('box-1', 'imap', 'ann@acme.example', 'mail.box-1', '2026-01-01T00:00:00.000Z')");
  // Stored under the row's auth_ref; without it the call would end with "no credential saved for
  // this account", as in the progress test below.
  ASSERT_TRUE(platform::keychain_set(platform::keychain_mail_service(), "mail.box-1", "pw"));
  Gate gate;
  gate.open = std::make_shared<runtime::Channel<bool>>(runtime_.executor());
  LocalPhaseHooks hooks;
  hooks.open_imap = [&gate](const index::MailAccountRow& row, std::string,
                            ingest::ImapServer) -> Result<std::unique_ptr<ingest::MailSource>> {
    return std::make_unique<GatedSource>(row.id, &gate);
  };

  // Spawned directly because call() would block here on a read that waits for the gate.
  auto first = runtime_.spawn_future(mail_sync_local(runtime_, index_, std::nullopt, hooks));
  gate.started.get_future().wait();

  auto second = call(index_, std::nullopt, hooks);
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error(), "a sync is already running");
  // The refused call must leave the flag set, since it belongs to the run still in progress.
  EXPECT_TRUE(index_->sync_running.load());

  gate.open->send(true);
  auto answered = as_page_json(first.get());
  ASSERT_TRUE(answered) << answered.error();
  ASSERT_EQ(answered->size(), 1u);
  EXPECT_EQ((*answered)[0]["account"], "box-1");
  EXPECT_EQ((*answered)[0]["inserted"], 1);
  EXPECT_EQ((*answered)[0].begin().key(), "account");  // the report keeps its key order
  EXPECT_FALSE(index_->sync_running.load());
}

TEST_F(MailSyncLocal, EveryFailureClearsTheFlagSoTheNextCallRuns) {
  struct Case {
    std::string_view name;
    std::shared_ptr<store::Index> index;
    std::string want;
  };
  // The fixture's own index: its store is open, so the call gets as far as listing the mailboxes
  // and fails on the dropped table.
  auto unlistable = index_;
  exec("DROP TABLE mail_accounts");
  const Case cases[] = {
      {"store failed to open",
       std::make_shared<store::Index>(std::string("cannot open index: disk I/O error")),
       "cannot open index: disk I/O error"},
      {"store never opened", std::make_shared<store::Index>(), "the local index was never opened"},
      {"mailboxes cannot be listed", unlistable, "no such table: mail_accounts"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The second attempt uses the same index: a flag left set would change its answer to "a sync
    // is already running" and fail the comparison.
    for (int attempt = 0; attempt < 2; ++attempt) {
      auto answer = call(c.index, std::nullopt, {});
      ASSERT_FALSE(answer);
      EXPECT_EQ(answer.error(), c.want);
      EXPECT_FALSE(c.index->sync_running.load());
    }
  }
}

TEST_F(MailSyncLocal, ProgressReachesThePageChannelAndAMailboxThatFailedFailsTheCall) {
  exec(
      "INSERT INTO mail_accounts (id, provider, address, auth_ref, created_at) VALUES "
      "('box-1', 'imap', 'ann@acme.example', 'mail.box-1', '2026-01-01T00:00:00.000Z')");
  support::RecordingHost host;
  auto answer = call(index_, command::Channel(&host, 4, 1), {});
  ASSERT_FALSE(answer) << answer->dump();
  EXPECT_EQ(answer.error(), "no credential saved for this account");
  std::vector<std::string> sent;
  for (const auto& delivered : host.delivered()) {
    // Deliveries without "data" are passed over; only event payloads are compared.
    if (delivered.route == 4 && delivered.message.contains("data")) {
      sent.push_back(delivered.message["data"].dump());
    }
  }
  // Comparing the whole list also proves that no other event was sent, and comparing dumped text
  // fixes the key order.
  EXPECT_EQ(sent, std::vector<std::string>{R"({"kind":"trouble","step":"credentials",)"
                                           R"("message":"no credential saved for this account"})"});
  auto trouble = store::load_setting(store(), store::kMailboxesLastTrouble);
  ASSERT_TRUE(trouble) << trouble.error();
  // The fallback "absent" tells a setting that was never written from one stored as an empty
  // string.
  EXPECT_EQ(trouble->value_or("absent"), "no credential saved for this account");
}

TEST(MailSyncLocalBinary, NoMailboxAnswersAnEmptyListAndRecordsTheAttempt) {
  support::TempDir dir;
  auto ran = support::run_kelm({"--call", "mail_sync_local", R"({"onEvent":{"$channel":1}})"},
                               support::kelm_environment(dir.path()));
  ASSERT_TRUE(ran) << ran.error();
  ASSERT_EQ(ran->exit_code, 0) << ran->err;
  ASSERT_FALSE(ran->lines.empty());
  EXPECT_EQ(ran->lines.back()["t"], "result");
  EXPECT_EQ(ran->lines.back()["ok"], true);
  EXPECT_EQ(ran->lines.back()["value"].dump(), "[]");

  const auto database = dir / "home/.local/share/app.kelm.desktop/index.sqlite3";
  // Checked before open_store touches the path, so it is the program that must have created the
  // file.
  ASSERT_TRUE(std::filesystem::exists(database));
  auto opened = store::open_store(database);
  ASSERT_TRUE(opened) << opened.error();
  auto attempt = store::load_setting(**opened, store::kMailboxesLastAttemptAt);
  ASSERT_TRUE(attempt) << attempt.error();
  EXPECT_TRUE(std::regex_match(attempt->value_or("absent"),
                               std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z)")))
      << attempt->value_or("absent");
  auto trouble = store::load_setting(**opened, store::kMailboxesLastTrouble);
  ASSERT_TRUE(trouble) << trouble.error();
  // A run without trouble stores an empty string here, while the recovery setting below is not
  // written at all.
  EXPECT_EQ(trouble->value_or("absent"), "");
  auto recovery = store::load_setting(**opened, store::kMailboxesLastRecovery);
  ASSERT_TRUE(recovery) << recovery.error();
  EXPECT_EQ(recovery->value_or("absent"), "absent");
}

}  // namespace
}  // namespace kelm::mail
