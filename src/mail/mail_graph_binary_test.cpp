// A Microsoft mailbox through the built program: `kelm --call mail_connect_graph` signs in through
// the desktop's browser (a fake one the test drives), then `mail_sync_local` reads the mailbox from
// the Microsoft stand-in, with a real Secret Service holding the tokens.

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <thread>

#include <nlohmann/json.hpp>

#include "ingest/ms_sign_in.h"
#include "net/http_client.h"
#include "platform/keychain.h"
#include "standins/microsoft.h"
#include "store/store.h"
#include "support/child_process.h"
#include "support/fake_program.h"
#include "support/kelm_process.h"
#include "support/secret_service.h"
#include "support/temp_dir.h"

namespace kelm::mail {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using standins::graph_message;
using standins::MsFace;

// Path of the inbox delta read, used to script a reply for that one request.
constexpr std::string_view kInboxPath = "/v1.0/me/mailFolders/inbox/messages/delta";

// Runs the built program in an environment made for the test and plays the browser itself. The
// program starts a fake browser that records the address it was given; connect() picks that
// address up and hands it to the test, which makes the HTTP requests. The results are then read
// from outside, through the database file and the keyring.
class GraphProgram : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    auto service = support::ensure_secret_service();
    ASSERT_TRUE(service) << service.error();
  }

  void SetUp() override {
    // Asked again for each test because the bus address is needed for the program's environment.
    auto service = support::ensure_secret_service();
    ASSERT_TRUE(service) << service.error();
    env_ = support::kelm_environment(dir_.path());
    env_["KELM_TEST_ENDPOINTS"] = dir_.write_file("endpoints.json", microsoft_.endpoints().dump()).string();
    env_["KELM_MS_CLIENT_ID"] = std::string(standins::kMsTestClientId);
    env_["DBUS_SESSION_BUS_ADDRESS"] = service.value()->bus_address;
    // The desktop knows one handler for http links: the fake browser, which records its address.
    env_["XDG_DATA_DIRS"] = dir_.make_dir("system/share").string();
    // Both system directories are fresh and empty, so handlers installed on the machine can't be
    // chosen in place of the fake browser.
    env_["XDG_CONFIG_DIRS"] = dir_.make_dir("system/xdg").string();
    const std::filesystem::path data(env_["XDG_DATA_HOME"]);
    const std::filesystem::path config(env_["XDG_CONFIG_HOME"]);
    std::filesystem::create_directories(data / "applications");
    std::filesystem::create_directories(config);
    // The desktop replaces %u in Exec with the address, which is why a recorded run has two
    // arguments: the program and the address. The temporary stream is closed at the end of the
    // statement, so the file is complete before anything reads it.
    std::ofstream(data / "applications" / "kelm-test-browser.desktop")
        << "[Desktop Entry]\nType=Application\nName=Test browser\nExec=" << browser_.executable().string()
        << " %u\nMimeType=x-scheme-handler/http;\nNoDisplay=true\n";
    // Names the entry above as the default for http links, so the choice doesn't rest on how the
    // desktop ranks its candidates.
    std::ofstream(config / "mimeapps.list") << "[Default Applications]\nx-scheme-handler/http=kelm-test-browser.desktop\n";
    // The fake browser ignores its input and exits with code 0. It fetches nothing; the requests
    // are made by the function passed to connect().
    browser_.script(support::Behaviour{{}, 0, support::Ending::Exit, support::InputUse::Ignore});

    // The inbox gets three messages, so with two to a page its first read has to follow on to a
    // second page.
    microsoft_.set_page_size(2);
    microsoft_.add_message("inbox", graph_message("AAMk-1", "alice@fabrikam.example", "Offer",
                                                  "2026-03-02T09:00:00Z", "<p>Can you send the deck?</p>", "conv-1"));
    // Sent by the mailbox's owner but lying in the inbox: it checks that the direction comes from
    // the sender and not from the folder.
    microsoft_.add_message("inbox", graph_message("AAMk-2", "founder@contoso.example", "Note to self",
                                                  "2026-03-02T09:05:00Z", "<p>remember</p>", "conv-2"));
    microsoft_.add_message("inbox", graph_message("AAMk-3", "bob@fabrikam.example", "Hello", "2026-03-02T09:10:00Z",
                                                  "<p>hello</p>", "conv-3"));
    // Shares conv-1 with the first inbox message, so a chain across two folders can be checked.
    microsoft_.add_message("sentitems", graph_message("AAMk-4", "founder@contoso.example", "RE: Offer",
                                                      "2026-03-02T10:00:00Z", "<p>Here it is</p>", "conv-1"));
  }

  void TearDown() override {
    // The keyring isn't in the temporary directory and would keep these entries after the test.
    // The result is dropped because an entry that is already gone is no problem here.
    for (const auto& account : accounts_) {
      (void)platform::keychain_delete(platform::keychain_mail_service(), "mail." + account);
    }
  }

  // Runs mail_connect_graph while playing the browser: `answer` gets the authorize address and the
  // loopback port and sends the redirect (or nothing).
  template <class Answer>
  nlohmann::ordered_json connect(Answer answer) {
    support::ProgramCall call;
    call.argv = {support::kelm_binary().string(), "--call", "mail_connect_graph", "{}"};
    call.environment = env_;
    // Raises the run number that the next line and the polling below also use, so a second connect
    // in one test gets files of its own.
    const auto out = dir_ / ("connect" + std::to_string(++runs_) + ".out");
    const auto err = dir_ / ("connect" + std::to_string(runs_) + ".err");
    auto child = support::start_program(call, out, err);
    EXPECT_TRUE(child) << child.error();
    if (!child) return nullptr;
    std::string authorize;
    // Waits at most 400 × 50 ms, about 20 seconds. It stops early if the program exits, as it does
    // when it refuses before opening a browser.
    for (int i = 0; i < 400 && authorize.empty() && child->running(); ++i) {
      auto seen = browser_.invocations();
      // The recorded runs add up over a test, so the second connect waits until there are two.
      // Taking the last one sooner would give it the first connect's address, whose port belongs
      // to a program that has ended.
      if (seen && seen->size() >= static_cast<std::size_t>(runs_) && seen->back().argv.size() == 2) {
        authorize = seen->back().argv[1];
      } else {
        std::this_thread::sleep_for(50ms);
      }
    }
    // Runs while the program is still waiting for the redirect. With no address there is nothing
    // to answer, and the program's own output then tells what went wrong.
    if (!authorize.empty()) answer(authorize);
    auto ended = child->wait(30s);
    EXPECT_TRUE(ended) << ended.error();
    auto text = support::read_text_file(out);
    EXPECT_TRUE(text && !text->empty()) << support::read_text_file(err).value_or("");
    if (!text || text->empty()) return nullptr;
    std::string line = *text;
    while (!line.empty() && line.back() == '\n') line.pop_back();
    // Keeps the last line, which holds the answer. For "a\nb" the last break is at 1, so the text
    // from 2 on remains; with no break the whole text is kept.
    line = line.substr(line.find_last_of('\n') == std::string::npos ? 0 : line.find_last_of('\n') + 1);
    auto last = nlohmann::ordered_json::parse(line);
    // The exit code must agree with the answer: 0 when ok is true, otherwise 1. A failed wait
    // gives -2, which matches neither.
    EXPECT_EQ(ended ? ended->exit_code : -2, last["ok"] == true ? 0 : 1);
    // Remembered so that TearDown can remove the tokens from the keyring.
    if (last["ok"] == true) accounts_.push_back(last["value"]["id"]);
    return last;
  }

  // The founder signs in: the identity platform's page sends the browser on to the loopback port.
  static void sign_in(const std::string& authorize) {
    // An ASSERT in here leaves just this function, not the test. connect() then goes on to wait
    // for the program, and the failure is already recorded.
    net::HttpRequest request;
    request.url = authorize;
    auto page = net::http_send(request);
    ASSERT_TRUE(page) << page.error();
    ASSERT_EQ(page->status, 302) << page->body;
    net::HttpRequest redirect;
    redirect.url = net::find_header(page->headers, "location").value_or("");
    auto done = net::http_send(redirect);
    ASSERT_TRUE(done) << done.error();
    // The loopback page answers 200 to a sign-in it accepts; a redirect it refuses gets 400, as a
    // later test shows.
    EXPECT_EQ(done->status, 200) << done->body;
  }

  nlohmann::ordered_json call(const std::string& name, const std::string& args = "{}") {
    auto ran = support::run_kelm({"--call", name, args}, env_);
    EXPECT_TRUE(ran) << ran.error();
    if (!ran || ran->lines.empty()) return nullptr;
    return ran->lines.back();
  }

  // Gives the first column of the rows, one row to a line, "NULL" for a null and "none" when there
  // are no rows. Errors come back as text too, so a comparison fails with the reason in view.
  std::string database_scalar(std::string_view sql) {
    auto store = store::open_store(database());
    if (!store) return "error: " + store.error();
    auto lock = store::lock_store(**store);
    if (!lock) return "error: " + lock.error();
    auto statement = (*lock)->prepare(sql);
    if (!statement) return "error: " + statement.error();
    std::string out;
    bool any = false;
    while (true) {
      auto row = statement->step();
      if (!row) return "error: " + row.error();
      if (!*row) break;
      if (any) out += "\n";
      any = true;
      out += statement->is_null(0) ? "NULL" : statement->text(0);
    }
    // The flag tells an empty value from a missing row: a row holding "" gives "", no row gives
    // "none". Checks that expect "" therefore also prove that the row exists.
    return any ? out : "none";
  }
  std::filesystem::path database() const {
    // Has to match the home directory layout that the program gets from its environment; its data
    // folder bears the keychain service's name.
    return dir_.path() / "home/.local/share" / std::string(platform::keychain_service()) / "index.sqlite3";
  }

  ingest::MsTokens stored_tokens(const std::string& account) {
    auto stored = platform::keychain_get(platform::keychain_mail_service(), "mail." + account);
    EXPECT_TRUE(stored && *stored) << (stored ? "nothing stored" : stored.error());
    // A missing entry is parsed as an empty string, which fails as JSON and yields empty tokens,
    // so the caller can carry on without a bad dereference.
    auto tokens = read_json_text<ingest::MsTokens>(stored && *stored ? **stored : "");
    EXPECT_TRUE(tokens) << tokens.error();
    return tokens ? *tokens : ingest::MsTokens{};
  }

  support::TempDir dir_;
  standins::MicrosoftService microsoft_;
  support::Environment env_;
  // Built from dir_, so it must stay declared after it.
  support::FakeProgram browser_{dir_ / "bin", "browser"};
  int runs_ = 0;
  std::vector<std::string> accounts_;
};

