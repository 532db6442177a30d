// The built program reading a real Dovecot mailbox through `kelm --call mail_sync_local`: the
// channel lines on standard output, the report it answers, and the rows in its database file.

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <sqlite3.h>
#include <nlohmann/json.hpp>

#include "platform/keychain.h"
#include "store/sqlite.h"
#include "store/store.h"
#include "support/child_process.h"
#include "support/dovecot.h"
#include "support/imap_program.h"
#include "support/kelm_process.h"
#include "support/large_mail.h"
#include "support/secret_service.h"
#include "support/store_file.h"
#include "support/temp_dir.h"
#include "support/test_store.h"

namespace kelm::mail {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using nlohmann::ordered_json;

constexpr std::string_view kAlreadyRunning = "a sync is already running";

std::string message(std::string_view from, std::string_view subject, std::string_view extra) {
  return fmt::format("From: {}\r\nTo: founder@acme.example\r\nSubject: {}\r\n{}\r\nHello.\r\n",
                     from, subject, extra);
}

// A connected mailbox of a real program: a private Secret Service, Dovecot with a few messages
// in INBOX and Sent, and a home folder in which `mail_connect_imap` has already run.
class MailSyncProgram : public ::testing::Test {
 protected:
  void SetUp() override {
    auto service = support::ensure_secret_service();
    ASSERT_TRUE(service) << service.error();
    auto started = support::Dovecot::start();
    ASSERT_TRUE(started) << started.error();
    dovecot_ = std::move(*started);
    const auto at = std::chrono::system_clock::now() - 48h;
    const std::vector<support::SeedMessage> seeds = {
        {.content = message("Dana <dana@client.example>", "Budget",
                            "Message-ID: <budget@client.example>\r\n"),
         .received = at},
        {.folder = "Sent",
         .content = message("Founder <founder@acme.example>", "Re: Budget",
                            "In-Reply-To: <budget@client.example>\r\n"
                            "References: <budget@client.example>\r\n"),
         .received = at + 1h},
        {.content = message("no-reply@accounts.example", "Your sign-in code", ""),
         .received = at + 2h},
    };
    ASSERT_TRUE(dovecot_->seed_many("alice", seeds));

    environment_ = support::imap_program_environment(dir_, *dovecot_, service.value()->bus_address);
    const json args = support::imap_connect_args(*dovecot_);
    auto connected = support::run_kelm({"--call", "mail_connect_imap", args.dump()}, environment_);
    ASSERT_TRUE(connected) << connected.error();
    ASSERT_EQ(connected->exit_code, 0) << connected->err;
    ASSERT_EQ(connected->lines.back()["ok"], true) << connected->lines.back().dump();
    account_ = connected->lines.back()["value"]["id"];
  }

  void TearDown() override {
    if (dovecot_) ::kill(-dovecot_->pid(), SIGCONT);
  }

  std::string database_scalar(std::string_view sql) { return test::first_value_of_file(test::program_database(dir_.path()), sql); }

  ordered_json call(const std::string& cmd, const nlohmann::json& args = nlohmann::json::object()) {
    std::string err;
    ordered_json answer = support::call_kelm(environment_, cmd, args, err);
    if (answer.is_null()) ADD_FAILURE() << cmd << ": " << err;
    return answer;
  }

