// The program end to end as the window and the page start it: which of the two programs loads the
// window's libraries, and serve mode (the page over 127.0.0.1 with its token, deep links handed to
// the running one, the set-up without Ollama).

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <thread>

#include "model/local_installer.h"
#include "store/settings.h"
#include "store/store.h"
#include "support/child_process.h"
#include "support/kelm_process.h"
#include "support/temp_dir.h"
#include "support/websocket_client.h"
#include "app/kelm_binary_fixture.h"

namespace kelm::app {
namespace {

using nlohmann::ordered_json;
using testing::KelmBinary;
using testing::nested;

// The window's program of this build, beside kelm; empty when the build has no window.
std::filesystem::path window_program() { return KELM_WINDOW_PROGRAM; }

// The shared libraries a run loaded, as the dynamic loader reports them (LD_DEBUG=files), by file
// name; those opened later with dlopen count too.
std::set<std::string> loaded_libraries(const std::string& trace) {
  std::set<std::string> names;
  std::istringstream lines(trace);
  std::string line;
  while (std::getline(lines, line)) {
    const auto at = line.find("file=");
    if (at == std::string::npos) continue;
    std::string name = line.substr(at + 5, line.find_first_of(" \t[;", at + 5) - at - 5);
    names.insert(std::filesystem::path(name).filename().string());
  }
  return names;
}

bool has_library(const std::set<std::string>& names, std::string_view prefix) {
  return std::any_of(names.begin(), names.end(), [&](const std::string& name) { return name.starts_with(prefix); });
}

TEST_F(KelmBinary, OnlyTheWindowProgramLoadsTheWindowLibraries) {
  struct Case {
    std::filesystem::path program;
    std::vector<std::string> call;
    bool window;
  };
  std::vector<Case> cases = {
      {support::kelm_binary(), {"--call", "model_catalogue"}, false},
      // Reads the index, which is empty here: no message is parsed.
      {support::kelm_binary(), {"--call", "index_mailbox", R"({"limit":5})"}, false},
  };
  if (!window_program().empty())
    cases.push_back({window_program(), {"--call", "model_catalogue"}, true});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.program.string() + " " + c.call[1]);
    support::ProgramCall call;
    call.argv = {c.program.string()};
    call.argv.insert(call.argv.end(), c.call.begin(), c.call.end());
    call.environment = env_;
    (*call.environment)["LD_DEBUG"] = "files";
    auto ran = support::run_program(call);
    ASSERT_TRUE(ran) << ran.error();
    EXPECT_EQ(ran->exit_code, 0) << ran->err;
    const auto loaded = loaded_libraries(ran->err);
    // The trace itself works: the store's library is always there.
    EXPECT_TRUE(has_library(loaded, "libsqlite3.so")) << ran->err;
    for (const char* library : {"libgtk-3.so", "libgdk-3.so", "libwebkit2gtk-4.1.so", "libjavascriptcoregtk-4.1.so"}) {
      EXPECT_EQ(has_library(loaded, library), c.window) << library;
    }
    // The mail reader and the desktop's object and I/O libraries come in at their first use; the
    // window's toolkit needs them from the start.
    if (c.window) continue;
    for (const char* library :
         {"libgmime-3.0.so", "libgio-2.0.so", "libgobject-2.0.so", "libgmodule-2.0.so",
          "libgpgme.so", "libmount.so", "libselinux.so", "libffi.so"}) {
      EXPECT_FALSE(has_library(loaded, library)) << library;
    }
  }
}

TEST_F(KelmBinary, AWindowIsOpenedByTheWindowProgram) {
  if (window_program().empty()) GTEST_SKIP() << "this build has no window";
  // A display that cannot be opened: kelm itself would serve the page, the window's program fails.
  env_["DISPLAY"] = ":7319";
  auto ran = run({});
  EXPECT_EQ(ran.exit_code, 1);
  EXPECT_TRUE(ran.lines.empty());
  EXPECT_NE(ran.err.find("kelm: the application could not be run: the window cannot open the display\n"),
            std::string::npos)
      << ran.err;
}

TEST_F(KelmBinary, WithoutTheWindowProgramItServesThePage) {
  const auto folder = dir_.make_dir("bin");
  std::error_code error;
  std::filesystem::copy_file(support::kelm_binary(), folder / "kelm", error);
  ASSERT_FALSE(error) << error.message();
  env_["DISPLAY"] = ":7319";
  support::ProgramCall call;
  call.argv = {(folder / "kelm").string()};
  call.environment = env_;
  auto child = support::start_program(call, dir_ / "alone.out", dir_ / "alone.err");
  ASSERT_TRUE(child) << child.error();
  auto out = support::wait_for_text(dir_ / "alone.out", "\n", std::chrono::seconds(20));
  ASSERT_TRUE(out) << out.error() << support::read_text_file(dir_ / "alone.err").value_or("");
  EXPECT_TRUE(out->starts_with("http://127.0.0.1:")) << *out;
  const std::string said = support::read_text_file(dir_ / "alone.err").value_or("");
  EXPECT_TRUE(said.starts_with("kelm: the window is not part of this build (there is no " +
                               (folder / "kelm-window").string() + "); serving the page instead\n"))
      << said;
}

