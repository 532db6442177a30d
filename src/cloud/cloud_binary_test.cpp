// The sign-in commands and the deep-link completion through the built program, as the page and
// the browser reach them.

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>

#include <nlohmann/json.hpp>

#include "cloud/tokens.h"
#include "core/build_settings.h"
#include "net/http_client.h"
#include "platform/keychain.h"
#include "standins/account_service.h"
#include "support/fake_program.h"
#include "support/kelm_process.h"
#include "support/secret_service.h"
#include "support/temp_dir.h"
#include "support/websocket_client.h"

namespace kelm::cloud {
namespace {

using standins::Face;

constexpr std::string_view kPrintedAddress = "Open this address in your browser to continue: ";

// The program in a private home whose desktop knows no handler for any link: the system's own
// application folders are hidden from it, so no real browser can start.
support::Environment program_environment(const support::TempDir& dir, const standins::AccountService& service) {
  auto env = support::kelm_environment(dir.path());
  env["KELM_TEST_ENDPOINTS"] = dir.write_file("endpoints.json", service.endpoints_json()).string();
  env["XDG_DATA_DIRS"] = dir.make_dir("system/share").string();
  env["XDG_CONFIG_DIRS"] = dir.make_dir("system/xdg").string();
  return env;
}

// serve mode's first line is http://127.0.0.1:PORT/#token=TOKEN.
struct ServeAddress {
  std::uint16_t port = 0;
  std::string token;
};
Result<ServeAddress> read_serve_address(const std::filesystem::path& out, const std::filesystem::path& err) {
  auto text = support::wait_for_text(out, "\n", std::chrono::seconds(20));
  if (!text) return fail(text.error() + support::read_text_file(err).value_or(""));
  const std::string address = text->substr(0, text->find('\n'));
  const auto slash = address.find("/#token=");
  if (!address.starts_with("http://127.0.0.1:") || slash == std::string::npos) return fail("not an address: " + address);
  return ServeAddress{static_cast<std::uint16_t>(std::stoi(address.substr(17, slash - 17))), address.substr(slash + 8)};
}

// The next message of the page's connection that `wanted` accepts; the ones before it are passed
// over (a sign-in starts passes whose events may come first).
template <class Wanted>
nlohmann::ordered_json receive_until(support::WebSocketClient& client, Wanted wanted) {
  for (int i = 0; i < 50; ++i) {
    auto text = client.receive();
    if (!text) break;
    auto message = nlohmann::ordered_json::parse(*text);
    if (wanted(message)) return message;
  }
  return nullptr;
}

class CloudBinary : public ::testing::Test {
 protected:
  CloudBinary() : env_(program_environment(dir_, service_)) {}

  support::KelmRun call(const std::string& command) {
    auto ran = support::run_kelm({"--call", command, "{}"}, env_);
    EXPECT_TRUE(ran) << ran.error();
    return ran.value_or(support::KelmRun{});
  }