  support::TempDir dir_;
  std::unique_ptr<support::Dovecot> dovecot_;
  support::Environment environment_;
  std::string account_;
};

TEST_F(MailSyncProgram, PrintsTheChannelLinesInOrderThenTheReports) {
  auto run = support::run_kelm({"--call", "mail_sync_local", R"({"onEvent":{"$channel":1}})"},
                               environment_);
  ASSERT_TRUE(run) << run.error();
  ASSERT_EQ(run->exit_code, 0) << run->err;
  const auto& lines = run->lines;
  ASSERT_GE(lines.size(), 2u);

  // Every line but the last two is one event of the pass, numbered from 0.
  std::vector<std::string> kinds;
  for (std::size_t i = 0; i + 2 < lines.size(); ++i) {
    SCOPED_TRACE(lines[i].dump());
    EXPECT_EQ(lines[i]["t"], "chan");
    EXPECT_EQ(lines[i]["ch"], 1);
    EXPECT_EQ(lines[i]["index"], i);
    ASSERT_TRUE(lines[i].contains("data"));
    EXPECT_EQ(lines[i]["data"].begin().key(), "kind");
    kinds.push_back(lines[i]["data"]["kind"]);
  }
  EXPECT_EQ(kinds, (std::vector<std::string>{"page", "body", "body", "body", "chains", "done"}));
  EXPECT_EQ(lines[0]["data"].dump(),
            R"({"kind":"page","page":1,"seen":3,"inserted":3,"updated":0})");
  for (std::size_t i = 1; i <= 3; ++i) {
    EXPECT_EQ(lines[i]["data"].dump(), fmt::format(R"({{"kind":"body","fetched":{},"of":3}})", i));
  }

  const auto& end = lines[lines.size() - 2];
  EXPECT_EQ(end.dump(), fmt::format(R"({{"t":"chan","ch":1,"index":{},"end":true}})",
                                    lines.size() - 2));
  const auto& result = lines.back();
  ASSERT_EQ(result["t"], "result");
  ASSERT_EQ(result["ok"], true) << result.dump();
  ASSERT_TRUE(result["value"].is_array());
  ASSERT_EQ(result["value"].size(), 1u);
  const auto& report = result["value"][0];
  EXPECT_EQ(report["account"], account_);
  // The done event carries the report the command answers.
  EXPECT_EQ(lines[lines.size() - 3]["data"]["report"].dump(), report.dump());

  // The report's counts are the rows of the program's database file.
  EXPECT_EQ(database_scalar("SELECT COUNT(*) FROM messages"), report["inserted"].dump());
  EXPECT_EQ(database_scalar("SELECT COUNT(*) FROM messages WHERE server_body_state = 'available'"),
            report["bodiesFetched"].dump());
  EXPECT_EQ(database_scalar("SELECT COUNT(DISTINCT chain_id) FROM messages"),
            report["chains"].dump());
  EXPECT_EQ(database_scalar("SELECT direction FROM messages WHERE subject = 'Re: Budget'"), "out");
  EXPECT_EQ(database_scalar("SELECT noise_class FROM messages WHERE subject = 'Your sign-in code'"),
            "notification");
}

// Mail whose sender has no address (a bounce's `From: "" <>`, a bare `From:`) is not a message the
// index can keep, but it is in the mailbox: the mailbox's size says how many were left out and
// why, once each however often the mailbox is read, and forgetting the mail forgets them too.
TEST_F(MailSyncProgram, MailWithoutASenderAddressIsCountedAsLeftOutWithWhy) {
  const auto at = std::chrono::system_clock::now() - 24h;
  ASSERT_TRUE(dovecot_->seed_many(
      "alice", {{.content = message("\"\" <>", "Delivery report", ""), .received = at},
                {.content = "From:\r\nTo: founder@acme.example\r\nSubject: Empty sender\r\n"
                            "\r\nHello.\r\n",
                 .received = at}}));
  const auto size = [&] {
    const ordered_json answer = call("index_mailbox_size");
    EXPECT_EQ(answer["ok"], true) << answer.dump();
    return answer["value"];
  };
  const ordered_json read = call("mail_sync_local");
  ASSERT_EQ(read["ok"], true) << read.dump();
  EXPECT_EQ(read["value"][0]["inserted"], 3);
  EXPECT_EQ(database_scalar("SELECT COUNT(*) FROM messages"), "3");
  const ordered_json first = size();
  EXPECT_EQ(first["total"], 3);
  EXPECT_EQ(first["leftOutNoSender"], 2);
  EXPECT_EQ(first["leftOutNoDate"], 0);
  EXPECT_EQ(first["withoutText"], 0);

  ASSERT_EQ(call("mail_sync_local")["ok"], true);
  EXPECT_EQ(size()["leftOutNoSender"], 2);

  ASSERT_EQ(call("index_forget", {{"scope", "all"}})["ok"], true);
  EXPECT_EQ(size()["leftOutNoSender"], 0);
  // Read again from the start, the same two are left out again, and counted once.
  ASSERT_EQ(call("mail_sync_local")["ok"], true);
  EXPECT_EQ(size()["leftOutNoSender"], 2);
}

// The server is held still until the second call has been answered, so the two runs overlap
// whatever the scheduling: one of them holds the guard while the other asks.
TEST_F(MailSyncProgram, ASecondSyncWhileOneRunsIsRefused) {
  ASSERT_EQ(::kill(-dovecot_->pid(), SIGSTOP), 0);
  const std::string calls =
      R"({"id":1,"cmd":"mail_sync_local","args":{"onEvent":{"$channel":1}}})"
      "\n"
      R"({"id":2,"cmd":"mail_sync_local","args":{"onEvent":{"$channel":2}}})"
      "\n";
  const auto out = dir_.path() / "calls.out";
  const auto err = dir_.path() / "calls.err";
  auto child = support::start_program(
      {.argv = {support::kelm_binary().string(), "--calls"}, .environment = environment_,
       .input = calls},
      out, err);
  ASSERT_TRUE(child) << child.error();
  // Safety nets only: the refusal comes at once, the run as soon as the server moves again.
  auto refused = support::wait_for_text(out, kAlreadyRunning, 60s);
  ASSERT_EQ(::kill(-dovecot_->pid(), SIGCONT), 0);
  ASSERT_TRUE(refused) << refused.error();
  auto ended = child->wait(120s);
  ASSERT_TRUE(ended) << ended.error();
  EXPECT_EQ(ended->exit_code, 1) << ended->err;  // one call failed

  auto text = support::read_text_file(out);
  ASSERT_TRUE(text) << text.error();
  std::vector<ordered_json> results;
  std::size_t start = 0;
  while (start < text->size()) {
    const std::size_t stop = text->find('\n', start);
    const std::string line = text->substr(start, stop - start);
    start = stop == std::string::npos ? text->size() : stop + 1;
    auto parsed = ordered_json::parse(line, nullptr, false);
    ASSERT_FALSE(parsed.is_discarded()) << line;
    if (parsed["t"] == "result") results.push_back(parsed);
  }
  ASSERT_EQ(results.size(), 2u);
  const bool first_ran = results[0]["ok"] == true;
  const auto& ran = first_ran ? results[0] : results[1];
  const auto& refusal = first_ran ? results[1] : results[0];
  ASSERT_EQ(ran["ok"], true) << ran.dump();
  ASSERT_EQ(ran["value"].size(), 1u);
  EXPECT_EQ(ran["value"][0]["account"], account_);
  EXPECT_EQ(ran["value"][0]["inserted"], 3);
  EXPECT_EQ(refusal["ok"], false);
  EXPECT_EQ(refusal["error"], kAlreadyRunning);
  EXPECT_NE(refusal["id"], ran["id"]);
  EXPECT_EQ(database_scalar("SELECT COUNT(*) FROM messages"), "3");
}

// A machine whose mail reader library is broken: the pass says which library and which package,
// stores nothing half read, and once the library loads again the next pass reads every message.
TEST_F(MailSyncProgram, WithoutTheMailReaderLibraryThePassSaysWhatToInstall) {
  // The loader looks in LD_LIBRARY_PATH first and gives up on a file that is no library.
  dir_.write_file("broken/libgmime-3.0.so.0", "");
  support::Environment broken = environment_;
  broken["LD_LIBRARY_PATH"] = (dir_ / "broken").string();
  auto run =
      support::run_kelm({"--call", "mail_sync_local", R"({"onEvent":{"$channel":1}})"}, broken);
  ASSERT_TRUE(run) << run.error();
  ASSERT_EQ(run->exit_code, 1) << run->err;
  ASSERT_EQ(run->lines.size(), 3u) << run->err;
  // Said before the server is asked for anything, as the trouble of the pass's first step.
  const std::string why = "the mail reader library (libgmime-3.0.so.0) could not be loaded: " +
                          (dir_ / "broken/libgmime-3.0.so.0").string() +
                          ": file too short; install Debian's libgmime-3.0-0 package";
  EXPECT_EQ(run->lines[0]["data"],
            (ordered_json{{"kind", "trouble"}, {"step", "list"}, {"message", why}}))
      << run->lines[0].dump();
  EXPECT_EQ(run->lines[1]["end"], true) << run->lines[1].dump();
  EXPECT_EQ(run->lines[2].dump(), ordered_json({{"t", "result"}, {"ok", false}, {"error", why}}).dump());
  EXPECT_EQ(database_scalar("SELECT COUNT(*) FROM messages"), "0");

  auto again = support::run_kelm({"--call", "mail_sync_local", R"({"onEvent":{"$channel":1}})"},
                                 environment_);
  ASSERT_TRUE(again) << again.error();
  ASSERT_EQ(again->exit_code, 0) << again->err;
  const auto& result = again->lines.back();
  ASSERT_EQ(result["ok"], true) << result.dump();
  EXPECT_EQ(result["value"][0]["inserted"], 3) << result.dump();
  EXPECT_EQ(database_scalar("SELECT COUNT(*) FROM messages WHERE server_body_state = 'available'"),
            "3");
}

// A mail with files attached, read from Dovecot: the index marks it once its text is in, and the
// mail view's Attachments filter and the question of how many mails have attachments find it,
// also after later reads list it again.
TEST_F(MailSyncProgram, AMailWithAnAttachedFileIsMarkedFilteredAndCounted) {
  const auto at = std::chrono::system_clock::now() - 24h;
  ASSERT_TRUE(dovecot_->seed_many(
      "alice",
      {{.content = "From: Dana <dana@client.example>\r\nTo: founder@acme.example\r\n"
                   "Subject: Signed contract\r\nMessage-ID: <contract@client.example>\r\n"
                   "MIME-Version: 1.0\r\nContent-Type: multipart/mixed; boundary=\"part\"\r\n\r\n"
                   "--part\r\nContent-Type: text/plain; charset=utf-8\r\n\r\n"
                   "The signed contract is attached.\r\n"
                   "--part\r\nContent-Type: application/pdf; name=\"contract.pdf\"\r\n"
                   "Content-Disposition: attachment; filename=\"contract.pdf\"\r\n"
                   "Content-Transfer-Encoding: base64\r\n\r\nJVBERi0xLjQK\r\n--part--\r\n",
        .received = at}}));
  for (int pass = 0; pass < 2; ++pass) {
    SCOPED_TRACE(pass);
    const ordered_json read = call("mail_sync_local");
    ASSERT_EQ(read["ok"], true) << read.dump();
    EXPECT_EQ(database_scalar("SELECT group_concat(subject) FROM messages WHERE has_attachments = 1"),
              "Signed contract");

    const ordered_json filtered = call("index_mailbox", {{"filter", {{"attachments", true}}}});
    ASSERT_EQ(filtered["ok"], true) << filtered.dump();
    ASSERT_EQ(filtered["value"].size(), 1u) << filtered.dump();
    EXPECT_EQ(filtered["value"][0]["subject"], "Signed contract");
    EXPECT_EQ(filtered["value"][0]["has_attachments"], true);
    const ordered_json all = call("index_mailbox");
    ASSERT_EQ(all["ok"], true) << all.dump();
    EXPECT_EQ(all["value"].size(), 4u);

    const ordered_json asked = call("chat_local_answer", {{"text", "how many emails have attachments"}});
    ASSERT_EQ(asked["ok"], true) << asked.dump();
    const std::string text = asked["value"]["text"];
    EXPECT_TRUE(text.starts_with("**1 message** with attachments.")) << text;
    EXPECT_NE(text.find("Signed contract"), std::string::npos) << text;
  }
}

// Mail of two folders whose dates interleave, one in INBOX and the next in Sent, each text
// naming its own subject.
std::vector<support::SeedMessage> interleaved_notes(int count) {
  std::vector<support::SeedMessage> seeds;
  const auto from = std::chrono::system_clock::now() - 24h;
  for (int i = 0; i < count; ++i) {
    seeds.push_back(
        {.folder = i % 2 == 0 ? "INBOX" : "Sent",
         .content = fmt::format("From: Dana <dana@client.example>\r\nTo: founder@acme.example\r\n"
                                "Subject: Note {0}\r\n\r\nThe text of note {0}.\r\n",
                                i),
         .received = from + std::chrono::minutes(i)});
  }
  return seeds;
}

// How many of the interleaved notes hold their own text.
constexpr std::string_view kNotesWithTheirText = R"sql(
  SELECT COUNT(*) FROM messages
  WHERE subject LIKE 'Note %' AND instr(body, 'The text of note ' || substr(subject, 6) || '.') > 0
)sql";