// A serve-mode kelm running in the background; its first output line is the address to open.
class ServingKelm : public KelmBinary {
 protected:
  void SetUp() override {
    support::ProgramCall call;
    call.argv = {support::kelm_binary().string(), "--serve"};
    call.environment = env_;
    auto child = support::start_program(call, dir_ / "serve.out", dir_ / "serve.err");
    ASSERT_TRUE(child) << child.error();
    child_ = std::move(*child);
    auto out = support::wait_for_text(dir_ / "serve.out", "\n", std::chrono::seconds(20));
    ASSERT_TRUE(out) << out.error() << support::read_text_file(dir_ / "serve.err").value_or("");
    address_ = out->substr(0, out->find('\n'));
    const std::string prefix = "http://127.0.0.1:";
    ASSERT_TRUE(address_.starts_with(prefix)) << address_;
    auto slash = address_.find("/#token=");
    ASSERT_NE(slash, std::string::npos);
    port_ = static_cast<std::uint16_t>(std::stoi(address_.substr(prefix.size(), slash - prefix.size())));
    token_ = address_.substr(slash + 8);
  }

  support::Child child_;
  std::string address_;
  std::uint16_t port_ = 0;
  std::string token_;
};

TEST_F(ServingKelm, AnswersCallsOverTheTokenedSocketOnly) {
  EXPECT_EQ(token_.size(), 64u);
  auto refused = support::WebSocketClient::connect(port_, "/ipc");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "refused: 403");
  auto foreign = support::WebSocketClient::connect(port_, "/ipc?token=" + token_, "", "http://evil.example");
  ASSERT_FALSE(foreign);
  EXPECT_EQ(foreign.error(), "refused: 403");

  auto client = support::WebSocketClient::connect(port_, "/ipc?token=" + token_, "",
                                                  "http://127.0.0.1:" + std::to_string(port_));
  ASSERT_TRUE(client) << client.error();
  ASSERT_TRUE(client->send(R"({"t":"invoke","id":9,"cmd":"cancel_run","args":{"runId":"r"}})"));
  EXPECT_EQ(client->receive().value_or(""), R"({"t":"result","id":9,"ok":true,"value":null})");
  ASSERT_TRUE(client->send(R"({"t":"invoke","id":10,"cmd":"quest_list","args":{}})"));
  EXPECT_EQ(
      client->receive().value_or(""),
      R"({"t":"result","id":10,"ok":false,"error":"invalid args `account` for command `quest_list`: missing field `account`"})");
}

TEST_F(ServingKelm, RefusesADeeplyNestedCallAndGoesOnServing) {
  auto client = support::WebSocketClient::connect(port_, "/ipc?token=" + token_, "",
                                                  "http://127.0.0.1:" + std::to_string(port_));
  ASSERT_TRUE(client) << client.error();
  const std::string prefix = R"({"t":"invoke","id":1,"cmd":"nope","args":{"x":)";
  ASSERT_TRUE(client->send(nested(prefix, 10000, "}}")));
  // The message and its arguments are two levels; the 126th bracket would be the 128th. The id
  // stands before the nesting, so the refusal is answered under it and the page's call settles.
  EXPECT_EQ(client->receive().value_or(""),
            R"({"t":"result","id":1,"ok":false,"error":"the call is not JSON: recursion limit exceeded at line 1 column )" +
                std::to_string(prefix.size() + 126) + R"("})");
  ASSERT_TRUE(client->send(R"({"t":"invoke","id":2,"cmd":"cancel_run","args":{"runId":"r"}})"));
  EXPECT_EQ(client->receive().value_or(""), R"({"t":"result","id":2,"ok":true,"value":null})");
}

TEST_F(ServingKelm, ASecondLaunchHandsItsDeepLinkToTheFirstAndEnds) {
  auto client = support::WebSocketClient::connect(port_, "/ipc?token=" + token_);
  ASSERT_TRUE(client) << client.error();

  const std::string link = "app.kelm.desktop://oauth/callback?code=abc&state=xyz";
  auto second = run({"--serve", link, "https://not-ours.example/"});
  EXPECT_EQ(second.exit_code, 0) << second.err;
  EXPECT_TRUE(second.lines.empty());

  // The sign-in completion may announce its own outcome first; the deep link arrives once.
  int deep_links = 0;
  for (int i = 0; i < 2 && deep_links == 0; ++i) {
    auto event = client->receive();
    ASSERT_TRUE(event) << event.error();
    auto message = nlohmann::ordered_json::parse(*event);
    EXPECT_EQ(message["t"], "event");
    if (message["name"] != "deep-link://new-url") continue;
    ++deep_links;
    EXPECT_EQ(message["payload"], nlohmann::ordered_json::array({link}));
  }
  EXPECT_EQ(deep_links, 1);

  // A launch without a link raises the window only: no deep-link event.
  auto plain = run({});
  EXPECT_EQ(plain.exit_code, 0) << plain.err;
  ASSERT_TRUE(client->send(R"({"t":"invoke","id":1,"cmd":"cancel_run","args":{"runId":"r"}})"));
  std::string answer;
  while (true) {
    auto next = client->receive();
    ASSERT_TRUE(next) << next.error();
    auto message = nlohmann::ordered_json::parse(*next);
    EXPECT_NE(message["name"], "deep-link://new-url");
    if (message["t"] == "result") {
      answer = *next;
      break;
    }
  }
  EXPECT_EQ(answer, R"({"t":"result","id":1,"ok":true,"value":null})");
  EXPECT_TRUE(child_.running());
}