  support::TempDir dir_;
  standins::AccountService service_;
  support::Environment env_;
};

TEST_F(CloudBinary, LocalOnlyModeRefusesSignInAndAnswersTheSessionWithoutContactingKelm) {
  env_["KELM_LOCAL_ONLY"] = " Yes ";
  auto refused = call("sign_in");
  EXPECT_EQ(refused.exit_code, 1);
  ASSERT_EQ(refused.lines.size(), 1u);
  EXPECT_EQ(refused.lines[0].dump(),
            R"({"t":"result","ok":false,"error":"This Kelm runs in local-only mode. Unset KELM_LOCAL_ONLY and restart to sign in."})");

  auto status = call("session");
  EXPECT_EQ(status.exit_code, 0) << status.err;
  ASSERT_EQ(status.lines.size(), 1u);
  EXPECT_EQ(status.lines[0]["value"]["localOnly"], true);
  EXPECT_EQ(status.lines[0]["value"]["signedIn"], false);
  EXPECT_TRUE(service_.requests().empty());
}

TEST_F(CloudBinary, SignInChecksTheDatabasesBeforeOpeningTheBrowser) {
  service_.set_databases("kelm-a", "kelm-b");
  auto refused = call("sign_in");
  ASSERT_EQ(refused.lines.size(), 1u);
  EXPECT_EQ(refused.lines[0]["error"],
            "Kelm is misconfigured: sign-in is backed by database kelm-a but the API is backed by kelm-b. Signing in "
            "would produce a session the API refuses. This is a deployment fault, not your account.");
  EXPECT_EQ(service_.requests_to(Face::Identity, "/healthz").size(), 1u);
  EXPECT_EQ(service_.requests_to(Face::Api, "/healthz").size(), 1u);

  env_["KELM_ENV"] = "Staging";  // not the staging word: still these (production) bases
  service_.set_databases("kelm-a", "kelm-a");
  auto opened = call("sign_in");
  EXPECT_EQ(opened.exit_code, 0);
  ASSERT_EQ(opened.lines.size(), 1u);
  EXPECT_EQ(opened.lines[0].dump(), R"({"t":"result","ok":true,"value":null})");
  EXPECT_EQ(service_.requests_to(Face::Identity, "/healthz").size(), 2u);
  // Without a desktop the address reaches the founder on standard error, and only there.
  const std::string prefix = std::string(kPrintedAddress) + service_.identity_base() +
                             "/api/auth/oauth2/authorize?client_id=kelm-desktop&response_type=code&";
  EXPECT_TRUE(opened.err.starts_with(prefix)) << opened.err;
  EXPECT_EQ(opened.err.find('\n'), opened.err.size() - 1) << opened.err;
}

TEST_F(CloudBinary, TheDeepLinkOfASecondLaunchCompletesTheSignInOfTheFirst) {
  support::ProgramCall serve;
  serve.argv = {support::kelm_binary().string(), "--serve"};
  serve.environment = env_;
  auto child = support::start_program(serve, dir_ / "serve.out", dir_ / "serve.err");
  ASSERT_TRUE(child) << child.error();
  auto address = read_serve_address(dir_ / "serve.out", dir_ / "serve.err");
  ASSERT_TRUE(address) << address.error();
  auto client = support::WebSocketClient::connect(address->port, "/ipc?token=" + address->token);
  ASSERT_TRUE(client) << client.error();

  // No desktop here: the attempt is started and its address printed for the founder.
  ASSERT_TRUE(client->send(R"({"t":"invoke","id":1,"cmd":"sign_in","args":{}})"));
  EXPECT_EQ(client->receive().value_or(""), R"({"t":"result","id":1,"ok":true,"value":null})");
  auto printed = support::wait_for_text(dir_ / "serve.err", std::string(kPrintedAddress), std::chrono::seconds(20));
  ASSERT_TRUE(printed) << printed.error();
  EXPECT_NE(printed->find(std::string(kPrintedAddress) + service_.identity_base() + "/api/auth/oauth2/authorize?"),
            std::string::npos)
      << *printed;

  // The program's own background passes send their events on the same connection; a loaded
  // machine can reach this point while its first walk runs, so those are passed over.
  auto signed_in_event = [&]() -> nlohmann::ordered_json {
    for (int i = 0; i < 50; ++i) {
      auto text = client->receive();
      if (!text) break;
      auto message = nlohmann::ordered_json::parse(*text);
      if (message.value("name", "") == "kelm://signed-in") return message["payload"];
    }
    return nullptr;
  };
  const std::string callback = std::string(build::kAppId) + "://oauth/callback?code=c&state=not-the-state";
  for (const char* expected : {R"({"error":"this callback does not match the sign-in that was started","ok":false})",
                               R"({"error":"no sign-in was in progress","ok":false})"}) {
    auto second = support::run_kelm({"--serve", callback}, env_);
    ASSERT_TRUE(second) << second.error();
    EXPECT_EQ(second->exit_code, 0) << second->err;
    EXPECT_EQ(signed_in_event().dump(), expected);
  }
  EXPECT_TRUE(service_.requests_to(Face::Identity, "/api/auth/oauth2/token").empty());
}


// The founder's desktop as GIO sees it: the default handler for http links is a fake browser that
// records the address it was started with. The test then does what the browser and the desktop
// would: it follows the address to the deep link and launches the program with it.
class BrowserSignIn : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    auto service = support::ensure_secret_service();
    ASSERT_TRUE(service) << service.error();
  }
  void SetUp() override {
    // After the Secret Service is up, so the program inherits its bus.
    env_ = program_environment(dir_, service_);
    (void)platform::keychain_delete(platform::keychain_service(), kTokensAccount);
    browser_.script(support::Behaviour{{{support::Stream::Err, "browser started\n", {}}}, 0, support::Ending::Exit,
                                       support::InputUse::Ignore});
    const std::filesystem::path data(env_["XDG_DATA_HOME"]);
    const std::filesystem::path config(env_["XDG_CONFIG_HOME"]);
    std::filesystem::create_directories(data / "applications");
    std::ofstream(data / "applications" / "kelm-test-browser.desktop")
        << "[Desktop Entry]\nType=Application\nName=Test browser\nExec=" << browser_.executable().string()
        << " %u\nMimeType=x-scheme-handler/http;\nNoDisplay=true\n";
    std::ofstream(config / "mimeapps.list") << "[Default Applications]\nx-scheme-handler/http=kelm-test-browser.desktop\n";
  }
  void TearDown() override { (void)platform::keychain_delete(platform::keychain_service(), kTokensAccount); }