TEST_F(GraphProgram, ConnectsThroughTheBrowserThenReadsTheMailboxAndThenOnlyTheDelta) {
  const auto connected = connect(sign_in);
  ASSERT_EQ(connected["ok"], true) << connected.dump();
  const auto& account = connected["value"];
  EXPECT_EQ(account["provider"], "graph");
  EXPECT_EQ(account["address"], "founder@contoso.example");
  EXPECT_EQ(account["lastSyncAt"], nullptr);
  EXPECT_EQ(account["imapHost"], nullptr);
  const std::string id = account["id"];
  const auto signed_in = stored_tokens(id);
  EXPECT_TRUE(signed_in.access_token.starts_with("ms-at-"));
  // Joining anything to NULL with || gives NULL in SQL, so IFNULL keeps the line readable while
  // there is no cursor yet.
  EXPECT_EQ(database_scalar("SELECT provider || '|' || auth_ref || '|' || IFNULL(cursor_json, 'null') FROM mail_accounts"),
            "graph|mail." + id + "|null");

  const auto first = call("mail_sync_local");
  ASSERT_EQ(first["ok"], true) << first.dump();
  ASSERT_EQ(first["value"].size(), 1u);
  // Three inbox messages and one sent message.
  EXPECT_EQ(first["value"][0]["inserted"], 4);
  // The id is made of the provider, the account and Graph's own id. Bodies are expected as plain
  // text without the HTML tags, and ORDER BY fixes the order for the comparison.
  EXPECT_EQ(database_scalar("SELECT id || '|' || IFNULL(direction, '-') || '|' || body FROM messages ORDER BY id"),
            "graph:" + id + ":AAMk-1|in|Can you send the deck?\n" +
            "graph:" + id + ":AAMk-2|out|remember\n" +
            "graph:" + id + ":AAMk-3|in|hello\n" +
            "graph:" + id + ":AAMk-4|out|Here it is");
  EXPECT_EQ(database_scalar("SELECT COUNT(DISTINCT chain_id) FROM messages WHERE id LIKE '%AAMk-1' OR id LIKE '%AAMk-4'"),
            "1");
  EXPECT_EQ(database_scalar("SELECT value FROM sync_state WHERE key = 'mailboxes.last_trouble'"), "");

  // The access token has expired by the next pass: it is renewed once, and the renewed set is
  // what the keyring holds afterwards.
  microsoft_.expire_access_tokens();
  microsoft_.add_message("inbox", graph_message("AAMk-5", "carol@fabrikam.example", "Later",
                                                "2026-03-03T09:00:00Z", "<p>new</p>", "conv-5"));
  // Counted before the second pass, so that the loop below looks at that pass's requests and skips
  // the first full read, which had no delta token to send.
  const std::size_t before = microsoft_.requests_under(MsFace::Graph, "/v1.0/me/mailFolders/").size();
  const auto second = call("mail_sync_local");
  ASSERT_EQ(second["ok"], true) << second.dump();
  ASSERT_EQ(second["value"].size(), 1u);
  EXPECT_EQ(second["value"][0]["inserted"], 1);
  // The four older messages must not come back as updates.
  EXPECT_EQ(second["value"][0]["updated"], 0);
  const auto folder_requests = microsoft_.requests_under(MsFace::Graph, "/v1.0/me/mailFolders/");
  for (std::size_t i = before; i < folder_requests.size(); ++i) {
    EXPECT_NE(folder_requests[i].query.find("deltatoken="), std::string::npos) << folder_requests[i].query;
  }
  const auto renewed = stored_tokens(id);
  EXPECT_NE(renewed.access_token, signed_in.access_token);
  EXPECT_NE(renewed.refresh_token, signed_in.refresh_token);
  // One request exchanged the sign-in code and one renewed the expired token. A third would mean
  // that the renewed set wasn't reused within the pass.
  EXPECT_EQ(microsoft_.requests_to(MsFace::Login, "/common/oauth2/v2.0/token").size(), 2u);

  // No token reached the database file (the debug-call log included).
  std::string bytes;
  // Takes in the files beside the database as well, since SQLite can keep recent writes in a
  // separate log file next to it.
  for (const auto& entry : std::filesystem::directory_iterator(database().parent_path())) {
    std::ifstream file(entry.path(), std::ios::binary);
    bytes.append(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
  }
  // Searching an empty string would find no token either, and the checks below would pass without
  // having looked at anything.
  ASSERT_FALSE(bytes.empty());
  for (const auto& secret : {signed_in.access_token, signed_in.refresh_token, renewed.access_token,
                             renewed.refresh_token}) {
    EXPECT_EQ(bytes.find(secret), std::string::npos) << secret;
  }
  // Shows that calls to the token address were logged, so the search above had real entries to go
  // through.
  EXPECT_NE(database_scalar("SELECT COUNT(*) FROM debug_calls WHERE path LIKE '%/oauth2/v2.0/token'"), "0");
}

TEST_F(GraphProgram, ThrottlingAndAnExpiredDeltaLinkGiveTheirSentencesInTheMailboxSettings) {
  const auto connected = connect(sign_in);
  ASSERT_EQ(connected["ok"], true) << connected.dump();
  // A full pass first, so that both folders have a delta link that can expire later.
  ASSERT_EQ(call("mail_sync_local")["ok"], true);

  auto throttled = support::json_reply(429, R"({"error":{"code":"ApplicationThrottled"}})");
  throttled.headers.emplace_back("Retry-After", "120");
  // Scripts a single reply for the inbox read. A wait of 120 seconds is longer than a pass
  // accepts, so the call fails at once with the sentence instead of sleeping.
  microsoft_.script(MsFace::Graph, "GET", std::string(kInboxPath), {throttled});
  const auto limited = call("mail_sync_local");
  const std::string throttling =
      "Microsoft Graph is throttling this mailbox and asked for 120 seconds, longer than one pass will wait; "
      "the next pass retries.";
  ASSERT_EQ(limited["ok"], false) << limited.dump();
  EXPECT_EQ(limited["error"], throttling);
  // The same sentence is kept in the database, where it outlives the failed call.
  EXPECT_EQ(database_scalar("SELECT value FROM sync_state WHERE key = 'mailboxes.last_trouble'"), throttling);

  microsoft_.expire_delta_links();
  const auto recovered = call("mail_sync_local");
  ASSERT_EQ(recovered["ok"], true) << recovered.dump();
  // A pass that succeeds empties the stored trouble but leaves the row in place.
  EXPECT_EQ(database_scalar("SELECT value FROM sync_state WHERE key = 'mailboxes.last_trouble'"), "");
  const std::string recovery = database_scalar("SELECT value FROM sync_state WHERE key = 'mailboxes.last_recovery'");
  // Searched for inside the value because other text may stand before the first separator. Both
  // folders are named, the Inbox first, since both links had expired.
  EXPECT_NE(recovery.find(" · restarted the Inbox sync from the beginning (Microsoft had expired its sync token) · "
                          "restarted the Sent Items sync from the beginning (Microsoft had expired its sync token)"),
            std::string::npos)
      << recovery;
}

TEST_F(GraphProgram, ARedirectThatIsNotTheSignInsOwnFailsWithItsSentence) {
  struct Case {
    std::string query;
    std::string sentence;
  };
  // The first redirect carries a code but the wrong state; the second carries a refusal, whose %20
  // must be shown as a space in the sentence.
  const Case cases[] = {
      {"code=forged&state=not-the-one", "this redirect does not match the sign-in that was started"},
      {"error=access_denied&error_description=The%20user%20cancelled", "access_denied: The user cancelled"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.query);
    const auto failed = connect([&](const std::string& authorize) {
      const auto at = authorize.find("redirect_uri=http%3A%2F%2F127.0.0.1%3A");
      ASSERT_NE(at, std::string::npos) << authorize;
      // The searched prefix is 38 characters long, so the port begins there and ends before the
      // next '&'.
      const std::string port = authorize.substr(at + 38, authorize.find('&', at) - at - 38);
      net::HttpRequest request;
      request.url = "http://127.0.0.1:" + port + "/?" + c.query;
      auto page = net::http_send(request);
      ASSERT_TRUE(page) << page.error();
      // The browser is told 400 while the program ends with the sentence checked below, so both
      // sides learn of the failure.
      EXPECT_EQ(page->status, 400);
    });
    EXPECT_EQ(failed["ok"], false);
    EXPECT_EQ(failed["error"], c.sentence);
  }
  // No token request was made, so the forged code was dropped before it could be exchanged.
  EXPECT_TRUE(microsoft_.requests_to(MsFace::Login, "/common/oauth2/v2.0/token").empty());
  EXPECT_EQ(database_scalar("SELECT COUNT(*) FROM mail_accounts"), "0");
}

TEST_F(GraphProgram, WithoutAnAppRegistrationNoBrowserIsStarted) {
  // The environment belongs to this test's fixture, so removing the variable affects no other
  // test.
  env_.erase("KELM_MS_CLIENT_ID");
  // Uses call() rather than connect(), since there should be no browser run to wait for.
  const auto refused = call("mail_connect_graph");
  EXPECT_EQ(refused["ok"], false);
  EXPECT_TRUE(refused["error"].get<std::string>().starts_with(
      "this install has no Microsoft app registration yet — set KELM_MS_CLIENT_ID to the application"));
  auto runs = browser_.invocations();
  ASSERT_TRUE(runs) << runs.error();
  // The refusal has to come before the browser is opened, so the fake one must have no recorded
  // run.
  EXPECT_TRUE(runs->empty());
}

}  // namespace
}  // namespace kelm::mail