TEST_F(ServingKelm, SaysWhatToDoWithItsAddressAndASecondStartSaysWhereItIs) {
  const std::string said = support::read_text_file(dir_ / "serve.err").value_or("");
  EXPECT_NE(said.find("kelm: open the address below in your browser to use Kelm (Ctrl+C ends it):\n"), std::string::npos)
      << said;
  auto second = run({"--serve"});
  EXPECT_EQ(second.exit_code, 0) << second.err;
  EXPECT_TRUE(second.lines.empty());
  EXPECT_EQ(second.err, "kelm: Kelm is already running; open " + address_ + " in your browser.\n");
  // Only this user may read the address, which carries the page's key.
  struct stat info {};
  ASSERT_EQ(::stat((dir_ / "run/serve-address").c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);
}

TEST_F(ServingKelm, RegistersItselfAsTheHandlerOfItsOwnLinks) {
  const auto entry = dir_ / "home/.local/share/applications/app.kelm.desktop.desktop";
  const std::string text = support::read_text_file(entry).value_or("");
  EXPECT_NE(text.find("\nExec=\"" + support::kelm_binary().string() + "\" %u\n"), std::string::npos) << text;
  EXPECT_NE(text.find("\nMimeType=x-scheme-handler/app.kelm.desktop;\n"), std::string::npos) << text;
  const std::string list = support::read_text_file(dir_ / "home/.config/mimeapps.list").value_or("");
  EXPECT_NE(list.find("[Default Applications]\nx-scheme-handler/app.kelm.desktop=app.kelm.desktop.desktop\n"),
            std::string::npos)
      << list;
  // The headless driver is no running instance and registers nothing.
  std::filesystem::remove(entry);
  auto ran = run({"--call", "model_catalogue"});
  EXPECT_EQ(ran.exit_code, 0);
  EXPECT_FALSE(std::filesystem::exists(entry));
}

TEST_F(ServingKelm, TheHeadlessDriverDoesNotHandOver) {
  auto ran = run({"--call", "model_catalogue"});
  EXPECT_EQ(ran.exit_code, 0) << ran.err;
  ASSERT_EQ(ran.lines.size(), 1u);
  EXPECT_EQ(ran.lines[0]["ok"], true);
}

// On a computer without Ollama the start-up preparation of the local model finds nothing to
// download from: the set-up says what to do, and standard error holds no failure of a download
// that never began.
TEST_F(ServingKelm, WithoutOllamaTheSetUpSaysSoAndNoDownloadIsSaidToHaveFailed) {
  auto client = support::WebSocketClient::connect(port_, "/ipc?token=" + token_, "",
                                                  "http://127.0.0.1:" + std::to_string(port_));
  ASSERT_TRUE(client) << client.error();
  nlohmann::ordered_json error;
  // The preparation runs beside the page's calls; asked until it has ended (a safety cap only).
  for (int id = 1; id <= 400 && error.is_null(); ++id) {
    ASSERT_TRUE(client->send(fmt::format(R"({{"t":"invoke","id":{},"cmd":"ollama_status","args":{{}}}})", id)));
    for (;;) {
      auto message = client->receive();
      ASSERT_TRUE(message) << message.error();
      const auto parsed = nlohmann::ordered_json::parse(*message);
      if (parsed.value("t", "") != "result" || parsed.value("id", 0) != id) continue;
      ASSERT_EQ(parsed["ok"], true) << parsed.dump();
      ASSERT_EQ(parsed["value"]["installed"], false) << "this machine has Ollama: " << parsed.dump();
      error = parsed["value"]["error"];
      break;
    }
    if (error.is_null()) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  // This build has no installer checksum, so it cannot offer to install the server either.
  EXPECT_EQ(error, std::string(kelm::model::kNotInstalledHere));
  const std::string said = support::read_text_file(dir_ / "serve.err").value_or("");
  EXPECT_EQ(said.find("could not download"), std::string::npos) << said;
  EXPECT_EQ(said.find("ollama: "), std::string::npos) << said;
}

}  // namespace
}  // namespace kelm::app