  support::TempDir dir_;
  standins::AccountService service_;
  support::Environment env_;
  support::FakeProgram browser_{dir_ / "bin", "browser"};
};

TEST_F(BrowserSignIn, TheDesktopsBrowserSignsInAndTheSessionNamesTheAccount) {
  support::ProgramCall serve;
  serve.argv = {support::kelm_binary().string(), "--serve"};
  serve.environment = env_;
  auto child = support::start_program(serve, dir_ / "serve.out", dir_ / "serve.err");
  ASSERT_TRUE(child) << child.error();
  auto address = read_serve_address(dir_ / "serve.out", dir_ / "serve.err");
  ASSERT_TRUE(address) << address.error();
  auto client = support::WebSocketClient::connect(address->port, "/ipc?token=" + address->token);
  ASSERT_TRUE(client) << client.error();

  ASSERT_TRUE(client->send(R"({"t":"invoke","id":1,"cmd":"sign_in","args":{}})"));
  auto opened = receive_until(*client, [](const auto& m) { return m.value("t", "") == "result"; });
  EXPECT_EQ(opened.dump(), R"({"t":"result","id":1,"ok":true,"value":null})");
  auto started = support::wait_for_text(dir_ / "serve.err", "browser started\n", std::chrono::seconds(20));
  ASSERT_TRUE(started) << started.error();
  EXPECT_EQ(started->find(kPrintedAddress), std::string::npos) << *started;
  auto runs = browser_.invocations();
  ASSERT_TRUE(runs) << runs.error();
  ASSERT_EQ(runs->size(), 1u);
  ASSERT_EQ(runs->at(0).argv.size(), 2u);
  const std::string authorize = runs->at(0).argv[1];
  ASSERT_TRUE(authorize.starts_with(service_.identity_base() + "/api/auth/oauth2/authorize?client_id=kelm-desktop&"))
      << authorize;

  // The browser: the identity server signs the founder in and sends it on to the deep link.
  net::HttpRequest request;
  request.url = authorize;
  auto page = net::http_send(request);
  ASSERT_TRUE(page) << page.error();
  ASSERT_EQ(page->status, 302) << page->body;
  const std::string deep_link = net::find_header(page->headers, "location").value_or("");
  ASSERT_TRUE(deep_link.starts_with(std::string(build::kAppId) + "://oauth/callback?code=")) << deep_link;

  // The desktop: the scheme's handler is the program again, which hands the link to the first.
  auto second = support::run_kelm({deep_link}, env_);
  ASSERT_TRUE(second) << second.error();
  EXPECT_EQ(second->exit_code, 0) << second->err;
  auto signed_in = receive_until(*client, [](const auto& m) { return m.value("name", "") == "kelm://signed-in"; });
  EXPECT_EQ(signed_in["payload"].dump(), R"({"ok":true})");
  EXPECT_EQ(service_.requests_to(Face::Identity, "/api/auth/oauth2/token").size(), 1u);

  ASSERT_TRUE(client->send(R"({"t":"invoke","id":2,"cmd":"session","args":{}})"));
  auto status = receive_until(*client, [](const auto& m) { return m.value("t", "") == "result" && m.value("id", 0) == 2; });
  ASSERT_EQ(status["ok"], true) << status.dump();
  EXPECT_EQ(status["value"]["signedIn"], true);
  EXPECT_EQ(status["value"]["offline"], false);
  EXPECT_EQ(status["value"]["account"]["org"]["id"], "org-1");

  // The tokens are in the keyring, and no file of the program's holds the sign-in's state.
  auto stored = platform::keychain_get(platform::keychain_service(), kTokensAccount);
  ASSERT_TRUE(stored && *stored) << (stored ? "nothing stored" : stored.error());
  const auto query = standins::decode_pairs(authorize.substr(authorize.find('?') + 1));
  const std::string state = standins::pair_value(query, "state").value_or("");
  ASSERT_EQ(state.size(), 22u);
  for (const auto& entry : std::filesystem::recursive_directory_iterator(dir_ / "home")) {
    if (!entry.is_regular_file()) continue;
    std::ifstream file(entry.path(), std::ios::binary);
    const std::string content((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    EXPECT_EQ(content.find(state), std::string::npos) << entry.path();
  }
}

// The whole return as the desktop makes it: the running program registered its scheme at start,
// the desktop's own lookup names it as the scheme's handler, and the desktop (gio open, as a
// browser's "open the link" does) starts that handler with the link, which reaches the running
// program and signs it in.
TEST_F(BrowserSignIn, TheDesktopsSchemeLookupReturnsTheSignInToTheRunningProgram) {
  support::ProgramCall serve;
  serve.argv = {support::kelm_binary().string(), "--serve"};
  serve.environment = env_;
  auto child = support::start_program(serve, dir_ / "serve.out", dir_ / "serve.err");
  ASSERT_TRUE(child) << child.error();
  auto address = read_serve_address(dir_ / "serve.out", dir_ / "serve.err");
  ASSERT_TRUE(address) << address.error();
  auto client = support::WebSocketClient::connect(address->port, "/ipc?token=" + address->token);
  ASSERT_TRUE(client) << client.error();

  support::Environment desktop = env_;
  for (const char* name : {"XDG_CURRENT_DESKTOP", "DESKTOP_SESSION", "KDE_FULL_SESSION", "GNOME_DESKTOP_SESSION_ID"}) {
    desktop.erase(name);
  }
  auto ask = [&desktop](std::vector<std::string> argv) {
    support::ProgramCall call;
    call.argv = std::move(argv);
    call.environment = desktop;
    return support::run_program(call);
  };
  const std::string mime = "x-scheme-handler/" + std::string(build::kAppId);
  const std::string entry = std::string(build::kAppId) + ".desktop";
  auto xdg = ask({"xdg-mime", "query", "default", mime});
  ASSERT_TRUE(xdg) << xdg.error();
  EXPECT_EQ(xdg->out, entry + "\n") << xdg->err;
  auto gio = ask({"gio", "mime", mime});
  ASSERT_TRUE(gio) << gio.error();
  EXPECT_NE(gio->out.find("Default application for “" + mime + "”: " + entry), std::string::npos) << gio->out;
  // The founder's own association for web links is still there.
  auto http = ask({"xdg-mime", "query", "default", "x-scheme-handler/http"});
  ASSERT_TRUE(http) << http.error();
  EXPECT_EQ(http->out, "kelm-test-browser.desktop\n");

  ASSERT_TRUE(client->send(R"({"t":"invoke","id":1,"cmd":"sign_in","args":{}})"));
  auto opened = receive_until(*client, [](const auto& m) { return m.value("t", "") == "result"; });
  EXPECT_EQ(opened.dump(), R"({"t":"result","id":1,"ok":true,"value":null})");
  ASSERT_TRUE(support::wait_for_text(dir_ / "serve.err", "browser started\n", std::chrono::seconds(20)));
  auto runs = browser_.invocations();
  ASSERT_TRUE(runs && runs->size() == 1u && runs->at(0).argv.size() == 2u);
  net::HttpRequest request;
  request.url = runs->at(0).argv[1];
  auto page = net::http_send(request);
  ASSERT_TRUE(page) << page.error();
  const std::string deep_link = net::find_header(page->headers, "location").value_or("");
  ASSERT_TRUE(deep_link.starts_with(std::string(build::kAppId) + "://oauth/callback?code=")) << deep_link;

  auto launched = ask({"gio", "open", deep_link});
  ASSERT_TRUE(launched) << launched.error();
  EXPECT_EQ(launched->exit_code, 0) << launched->err;
  auto signed_in = receive_until(*client, [](const auto& m) { return m.value("name", "") == "kelm://signed-in"; });
  EXPECT_EQ(signed_in["payload"].dump(), R"({"ok":true})");
  EXPECT_EQ(service_.requests_to(Face::Identity, "/api/auth/oauth2/token").size(), 1u);
  EXPECT_TRUE(child->running());
}

}  // namespace
}  // namespace kelm::cloud
