#include "app/page_calls.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "command/wire.h"
#include "support/recording_host.h"

namespace kelm::app {
namespace {

// Answers every dialog with the scripted choice and keeps the request it saw.
class DialogHost final : public command::Host {
 public:
  void deliver(command::Route, const command::Json& message) override { answers.push_back(message); }
  void emit(std::string_view, const command::Json&) override {}
  Result<void> open_url(std::string_view) override { return fail("no opener"); }
  Result<void> open_path(std::string_view) override { return fail("no opener"); }
  // Calls done before returning, so the dialog's answer is already recorded when the page call
  // ends. The request is kept first, for the test to inspect.
  void show_dialog(command::DialogRequest request, command::DialogDone done) override {
    requests.push_back(request);
    done(choice);
  }
  Result<void> show_toast(std::string_view, std::string_view, std::function<void()>) override {
    return fail("no toasts");
  }
  void raise_window() override {}

  // Set before the call: a list stands for the chosen paths, an empty list for a cancelled dialog
  // and a failure for a host that cannot show one.
  Result<std::vector<std::string>> choice = std::vector<std::string>{};
  std::vector<command::DialogRequest> requests;
  std::vector<command::Json> answers;
};

const AssetTable kNoFiles{};

class PageCallsTest : public ::testing::Test {
 protected:
  PageCallsTest()
      : record_(app_context(kNoFiles)),
        handler_(page_call_handler(record_, host_, [this](command::PageCall call) {
          commands_.push_back(call.cmd);
          // Returning false leaves the call unanswered here, and the "not found" message in the
          // first test is the result.
          if (call.cmd != "session") return false;
          call.reply.ok("signed out");
          return true;
        })) {}

  // Clears earlier answers so that the count proves this call was answered exactly once. The 1
  // given to the reply is the same 1 that the expected result messages carry.
  command::Json call(std::string cmd, nlohmann::json args = nlohmann::json::object()) {
    host_.answers.clear();
    command::deliver_call(handler_, {std::move(cmd), std::move(args), command::CallReply(&host_, 0, 1)});
    EXPECT_EQ(host_.answers.size(), 1u);
    return host_.answers.empty() ? command::Json() : host_.answers.back();
  }

  // The handler keeps references to record_ and host_, so both are declared before it: they are
  // built first and destroyed last.
  ConfigRecord record_;
  DialogHost host_;
  command::CallHandler handler_;
  std::vector<std::string> commands_;
};

TEST_F(PageCallsTest, OwnCommandsGoToTheDispatcherWithoutAGrant) {
  EXPECT_EQ(call("session"), command::result_message(1, true, "signed out"));
  EXPECT_EQ(call("index_mailbox"), command::result_message(1, false, "command `index_mailbox` not found"));
  EXPECT_EQ(commands_, (std::vector<std::string>{"session", "index_mailbox"}));
}

TEST_F(PageCallsTest, ShellOperationsOutsideTheGrantAreRefusedAndNeverReachTheCommands) {
  for (const char* name : {"plugin:opener|open_url", "plugin:updater|check", "plugin:dialog|message", "plugin:x"}) {
    SCOPED_TRACE(name);
    // "plugin:x" names no known operation, yet gets the same refusal: the prefix alone sends a
    // name to the grant check, and a refused name is never passed on.
    EXPECT_EQ(call(name, {{"url", "https://example.com"}}),
              command::result_message(1, false, "the page may not use the shell operation `" + std::string(name) + "`"));
  }
  EXPECT_TRUE(commands_.empty());
}

TEST_F(PageCallsTest, ListenAnswersAFreshEventIdAndUnlistenAnswersNull) {
  const nlohmann::json listen = {{"event", "deep-link://new-url"}, {"target", {{"kind", "Any"}}}, {"handler", 3}};
  auto first = call("plugin:event|listen", listen);
  auto second = call("plugin:event|listen", listen);
  ASSERT_TRUE(first["value"].is_number_unsigned());
  // The ids come from a counter that starts at 1 and grows with each listen, here 1 and then 2.
  // The test asks only that they differ.
  EXPECT_NE(first["value"], second["value"]);
  EXPECT_EQ(call("plugin:event|unlisten", {{"event", "deep-link://new-url"}, {"eventId", first["value"]}}),
            command::result_message(1, true, nullptr));
  // This operation is granted but has no branch in the handler, so it passes the grant check and
  // gets a different message from a refused one.
  EXPECT_EQ(call("plugin:window|title"),
            command::result_message(1, false, "the shell operation `plugin:window|title` is not available in this window"));
}

TEST_F(PageCallsTest, TheFileDialogAnswersThePathOrNull) {
  struct Case {
    const char* what;
    nlohmann::json options;
    Result<std::vector<std::string>> choice;
    // A bare path for a single choice, an array when multiple was asked for, and null when
    // cancelled.
    command::Json want;
    command::DialogRequest::Kind kind;
    bool multiple;
  };
  using Kind = command::DialogRequest::Kind;
  const Case cases[] = {
      {"folder", {{"directory", true}, {"multiple", false}, {"title", "Attach a folder"}},
       std::vector<std::string>{"/home/f/work"}, "/home/f/work", Kind::kOpenFolder, false},
      {"file", {{"multiple", false}, {"directory", false}}, std::vector<std::string>{"/usr/bin/claude"},
       "/usr/bin/claude", Kind::kOpenFile, false},
      {"cancelled", {{"directory", true}}, std::vector<std::string>{}, nullptr, Kind::kOpenFolder, false},
      {"several", {{"multiple", true}}, std::vector<std::string>{"/a", "/b"}, command::Json::array({"/a", "/b"}),
       Kind::kOpenFile, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Requests pile up across calls, so they are cleared for the count below to concern this case
    // alone.
    host_.requests.clear();
    host_.choice = c.choice;
    EXPECT_EQ(call("plugin:dialog|open", {{"options", c.options}}), command::result_message(1, true, c.want));
    ASSERT_EQ(host_.requests.size(), 1u);
    EXPECT_EQ(host_.requests[0].kind, c.kind);
    EXPECT_EQ(host_.requests[0].multiple, c.multiple);
  }
  // The last case gives no title, and the request's title then stays empty.
  EXPECT_EQ(host_.requests[0].title, "");
  // A host's failure reaches the page as an error with its text unchanged, unlike a cancelled
  // dialog, which is a success holding null.
  host_.choice = fail("native dialogs are not available in serve mode");
  EXPECT_EQ(call("plugin:dialog|open", {{"options", {{"title", "Attach a folder"}}}}),
            command::result_message(1, false, "native dialogs are not available in serve mode"));
  EXPECT_EQ(host_.requests.back().title, "Attach a folder");
}

}  // namespace
}  // namespace kelm::app
