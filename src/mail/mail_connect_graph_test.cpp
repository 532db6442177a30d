#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/json_writer.h"
#include "index/accounts.h"
#include "index/forget.h"
#include "ingest/ms_sign_in.h"
#include "mail/commands.h"
#include "net/endpoints.h"
#include "net/http_client.h"
#include "platform/keychain.h"
#include "platform/keychain_memory.h"
#include "runtime/runtime.h"
#include "standins/microsoft.h"
#include "store/store.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"

namespace kelm::mail {
namespace {

using standins::MsFace;
using support::ScopedEnv;

// The founder's browser, on its own thread: the identity platform's page, then the redirect.
void browse_and_sign_in(std::string authorize) {
  net::HttpRequest request;
  request.url = std::move(authorize);
  auto page = net::http_send(request);
  // A page that isn't a 302 has no redirect to follow, so the thread just ends; the failure then
  // shows up in the result of the connect under test.
  if (!page || page->status != 302) return;
  net::HttpRequest redirect;
  redirect.url = net::find_header(page->headers, "location").value_or("");
  (void)net::http_send(redirect);
}

// Members are destroyed in reverse order of declaration, and several depend on it: the keychain
// scope refers to the keychain above it, and the endpoints variable names a file inside the
// temporary directory.
class MailConnectGraphTest : public ::testing::Test {
 protected:
  void SetUp() override {
    endpoints_.emplace("KELM_TEST_ENDPOINTS",
                       dir_.write_file("endpoints.json", microsoft_.endpoints().dump()).string());
    ASSERT_TRUE(net::init_endpoints());
    auto opened = store::open_store(dir_ / "index.sqlite3");
    ASSERT_TRUE(opened) << opened.error();
    index_ = std::make_shared<store::Index>(std::move(*opened));
  }
  void TearDown() override {
    // Destroying a std::thread that is still joinable calls std::terminate, so the threads are
    // joined here, before the vector is destroyed.
    for (auto& browser : browsers_) browser.join();
  }

  // Gives hooks whose browser starts a thread and returns at once. The caller isn't held up while
  // the page and the redirect are fetched. The lambda keeps a pointer to the fixture, so the hooks
  // must not outlive it.
  GraphConnectHooks signing_in() {
    GraphConnectHooks hooks;
    hooks.open_browser = [this](const std::string& url) -> Result<void> {
      browsers_.emplace_back(browse_and_sign_in, url);
      return ok();
    };
    return hooks;
  }

  // The answer as the page receives it.
  Result<nlohmann::ordered_json> connect(GraphConnectHooks hooks) {
    // Blocks the test thread until the call has finished, so the index and the keychain can be
    // read as soon as this returns.
    auto answer =
        runtime_.spawn_future(mail_connect_graph(runtime_, index_, std::move(hooks))).get();
    if (!answer) return fail(answer.error());
    return write_json(*answer);
  }

  // A failed listing is recorded as a test failure and then given as an empty list, so a test that
  // expects no rows still can't pass on an error.
  std::vector<index::MailAccountRow> rows() {
    auto listed = index::list_mail_accounts(index_->get()->get());
    EXPECT_TRUE(listed) << listed.error();
    return listed ? *listed : std::vector<index::MailAccountRow>{};
  }