// Mail of two folders whose dates interleave: the pass takes its texts folder by folder, so the
// server opens each folder once instead of at every change of folder in date order, and every
// message still gets its own text.
TEST_F(MailSyncProgram, APassTakesItsTextsFolderByFolderEachIntoItsOwnMessage) {
  ASSERT_TRUE(dovecot_->seed_many("alice", interleaved_notes(40)));
  const ordered_json read = call("mail_sync_local");
  ASSERT_EQ(read["ok"], true) << read.dump();
  EXPECT_EQ(read["value"][0]["bodiesFetched"], 43);
  EXPECT_EQ(database_scalar("SELECT COUNT(*) FROM messages WHERE body IS NULL"), "0");
  EXPECT_EQ(database_scalar(kNotesWithTheirText), "40");

  // The body queue's commands, from its first text fetch to its last: one EXAMINE, the one that
  // opens the second folder.
  auto commands = dovecot_->commands();
  ASSERT_TRUE(commands) << commands.error();
  const auto text_fetch = [](const std::string& command) {
    return command.starts_with("UID FETCH ") && command.ends_with(" (BODY.PEEK[])");
  };
  const auto first = std::find_if(commands->begin(), commands->end(), text_fetch);
  ASSERT_NE(first, commands->end());
  const auto last = std::find_if(commands->rbegin(), commands->rend(), text_fetch).base();
  EXPECT_EQ(std::count_if(first, last, text_fetch), 43);
  EXPECT_EQ(std::count_if(first, last,
                          [](const std::string& command) { return command.starts_with("EXAMINE "); }),
            1);
}

