/*
 * Starts a Dovecot server for each test and checks it from two sides: through the methods of the
 * server object and through libcurl as an ordinary mail client. The tests change mail or flags on
 * one side and mostly read the result back on the other. Both sides report failure as a Result
 * with an error text, so a refused exchange can be compared with the exact text libcurl has for
 * the expected code.
 */
#include "support/dovecot.h"

#include <curl/curl.h>
#include <date/date.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <string>

namespace kelm::support {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::UnorderedElementsAre;

// The lines end in CRLF because the fetched message is compared with this text byte for byte.
constexpr std::string_view kMessage =
    "From: Bea <bea@example.com>\r\n"
    "To: alice@example.com\r\n"
    "Subject: Quarterly numbers\r\n"
    "Message-ID: <q1@example.com>\r\n"
    "\r\n"
    "See attached.\r\n";

// libcurl may deliver one answer in several calls, so each piece is appended. The data has no
// terminating null, hence the explicit length. Returning any other count than the one received
// would make libcurl abort the transfer with a write error.
size_t collect(char* data, size_t size, size_t count, void* out) {
  static_cast<std::string*>(out)->append(data, size * count);
  return size * count;
}

// The defaults are the login of the account the tests seed mail for, so a call names a password
// just to get it wrong. Designated initializers must follow the order of these fields.
struct ImapCall {
  std::string url{};
  std::string ca_file{};
  std::string command{};  // empty: the URL's own fetch or list
  std::string user = "alice";
  std::string password = "secret123";
};

// One IMAP exchange through libcurl, verifying the server against `ca_file` alone.
Result<std::string> imap(const ImapCall& call) {
  CURL* curl = curl_easy_init();
  std::string body;
  curl_easy_setopt(curl, CURLOPT_URL, call.url.c_str());
  curl_easy_setopt(curl, CURLOPT_USERNAME, call.user.c_str());
  curl_easy_setopt(curl, CURLOPT_PASSWORD, call.password.c_str());
  curl_easy_setopt(curl, CURLOPT_CAINFO, call.ca_file.c_str());
  // libcurl can be built with a default folder of trusted certificates. Without this reset that
  // folder could vouch for the server too, and the check against `ca_file` alone would prove
  // nothing.
  curl_easy_setopt(curl, CURLOPT_CAPATH, nullptr);
  curl_easy_setopt(curl, CURLOPT_SSL_VERIFYPEER, 1L);
  // The value 2 demands that the certificate names the host of the URL, here a numeric loopback
  // address.
  curl_easy_setopt(curl, CURLOPT_SSL_VERIFYHOST, 2L);
  curl_easy_setopt(curl, CURLOPT_TIMEOUT, 30L);
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, collect);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &body);
  // A folder in the URL is selected before the custom command is sent, so a command such as UID
  // FETCH acts on that folder.
  if (!call.command.empty()) curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, call.command.c_str());
  const CURLcode code = curl_easy_perform(curl);
  curl_easy_cleanup(curl);
  if (code != CURLE_OK) return fail(curl_easy_strerror(code));
  return body;
}

class DovecotTest : public ::testing::Test {
 protected:
  // A fatal failure here makes GoogleTest skip the test body, which is why the tests use server_
  // without checking it.
  void SetUp() override {
    auto started = Dovecot::start();
    ASSERT_TRUE(started.has_value()) << started.error();
    server_ = std::move(*started);
  }
  // The path is put right behind the port, so it must be empty or begin with a slash.
  std::string imaps(std::string_view path) const {
    return "imaps://127.0.0.1:" + std::to_string(server_->imaps_port()) + std::string(path);
  }
  std::string imap_plain(std::string_view path) const {
    return "imap://127.0.0.1:" + std::to_string(server_->imap_port()) + std::string(path);
  }
  std::string ca() const { return server_->certificate().string(); }

  // GoogleTest builds a new fixture for each test, so no test sees the folders, flags or UIDs of
  // another.
  std::unique_ptr<Dovecot> server_;
};

TEST_F(DovecotTest, ServesSeededMailOverImapsAndPlainImap) {
  ASSERT_TRUE(server_->seed("alice", {.content = std::string(kMessage)}).has_value());
  ASSERT_TRUE(server_->create_folder("alice", "Archive").has_value());

  for (const auto& base : {imaps(""), imap_plain("")}) {
    SCOPED_TRACE(base);
    // A URL without a folder makes libcurl send LIST. The quoted dot in the expected lines is the
    // separator between folder levels.
    auto list = imap({.url = base + "/", .ca_file = ca()});
    ASSERT_TRUE(list.has_value()) << list.error();
    EXPECT_THAT(*list, HasSubstr("\".\" INBOX\r\n")) << *list;
    EXPECT_THAT(*list, HasSubstr("\".\" Archive\r\n")) << *list;

    auto message = imap({.url = base + "/INBOX;UID=1", .ca_file = ca()});
    ASSERT_TRUE(message.has_value()) << message.error();
    EXPECT_EQ(*message, kMessage);
  }
}

TEST_F(DovecotTest, IsTrustedThroughItsOwnCertificateOnly) {
  // NOOP changes nothing, but it still needs the TLS handshake, the login and the selected folder
  // to succeed.
  auto trusted = imap({.url = imaps("/INBOX"), .ca_file = ca(), .command = "NOOP"});
  EXPECT_TRUE(trusted.has_value()) << trusted.error();

  // The expected error is that of a failed verification, so the bundle at this path has to exist
  // and load.
  auto public_roots = imap(
      {.url = imaps("/INBOX"), .ca_file = "/etc/ssl/certs/ca-certificates.crt", .command = "NOOP"});
  ASSERT_FALSE(public_roots.has_value());
  EXPECT_EQ(public_roots.error(), curl_easy_strerror(CURLE_PEER_FAILED_VERIFICATION));

  auto wrong_password =
      imap({.url = imaps("/INBOX"), .ca_file = ca(), .command = "NOOP", .password = "wrong"});
  ASSERT_FALSE(wrong_password.has_value());
  EXPECT_EQ(wrong_password.error(), curl_easy_strerror(CURLE_LOGIN_DENIED));
}