  support::TempDir dir_;
  standins::MicrosoftService microsoft_;
  std::optional<ScopedEnv> endpoints_;
  ScopedEnv client_{"KELM_MS_CLIENT_ID", std::string(standins::kMsTestClientId)};
  runtime::Runtime runtime_;
  std::shared_ptr<store::Index> index_;
  platform::MemoryKeychain keychain_;
  platform::KeychainBackendScope keychain_scope_{keychain_};
  std::vector<std::thread> browsers_;
};

// The three cases share one index. The first two connect with different addresses and the third
// fails, which is why exactly two rows are expected at the end.
TEST_F(MailConnectGraphTest, TheAddressIsGraphsMailElseItsSignInName) {
  struct Case {
    nlohmann::json me;
    bool connects;
    std::string want;  // the address, or the sentence
  };
  // A text "mail" wins over the sign-in name and keeps its letter case and trailing space. A null
  // "mail" falls back to userPrincipalName, and a number with no sign-in name beside it gives the
  // error sentence.
  const Case cases[] = {
      {{{"mail", "Founder@Contoso.example "}, {"userPrincipalName", "f@contoso.example"}}, true, "Founder@Contoso.example "},
      {{{"mail", nullptr}, {"userPrincipalName", "f@contoso.onmicrosoft.example"}}, true, "f@contoso.onmicrosoft.example"},
      {{{"mail", 7}}, false, "Microsoft Graph did not return an address for this account"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.me.dump());
    microsoft_.set_me(c.me);
    auto answer = connect(signing_in());
    ASSERT_EQ(answer.has_value(), c.connects) << (answer ? answer->dump() : answer.error());
    // One comparison serves both outcomes: the address when the case connects, the error sentence
    // when it doesn't.
    EXPECT_EQ(answer ? (*answer)["address"].get<std::string>() : answer.error(), c.want);
  }
  // Two mailboxes (two addresses) are two accounts, each with its own entry.
  const auto connected = rows();
  ASSERT_EQ(connected.size(), 2u);
  for (const auto& row : connected) {
    EXPECT_EQ(row.auth_ref, "mail." + row.id);
    EXPECT_EQ(row.provider, "graph");
    // Connecting reads no mail, so there is no cursor until one is saved.
    EXPECT_EQ(row.cursor_json, std::nullopt);
    auto secret = platform::keychain_get(platform::keychain_mail_service(), row.auth_ref);
    // The first test is that the keychain answered, the second that it held an entry under this
    // name.
    ASSERT_TRUE(secret && *secret);
    EXPECT_TRUE(read_json_text<ingest::MsTokens>(**secret));
  }
}

// The keyring lost the mailbox's tokens and the founder signs in again (Graph giving the address in
// other letter case): the mailbox keeps its one account and its cursor, with the new tokens.
TEST_F(MailConnectGraphTest, ASecondSignInOfTheSameMailboxKeepsItsOneAccount) {
  microsoft_.set_me({{"mail", "founder@contoso.example"}});
  auto first = connect(signing_in());
  ASSERT_TRUE(first) << first.error();
  const std::string id = (*first)["id"];
  ASSERT_TRUE(index::save_mail_cursor(index_->get()->get(), id, R"({"inbox":"kept"})"));
  // With the entry gone, finding tokens at the end proves that the second sign-in wrote them.
  ASSERT_TRUE(platform::keychain_delete(platform::keychain_mail_service(), "mail." + id));

  microsoft_.set_me({{"mail", "Founder@CONTOSO.example"}});
  auto again = connect(signing_in());
  ASSERT_TRUE(again) << again.error();
  EXPECT_EQ((*again)["id"], id);
  // The stored spelling stays that of the first sign-in, although Graph now answers with other
  // capitals.
  EXPECT_EQ((*again)["address"], "founder@contoso.example");
  const auto connected = rows();
  ASSERT_EQ(connected.size(), 1u);
  EXPECT_EQ(connected[0].cursor_json, std::optional<std::string>(R"({"inbox":"kept"})"));
  auto secret = platform::keychain_get(platform::keychain_mail_service(), "mail." + id);
  ASSERT_TRUE(secret && *secret);
  EXPECT_TRUE(read_json_text<ingest::MsTokens>(**secret));
}

// Removed with its mail kept and signed in again, the mailbox is taken up under its own id with
// its cursor; removed with its mail, it comes back as a new mailbox read from the start.
TEST_F(MailConnectGraphTest, AMailboxRemovedWithItsMailKeptIsTakenUpAgainAndOneRemovedWithItIsNew) {
  // Both passes use the same index, so the first must leave nothing behind that the second could
  // take up.
  for (const bool mail_kept : {true, false}) {
    SCOPED_TRACE(mail_kept ? "mail kept" : "mail deleted");
    microsoft_.set_me({{"mail", "founder@contoso.example"}});
    auto first = connect(signing_in());
    ASSERT_TRUE(first) << first.error();
    const std::string id = (*first)["id"];
    store::Store& store = index_->get()->get();
    ASSERT_TRUE(index::save_mail_cursor(store, id, R"({"inbox":"kept"})"));
    // The last argument says whether the mail goes too, hence the negation: with mail_kept true it
    // is false and the messages stay.
    ASSERT_TRUE(index::delete_mail_account(store, id, !mail_kept));
    ASSERT_TRUE(rows().empty());

    auto again = connect(signing_in());
    ASSERT_TRUE(again) << again.error();
    const auto connected = rows();
    ASSERT_EQ(connected.size(), 1u);
    // Covers both passes: the ids must be equal when the mail was kept and must differ when it was
    // deleted.
    EXPECT_EQ((*again)["id"] == id, mail_kept);
    EXPECT_EQ(connected[0].id, (*again)["id"]);
    EXPECT_EQ(connected[0].cursor_json,
              mail_kept ? std::optional<std::string>(R"({"inbox":"kept"})") : std::nullopt);
    // Deletes the account with its mail, so the next pass really starts with an unknown mailbox.
    ASSERT_TRUE(index::delete_mail_account(store, connected[0].id, true));
  }
}

TEST_F(MailConnectGraphTest, GraphsRefusalOfTheAddressReadIsItsSentence) {
  // The sign-in itself goes through and the address read is what fails. The body is only spaces,
  // so there is no reason to quote and the sentence says so.
  microsoft_.script(MsFace::Graph, "GET", "/v1.0/me", {support::text_reply(401, "   ")});
  auto answer = connect(signing_in());
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error(), "Microsoft Graph refused the request (401 Unauthorized), without saying why.");
  EXPECT_TRUE(rows().empty());
  EXPECT_TRUE(keychain_.accounts(platform::keychain_mail_service()).empty());
}

TEST_F(MailConnectGraphTest, ABrowserThatNeverReturnsEndsTheWaitAndClosesThePort) {
  std::string opened;
  GraphConnectHooks hooks;
  hooks.deadline = std::chrono::milliseconds(300);
  // Records the address and starts no thread, so no redirect arrives and the 300 ms deadline ends
  // the wait.
  hooks.open_browser = [&](const std::string& url) -> Result<void> {
    opened = url;
    return ok();
  };
  auto answer = connect(hooks);
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error(), "the sign-in didn't complete — try again");
  const auto at = opened.find("redirect_uri=http%3A%2F%2F127.0.0.1%3A");
  ASSERT_NE(at, std::string::npos);
  net::HttpRequest late;
  // The searched text is 38 characters long, so the port starts at at + 38 and runs to the next
  // '&'. With at = 100 and '&' at 143, the length is 143 - 100 - 38 = 5 digits. If no '&'
  // followed, the count would be huge and substr would stop at the end of the string.
  late.url = "http://127.0.0.1:" + opened.substr(at + 38, opened.find('&', at) - at - 38) + "/?code=c&state=s";
  late.connect_timeout = std::chrono::seconds(2);
  late.total_timeout = std::chrono::seconds(2);
  // http_send gives a result for any HTTP status, so a failure here means that nothing answered on
  // the port. The two-second limits keep the check short.
  EXPECT_FALSE(net::http_send(late));

  GraphConnectHooks refusing;
  refusing.open_browser = [](const std::string&) -> Result<void> { return fail("no handler for http"); };
  auto refused = connect(refusing);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "could not open your browser: no handler for http");
  // Holds for both halves of the test: neither hook fetched the authorize address, and the program
  // itself asks Microsoft for nothing before a redirect arrives.
  EXPECT_TRUE(microsoft_.requests().empty());
}

}  // namespace
}  // namespace kelm::mail