// The number `sql` answers on the data folder of a program that is still running, read without
// writing; -1 when it cannot be read yet.
long long live_count(const std::filesystem::path& database, std::string_view sql) {
  auto connection = store::Connection::open(database.string(), SQLITE_OPEN_READONLY);
  if (!connection) return -1;
  auto statement = connection->prepare(sql);
  if (!statement) return -1;
  auto row = statement->step();
  if (!row || !*row) return -1;
  return statement->int64(0);
}

// A pass killed while it stores texts: none of the texts it stored is lost, and the passes after
// it store exactly what a read never killed stores, every message once with its own text, the
// database and its full-text index sound.
TEST_F(MailSyncProgram, APassKilledWhileStoringTextsLosesNothingAndTheNextPassesFinishTheRead) {
  ASSERT_TRUE(dovecot_->seed_many("alice", interleaved_notes(230)));
  const auto database = test::program_database(dir_.path());
  auto pass = support::start_program(
      {.argv = {support::kelm_binary().string(), "--call", "mail_sync_local", "{}"},
       .environment = environment_},
      dir_.path() / "killed.out", dir_.path() / "killed.err");
  ASSERT_TRUE(pass) << pass.error();
  const auto give_up = std::chrono::steady_clock::now() + 120s;
  while (pass->running() && std::chrono::steady_clock::now() < give_up &&
         live_count(database, "SELECT COUNT(*) FROM messages WHERE body IS NOT NULL") <= 0) {
    std::this_thread::yield();
  }
  // Killed after its first texts were stored, and before the pass could end by itself.
  ASSERT_TRUE(pass->running()) << "the pass ended before it was killed";
  pass->kill();

  // What the killed pass had stored, by id.
  const std::string stored = database_scalar(
      "SELECT group_concat(quote(id), ',') FROM messages WHERE body IS NOT NULL");
  ASSERT_NE(stored, "NULL");
  ASSERT_FALSE(stored.starts_with("error")) << stored;

  ordered_json last;
  for (int passes = 0; passes < 4; ++passes) {
    last = call("mail_sync_local");
    ASSERT_EQ(last["ok"], true) << last.dump();
    if (last["value"][0]["truncated"] == false) break;
  }
  EXPECT_EQ(last["value"][0]["truncated"], false) << last.dump();
  EXPECT_EQ(database_scalar(fmt::format(
                "SELECT COUNT(*) = {} FROM messages WHERE body IS NOT NULL AND id IN ({})",
                std::count(stored.begin(), stored.end(), ',') + 1, stored)),
            "1");
  EXPECT_EQ(database_scalar("SELECT COUNT(*) FROM messages"), "233");
  EXPECT_EQ(database_scalar("SELECT COUNT(DISTINCT subject) FROM messages"), "233");
  EXPECT_EQ(database_scalar("SELECT COUNT(*) FROM messages WHERE body IS NULL"), "0");
  EXPECT_EQ(database_scalar(kNotesWithTheirText), "230");
  EXPECT_EQ(database_scalar("PRAGMA integrity_check"), "ok");
  EXPECT_EQ(database_scalar("SELECT COUNT(*) FROM messages_fts WHERE messages_fts MATCH "
                            "'body:\"text of note\"'"),
            "230");
}

// A mail larger than the reader takes in, newer than every other: the pass sets it aside with why
// and reads the older texts behind it, the message says so where its text would be, and no later
// pass asks the server for it again.
TEST_F(MailSyncProgram, AMailTooLargeToReadIsSetAsideAndTheOlderTextsArrive) {
  std::string large = message("Big <big@sender.example>", "Scans of everything", "");
  const std::string line(998, 'x');
  while (large.size() < (std::size_t{70} << 20)) large += line + "\r\n";
  ASSERT_TRUE(dovecot_->seed_many(
      "alice", {{.content = std::move(large), .received = std::chrono::system_clock::now() - 1h}}));

  const ordered_json read = call("mail_sync_local");
  ASSERT_EQ(read["ok"], true) << read.dump();
  const auto& report = read["value"][0];
  EXPECT_EQ(report["inserted"], 4) << report.dump();
  EXPECT_EQ(report["bodiesFetched"], 3) << report.dump();
  EXPECT_EQ(report["recovered"],
            ordered_json::array(
                {"set aside 1 message too large for Kelm to read; each says so where its text would be"}));
  EXPECT_EQ(database_scalar("SELECT COUNT(*) FROM messages WHERE body IS NOT NULL"), "3");
  const std::string id =
      database_scalar("SELECT id FROM messages WHERE subject = 'Scans of everything'");
  EXPECT_EQ(database_scalar("SELECT server_body_state || ' ' || (body IS NULL) FROM messages "
                            "WHERE subject = 'Scans of everything'"),
            "too_large 1");

  // What the conversation reads of it: its state, which the page words.
  const ordered_json shown = call("email", {{"id", id}});
  ASSERT_EQ(shown["ok"], true) << shown.dump();
  EXPECT_EQ(shown["value"]["body_state"], "too_large");
  EXPECT_TRUE(shown["value"]["body_text"].is_null()) << shown.dump();

  const auto asked_for_it = [&] {
    auto commands = dovecot_->commands();
    EXPECT_TRUE(commands) << commands.error();
    const std::string uid = id.substr(id.rfind(':') + 1);
    return std::count(commands->begin(), commands->end(), "UID FETCH " + uid + " (BODY.PEEK[])");
  };
  EXPECT_EQ(asked_for_it(), 1);
  const ordered_json again = call("mail_sync_local");
  ASSERT_EQ(again["ok"], true) << again.dump();
  EXPECT_EQ(again["value"][0]["bodiesFetched"], 0);
  EXPECT_EQ(asked_for_it(), 1);
}