TEST_F(DovecotTest, SeedsFoldersFlagsAndInternalDateAndNumbersInSeedingOrder) {
  const auto received = date::sys_days{date::year{2024} / 1 / 2} + 3h + 4min + 5s;
  std::vector<std::uint32_t> uids;
  for (int i = 0; i < 3; ++i) {
    // With i = 1 the second message is dated 03:04:05 plus one minute, which gives the 03:05:05
    // expected for UID 2 below.
    auto uid = server_->seed("alice", {.folder = "Archive.2024",
                                       .content = std::string(kMessage),
                                       .flags = {"\\Seen", "\\Flagged", "$Important"},
                                       .received = received + std::chrono::minutes(i)});
    ASSERT_TRUE(uid.has_value()) << uid.error();
    uids.push_back(*uid);
  }
  EXPECT_THAT(uids, ElementsAre(1u, 2u, 3u));

  auto folders = server_->folders("alice");
  ASSERT_TRUE(folders.has_value()) << folders.error();
  // Archive is listed although mail was seeded just into Archive.2024: the parent folder counts as
  // well.
  EXPECT_THAT(*folders, UnorderedElementsAre("INBOX", "Archive", "Archive.2024"));

  auto fetched = imap({.url = imaps("/Archive.2024"),
                       .ca_file = ca(),
                       .command = "UID FETCH 2 (FLAGS INTERNALDATE)"});
  ASSERT_TRUE(fetched.has_value()) << fetched.error();
  EXPECT_THAT(*fetched, HasSubstr("INTERNALDATE \"02-Jan-2024 03:05:05 +0000\"")) << *fetched;
  EXPECT_THAT(*fetched, HasSubstr("\\Seen")) << *fetched;
  EXPECT_THAT(*fetched, HasSubstr("\\Flagged")) << *fetched;
  EXPECT_THAT(*fetched, HasSubstr("$Important")) << *fetched;
}

TEST_F(DovecotTest, ChangesFlagsAndExpungesBehindTheClientsBack) {
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(server_->seed("alice", {.content = std::string(kMessage)}).has_value());
  }
  ASSERT_TRUE(
      server_->change_flags("alice", "INBOX", 1, FlagChange::Add, {"\\Seen", "Later"}).has_value());
  ASSERT_TRUE(
      server_->change_flags("alice", "INBOX", 2, FlagChange::Replace, {"\\Answered"}).has_value());
  // This has to follow the Add above: message 1 gains \Seen and Later, then loses Later, and must
  // keep \Seen.
  ASSERT_TRUE(
      server_->change_flags("alice", "INBOX", 1, FlagChange::Remove, {"Later"}).has_value());
  ASSERT_TRUE(server_->expunge("alice", "INBOX", 3).has_value());

  auto messages = server_->messages("alice", "INBOX");
  ASSERT_TRUE(messages.has_value()) << messages.error();
  ASSERT_EQ(messages->size(), 2u);
  EXPECT_EQ((*messages)[0].uid, 1u);
  EXPECT_THAT((*messages)[0].flags, ::testing::Contains("\\Seen"));
  EXPECT_THAT((*messages)[0].flags, ::testing::Not(::testing::Contains("Later")));
  EXPECT_EQ((*messages)[1].uid, 2u);
  EXPECT_THAT((*messages)[1].flags, ::testing::Contains("\\Answered"));

  // The same state seen by a client: message 2 alone carries \Answered.
  auto searched = imap({.url = imaps("/INBOX"), .ca_file = ca(), .command = "UID SEARCH ANSWERED"});
  ASSERT_TRUE(searched.has_value()) << searched.error();
  EXPECT_EQ(*searched, "* SEARCH 2\r\n");
}

TEST_F(DovecotTest, RefusesToSeedAFlagOnlyTheServerSets) {
  auto uid = server_->seed("alice", {.content = std::string(kMessage), .flags = {"\\Recent"}});
  ASSERT_FALSE(uid.has_value());
  EXPECT_EQ(uid.error(), "cannot seed a message with the flag \\Recent");
}

TEST_F(DovecotTest, StopLeavesNoServerProcessBehind) {
  // The pid is read while the server runs, because it also names the process group that is checked
  // after the stop.
  const pid_t master = server_->pid();
  auto session = imap({.url = imaps("/INBOX"), .ca_file = ca(), .command = "NOOP"});
  ASSERT_TRUE(session.has_value()) << session.error();
  ASSERT_TRUE(process_group_alive(master));

  server_->stop();
  EXPECT_FALSE(process_group_alive(master));
  // The plain port is used so that the failure is the refused connection itself, before any TLS.
  auto refused = imap({.url = imap_plain("/INBOX"), .ca_file = ca(), .command = "NOOP"});
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error(), curl_easy_strerror(CURLE_COULDNT_CONNECT));

  // What fails after the server went away says so, with the end of its log.
  auto seeded = server_->seed("alice", {.content = std::string(kMessage)});
  ASSERT_FALSE(seeded.has_value());
  EXPECT_THAT(seeded.error(), HasSubstr("Dovecot itself had ended (killed by signal 9); its log:"));
}

}  // namespace
}  // namespace kelm::support