// The server numbers a folder anew (a new UIDVALIDITY): every message of it and its text is read
// again, and the mail pass says so in the words its status shows.
TEST_F(MailSyncProgram, AFolderNumberedAnewIsReadAgainAndThePassSaysSo) {
  environment_["KELM_LOCAL_ONLY"] = "1";
  const ordered_json first = call("pass_now", {{"key", "mail"}});
  ASSERT_EQ(first["ok"], true) << first.dump();
  EXPECT_EQ(first["value"], "3 new from your mailboxes");
  auto changed = dovecot_->doveadm(
      {"mailbox", "update", "-u", "alice", "--uid-validity", "4242", "INBOX"});
  ASSERT_TRUE(changed) << changed.error();

  const std::string said =
      "2 new from your mailboxes · reading 'INBOX' again from the beginning: the mail server "
      "numbered its messages anew (a new UIDVALIDITY), so every message in it and its text is "
      "downloaded again";
  const ordered_json second = call("pass_now", {{"key", "mail"}});
  ASSERT_EQ(second["ok"], true) << second.dump();
  EXPECT_EQ(second["value"], said);
  const ordered_json status = call("pass_status");
  ASSERT_EQ(status["ok"], true) << status.dump();
  std::string shown;
  for (const auto& row : status["value"]) {
    if (row["key"] == "mail") shown = row["lastOutcome"];
  }
  EXPECT_EQ(shown, said);
  EXPECT_EQ(database_scalar("SELECT COUNT(*) FROM messages WHERE id LIKE 'imap:%:INBOX:4242:%' "
                            "AND body IS NOT NULL"),
            "2");
  EXPECT_EQ(database_scalar("SELECT COUNT(*) FROM messages"), "3");
  // The pass after it reads nothing again and says nothing of it.
  EXPECT_EQ(call("pass_now", {{"key", "mail"}})["value"], "0 new from your mailboxes");
}

// The result lines of a run's standard output, in order.
std::vector<ordered_json> results_of(const std::string& out) {
  std::vector<ordered_json> results;
  std::size_t start = 0;
  while (start < out.size()) {
    const std::size_t stop = out.find('\n', start);
    const std::string line = out.substr(start, stop - start);
    start = stop == std::string::npos ? out.size() : stop + 1;
    auto parsed = ordered_json::parse(line, nullptr, false);
    if (!parsed.is_discarded() && parsed.value("t", "") == "result") results.push_back(parsed);
  }
  return results;
}

// A mailbox that cannot be read fails the call with its sentence, the one the trouble event
// carried, and index_stats reports it as the last trouble until a run reads every mailbox.
TEST_F(MailSyncProgram, AnUnreachableServerFailsTheCallAndIsTheLastTrouble) {
  dovecot_.reset();  // nothing listens on its port any more
  auto run = support::run_kelm({"--call", "mail_sync_local", R"({"onEvent":{"$channel":1}})"},
                               environment_);
  ASSERT_TRUE(run) << run.error();
  EXPECT_EQ(run->exit_code, 1) << run->err;
  const auto& result = run->lines.back();
  ASSERT_EQ(result["ok"], false) << result.dump();
  const std::string sentence = result["error"];
  EXPECT_NE(sentence.find("refused"), std::string::npos) << sentence;
  std::vector<std::string> troubles;
  for (const auto& line : run->lines) {
    if (line.contains("data") && line["data"]["kind"] == "trouble") troubles.push_back(line["data"]["message"]);
  }
  EXPECT_EQ(troubles, std::vector<std::string>{sentence});
  EXPECT_EQ(database_scalar("SELECT value FROM sync_state WHERE key = 'mailboxes.last_trouble'"), sentence);

  auto stats = support::run_kelm({"--call", "index_stats", "{}"}, environment_);
  ASSERT_TRUE(stats) << stats.error();
  ASSERT_EQ(stats->lines.back()["ok"], true) << stats->lines.back().dump();
  EXPECT_EQ(stats->lines.back()["value"]["lastTrouble"], sentence);
}

// The data folder on a small file system of its own, in a mount namespace of the program's own
// so that no mount outlives it: the mail does not fit, and the call says so.
TEST_F(MailSyncProgram, AFullDiskFailsTheCall) {
  if (::geteuid() != 0) GTEST_SKIP() << "mounting a small file system needs root";
  std::vector<support::SeedMessage> big;
  for (int i = 0; i < 6; ++i) {
    std::string text;
    for (int line = 0; line < 9000; ++line) {
      text += fmt::format("line {} of a long report about the quarter's numbers and plans\r\n", line);
    }
    big.push_back({.content = message("Dana <dana@client.example>", fmt::format("Report {}", i), "") + text});
  }
  ASSERT_TRUE(dovecot_->seed_many("alice", big));

  const auto folder = dir_.path() / "home/.local/share" / std::string(platform::keychain_service());
  std::uintmax_t used = 0;
  for (const auto& entry : std::filesystem::directory_iterator(folder)) used += entry.file_size();
  const std::string size = std::to_string(used / 1024 + 512) + "k";
  // The program's files are copied onto the small file system, which then has room for the
  // mailbox's headers but not its bodies; index_stats runs on it before the mount goes away.
  const std::string script =
      "set -e; d=$0; cp -a \"$d\" \"$d.before\"; mount -t tmpfs -o size=$1,mode=0700 tmpfs \"$d\"; "
      "cp -a \"$d.before/.\" \"$d/\"; \"$2\" --call mail_sync_local '{}' || true; "
      "exec \"$2\" --call index_stats '{}'";
  auto run = support::run_program({.argv = {"unshare", "-m", "sh", "-c", script, folder.string(),
                                            size, support::kelm_binary().string()},
                                   .environment = environment_});
  ASSERT_TRUE(run) << run.error();
  ASSERT_EQ(run->exit_code, 0) << run->err;
  const auto results = results_of(run->out);
  ASSERT_EQ(results.size(), 2u) << run->out << run->err;
  ASSERT_EQ(results[0]["ok"], false) << results[0].dump();
  const std::string sentence = results[0]["error"];
  EXPECT_NE(sentence.find("Kelm cannot save anything: the disk that holds its data is full. "
                          "Nothing it saved before is lost. Free some space on that disk and try "
                          "again."),
            std::string::npos)
      << sentence;
  // The trouble itself cannot be stored on a disk this full; index_stats still reads the index.
  ASSERT_EQ(results[1]["ok"], true) << results[1].dump();
}

// A first read longer than one pass's body queue: the pass that stops at the queue's cap asks
// for more, and so the scheduler's short interval, until a pass reads the rest; the report says
// whether mail was left unread.
TEST_F(MailSyncProgram, APassCutByItsBodyCapAsksForMoreUntilTheReadIsDone) {
  std::vector<support::SeedMessage> seeds;
  const auto at = std::chrono::system_clock::now() - 72h;
  for (int i = 0; i < 230; ++i) {
    seeds.push_back({.content = message("Dana <dana@client.example>", fmt::format("Note {}", i), ""),
                     .received = at + std::chrono::minutes(i)});
  }
  ASSERT_TRUE(dovecot_->seed_many("alice", seeds));
  environment_["KELM_LOCAL_ONLY"] = "1";
  const auto more = [&] {
    return database_scalar("SELECT value FROM sync_state WHERE key = 'pass.mail.more'");
  };

  const ordered_json first = call("pass_now", {{"key", "mail"}});
  ASSERT_EQ(first["ok"], true) << first.dump();
  EXPECT_EQ(more(), "1");
  EXPECT_EQ(database_scalar("SELECT COUNT(*) FROM messages WHERE body IS NOT NULL"), "200");

  const ordered_json second = call("pass_now", {{"key", "mail"}});
  ASSERT_EQ(second["ok"], true) << second.dump();
  EXPECT_EQ(more(), "0");
  EXPECT_EQ(database_scalar("SELECT COUNT(*) FROM messages WHERE body IS NOT NULL"), "233");

  // The command's report: unread mail left after the cut pass, none after the one that ends it.
  ASSERT_EQ(call("index_forget", {{"scope", "all"}})["ok"], true);
  const ordered_json cut = call("mail_sync_local");
  ASSERT_EQ(cut["ok"], true) << cut.dump();
  EXPECT_EQ(cut["value"][0]["bodiesFetched"], 200);
  EXPECT_EQ(cut["value"][0]["truncated"], true);
  const ordered_json done = call("mail_sync_local");
  ASSERT_EQ(done["ok"], true) << done.dump();
  EXPECT_EQ(done["value"][0]["bodiesFetched"], 33);
  EXPECT_EQ(done["value"][0]["truncated"], false);
}

// A mailbox larger than one pass lists: the download's total is what the server says the mailbox
// holds (less the mail the index leaves out) from the first pass on, not the headers listed so far,
// so it does not grow as the listing goes on.
TEST_F(MailSyncProgram, TheDownloadTotalIsTheMailboxCountTheServerGaveFromTheFirstPass) {
  std::vector<support::SeedMessage> seeds;
  const auto at = std::chrono::system_clock::now() - 30 * 24h;
  for (int i = 0; i < 1100; ++i) {
    seeds.push_back({.content = message("Dana <dana@client.example>", fmt::format("Note {}", i), ""),
                     .received = at + std::chrono::minutes(i)});
  }
  // The newest, so that the first pass lists it and leaves it out.
  seeds.push_back({.content = "From:\r\nTo: founder@acme.example\r\nSubject: Empty sender\r\n"
                              "\r\nHello.\r\n",
                   .received = std::chrono::system_clock::now() - 1h});
  ASSERT_TRUE(dovecot_->seed_many("alice", seeds));
  // INBOX 2 + 1100 + 1 and Sent 1 on the server; the one without a sender never becomes a message.
  constexpr int kMailbox = 1103;

  const auto downloaded = [&] {
    const ordered_json answer = call("mail_progress");
    EXPECT_EQ(answer["ok"], true) << answer.dump();
    EXPECT_EQ(answer["value"]["totalFromServer"], true) << answer.dump();
    return answer["value"]["downloaded"];
  };
  const ordered_json first = call("mail_sync_local");
  ASSERT_EQ(first["ok"], true) << first.dump();
  ASSERT_EQ(first["value"][0]["truncated"], true) << first.dump();
  ASSERT_LT(std::stoi(database_scalar("SELECT COUNT(*) FROM messages")), kMailbox);
  const ordered_json cut = downloaded();
  EXPECT_EQ(cut["total"], kMailbox) << cut.dump();
  EXPECT_EQ(cut["done"], 200) << cut.dump();

  ASSERT_EQ(call("mail_sync_local")["ok"], true);
  EXPECT_EQ(database_scalar("SELECT COUNT(*) FROM messages"), std::to_string(kMailbox));
  EXPECT_EQ(downloaded()["total"], kMailbox);

  // Removed with its mail kept, the count goes with the mailbox: a connection made again is counted
  // by its next pass.
  ASSERT_EQ(call("mail_account_remove", {{"id", account_}, {"deleteMessages", false}})["ok"], true);
  EXPECT_EQ(database_scalar("SELECT COUNT(*) FROM sync_state WHERE key LIKE 'mail.total.%'"), "0");
}

// The keyring lost the mailbox's password and the founder connects the same mailbox again (the
// address in other letter case): the mailbox keeps its one account, the new password serves it,
// and the next pass finds its mail already read instead of storing all of it a second time.
TEST_F(MailSyncProgram, AMailboxConnectedAgainKeepsItsOneAccountAndItsMail) {
  const ordered_json first = call("mail_sync_local");
  ASSERT_EQ(first["ok"], true) << first.dump();
  ASSERT_EQ(first["value"][0]["inserted"], 3);

  ASSERT_TRUE(platform::keychain_delete(platform::keychain_mail_service(), "mail." + account_));
  const ordered_json without = call("mail_sync_local");
  ASSERT_EQ(without["ok"], false) << without.dump();

  json args = support::imap_connect_args(*dovecot_);
  args["address"] = "Founder@ACME.example";
  const ordered_json again = call("mail_connect_imap", args);
  ASSERT_EQ(again["ok"], true) << again.dump();
  EXPECT_EQ(again["value"]["id"], account_);
  EXPECT_EQ(again["value"]["address"], "founder@acme.example");

  const ordered_json accounts = call("mail_accounts");
  ASSERT_EQ(accounts["ok"], true) << accounts.dump();
  ASSERT_EQ(accounts["value"].size(), 1u) << accounts.dump();
  EXPECT_EQ(accounts["value"][0]["id"], account_);

  const ordered_json read = call("mail_sync_local");
  ASSERT_EQ(read["ok"], true) << read.dump();
  ASSERT_EQ(read["value"].size(), 1u);
  EXPECT_EQ(read["value"][0]["account"], account_);
  EXPECT_EQ(read["value"][0]["inserted"], 0);
  EXPECT_EQ(database_scalar("SELECT COUNT(*) FROM messages"), "3");
  EXPECT_EQ(database_scalar("SELECT COUNT(*) FROM mail_accounts"), "1");

}

// A mailbox is its login on its server. Removed with its mail kept and connected again, or named by
// another of its addresses, it is taken up again: the same account with its cursor, no message
// stored a second time, and the founder's ruling on an ask of its mail still on that ask.
TEST_F(MailSyncProgram, AMailboxRemovedWithItsMailOrNamedByAnotherAddressIsTheSameAccount) {
  struct Case {
    std::string name;
    bool removed_first;
    std::string address;
  };
  const Case cases[] = {
      {"removed with its mail kept, then connected again", true, "founder@acme.example"},
      {"another address of the same login", false, "sales@acme.example"},
      {"removed with its mail kept, then another address of the same login", true,
       "Sales@acme.example"},
  };
  auto service = support::ensure_secret_service();
  ASSERT_TRUE(service) << service.error();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    support::TempDir home;
    const auto environment =
        support::imap_program_environment(home, *dovecot_, service.value()->bus_address);
    const auto database = test::program_database(home.path());
    auto run = [&](const std::string& cmd, const json& args = json::object()) {
      std::string err;
      ordered_json answer = support::call_kelm(environment, cmd, args, err);
      if (answer.is_null()) ADD_FAILURE() << cmd << ": " << err;
      return answer;
    };
    const ordered_json connected = run("mail_connect_imap", support::imap_connect_args(*dovecot_));
    ASSERT_EQ(connected["ok"], true) << connected.dump();
    const std::string account = connected["value"]["id"];
    const ordered_json first = run("mail_sync_local");
    ASSERT_EQ(first["ok"], true) << first.dump();
    ASSERT_EQ(first["value"][0]["inserted"], 3);

    // An ask of the mailbox's first conversation, ruled done by the founder.
    test::exec_on_file(database, R"sql(
      INSERT INTO obligations (id, account, chain_id, action_text, evidence_quote,
                               evidence_message_id, owed_by, ball_in_court, confidence,
                               first_seen_at, last_seen_at)
      SELECT 'ask', account, chain_id, 'send the budget', 'Could you send the budget?', id,
             'founder@acme.example', 'me', 0.9, received_at, received_at
      FROM messages WHERE subject = 'Budget')sql");
    const ordered_json ruled =
        run("ledger_rule", {{"id", "ask"}, {"verdict", "done"}, {"note", nullptr}});
    ASSERT_EQ(ruled["ok"], true) << ruled.dump();
    const std::string cursor =
        test::first_value_of_file(database, "SELECT cursor_json FROM mail_accounts");
    ASSERT_FALSE(cursor.empty());

    if (c.removed_first) {
      const ordered_json removed =
          run("mail_account_remove", {{"id", account}, {"deleteMessages", false}});
      ASSERT_EQ(removed["ok"], true) << removed.dump();
      ASSERT_EQ(test::first_value_of_file(database, "SELECT COUNT(*) FROM mail_accounts"), "0");
    }
    json args = support::imap_connect_args(*dovecot_);
    args["address"] = c.address;
    const ordered_json again = run("mail_connect_imap", args);
    ASSERT_EQ(again["ok"], true) << again.dump();
    EXPECT_EQ(again["value"]["id"], account);
    const ordered_json accounts = run("mail_accounts");
    ASSERT_EQ(accounts["value"].size(), 1u) << accounts.dump();
    EXPECT_EQ(accounts["value"][0]["id"], account);
    EXPECT_EQ(test::first_value_of_file(database, "SELECT cursor_json FROM mail_accounts"), cursor);

    const ordered_json read = run("mail_sync_local");
    ASSERT_EQ(read["ok"], true) << read.dump();
    ASSERT_EQ(read["value"].size(), 1u) << read.dump();
    EXPECT_EQ(read["value"][0]["account"], account);
    EXPECT_EQ(read["value"][0]["inserted"], 0);
    EXPECT_EQ(test::first_value_of_file(database, "SELECT COUNT(*) FROM messages"), "3");
    EXPECT_EQ(test::first_value_of_file(database, "SELECT COUNT(DISTINCT account) FROM messages"),
              "1");

    // The ask is the mailbox's again, and still done.
    const ordered_json asks =
        run("ledger_list", {{"account", account}, {"includeSettled", true}, {"limit", 50}});
    ASSERT_EQ(asks["ok"], true) << asks.dump();
    ASSERT_EQ(asks["value"].size(), 1u) << asks.dump();
    EXPECT_EQ(asks["value"][0]["id"], "ask");
    EXPECT_EQ(asks["value"][0]["standing"]["verdict"], "done") << asks.dump();
    const ordered_json open =
        run("ledger_list", {{"account", account}, {"includeSettled", false}, {"limit", 50}});
    EXPECT_EQ(open["value"], json::array()) << open.dump();
  }
}

// Eight other processes of the program save conversations into the same data folder while the
// mailbox is read pass after pass: a write waits for the others' moments with the file, so no
// pass and no save is ever answered "database is locked".
TEST_F(MailSyncProgram, PassesBesideEightWritingProcessesAreNeverRefusedTheFile) {
  std::vector<support::SeedMessage> seeds;
  const auto at = std::chrono::system_clock::now() - 72h;
  for (int i = 0; i < 150; ++i) {
    seeds.push_back({.content = message(fmt::format("Sender {} <s{}@client.example>", i % 40, i % 40),
                                        fmt::format("Update {}", i),
                                        fmt::format("Message-ID: <u{}@client.example>\r\n", i)),
                     .received = at + std::chrono::minutes(i)});
  }
  ASSERT_TRUE(dovecot_->seed_many("alice", seeds));

  const ordered_json first = call("mail_sync_local");
  ASSERT_EQ(first["ok"], true) << first.dump();
  ASSERT_EQ(first["value"][0]["inserted"], 153);

  // Each writer is a stream of whole `kelm --call chat_save` processes, one after the other, as a
  // script or another window of the program would save; each start of the program writes too.
  constexpr int kWriters = 8;
  constexpr int kSavesEach = 40;
  std::vector<std::vector<ordered_json>> saved(kWriters);
  std::atomic<int> writing{kWriters};
  std::vector<std::thread> writers;
  for (int w = 0; w < kWriters; ++w) {
    writers.emplace_back([&, w] {
      for (int k = 0; k < kSavesEach; ++k) {
        const json thread = {{"id", fmt::format("w{}-t{}", w, k % 6)}, {"account", "acct"},
                             {"agentId", "ag1"}, {"title", fmt::format("Thread {}", k)},
                             {"createdAt", "2026-01-01T00:00:00.000Z"}, {"updatedAt", "x"}};
        const json turn = {{"role", "user"}, {"text", fmt::format("note {} of writer {}", k, w)},
                           {"error", false}, {"stopped", false}};
        auto run = support::run_kelm(
            {"--call", "chat_save", json{{"thread", thread}, {"turns", {turn, turn}}}.dump()},
            environment_);
        saved[w].push_back(run && !run->lines.empty() ? run->lines.back()
                                                      : ordered_json(run ? run->err : run.error()));
      }
      --writing;
    });
  }

  // Passes go on while any writer still writes, at least five of them: each stores what the
  // server lists again (its newest message at least) and reads the flags, as every later pass does.
  std::vector<ordered_json> answers;
  for (int round = 0; round < 400 && (round < 5 || writing > 0); ++round) {
    answers.push_back(call("mail_sync_local"));
  }
  for (auto& writer : writers) writer.join();
  for (const auto& stream : saved) {
    ASSERT_EQ(stream.size(), static_cast<std::size_t>(kSavesEach));
    for (const auto& result : stream) EXPECT_EQ(result["ok"], true) << result.dump();
  }
  for (const auto& answer : answers) {
    EXPECT_EQ(answer["ok"], true) << answer.dump();
    EXPECT_EQ(answer.dump().find("locked"), std::string::npos) << answer.dump();
  }
  EXPECT_EQ(database_scalar("SELECT COUNT(*) FROM chat_threads"), std::to_string(kWriters * 6));
}

// One very large mail, in INBOX and again in Sent: reading it keeps the program's peak memory
// within a small multiple of the mail (four times it, and 150 MB for the program itself), and
// both copies are stored whole. The sanitizers' quarantine of freed memory is kept small for this
// run: by default it holds a quarter of a gigabyte of freed blocks resident, which is the
// sanitizer's and not the program's. A sanitized build's own shadow memory and allocator cost
// about three times a program's memory by the sanitizer's own account, so there the goal is
// three times as large; without sanitizers it is the goal itself.
#if defined(__SANITIZE_ADDRESS__)
constexpr long kSanitizerOverhead = 3;
#else
constexpr long kSanitizerOverhead = 1;
#endif

TEST_F(MailSyncProgram, AVeryLargeMailIsReadWithinItsMemoryGoalAndStoredWhole) {
  // Each pass reads the mail of its case alone: the one before is stored by then.
  struct Case {
    support::LargeBody kind;
    std::size_t mib;
    std::string subject;
    std::string whole;  // what each stored copy must hold
  };
  const std::vector<Case> cases = {
      {support::LargeBody::kPlainText, 60, "Large letter",
       "length(body) > 59 * 1048576 AND length(body_html) > 59 * 1048576"},
      {support::LargeBody::kHtml, 20, "Large newsletter",
       "length(body_html) > 19 * 1048576 AND length(body) > 8 * 1048576"},
  };
  auto at = std::chrono::system_clock::now() - 12h;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.subject);
    const std::size_t mail = c.mib << 20;
    {
      const std::string content = support::large_message(c.kind, mail, c.subject);
      ASSERT_TRUE(dovecot_->seed_many(
          "alice", {{.content = content, .received = at},
                    {.folder = "Sent", .content = content, .received = at + 1h}}));
    }
    at += 2h;
    auto environment = environment_;
    environment["ASAN_OPTIONS"] += ":quarantine_size_mb=16";
    auto measured =
        support::run_kelm_measured({"--call", "mail_sync_local", "{}"}, environment, dir_.path());
    ASSERT_TRUE(measured) << measured.error();
    ASSERT_EQ(measured->run.exit_code, 0) << measured->run.err;
    ASSERT_EQ(measured->run.lines.back()["ok"], true) << measured->run.lines.back().dump();

    // Both copies whole, each in its chain.
    EXPECT_EQ(database_scalar("SELECT COUNT(*) FROM messages WHERE subject = '" + c.subject +
                              "' AND " + c.whole + " AND chain_id IS NOT NULL"),
              "2");
    const long goal_kib =
        kSanitizerOverhead * static_cast<long>(4 * mail / 1024 + 150'000'000 / 1024);
    EXPECT_LE(measured->peak_kib, goal_kib)
        << "peak " << measured->peak_kib / 1024 << " MiB, goal " << goal_kib / 1024 << " MiB";
  }
}

}  // namespace
}  // namespace kelm::mail
