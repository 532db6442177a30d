#include "app/diagnostics.h"

#include <gtest/gtest.h>

#include "app/dispatcher.h"

#include <cstdlib>

#include <fmt/format.h>

#include "app/app.h"
#include "core/json_writer.h"
#include "net/http_client.h"
#include "runtime/runtime.h"
#include "command/call.h"
#include "command/wire.h"
#include "store/debug_log.h"
#include "store/settings.h"
#include "store/store.h"
#include "support/http_standin.h"
#include "support/recording_host.h"
#include "support/temp_dir.h"

namespace kelm::app {
namespace {

using support::HttpStandin;
using support::json_reply;
using support::text_reply;

TEST(ReportMessage, IsTrimmedCutToFourThousandCharactersAndRefusedWhenBlank) {
  // U+3000 is the ideographic space: trimming has to know Unicode white space, not just ASCII, for
  // this message to count as blank.
  EXPECT_EQ(report_message(" \n\t\u3000 \r\n").error(), "A report needs at least a sentence.");
  EXPECT_EQ(*report_message("  it broke \n"), "it broke");
  std::string long_text;
  // The letter takes two bytes in UTF-8, so the text is 10,000 bytes long and its first 4000
  // characters are 8000 bytes. A cut that counted bytes would give a different size.
  for (int i = 0; i < 5000; ++i) long_text += "é";
  const std::string sent = *report_message(long_text);
  EXPECT_EQ(sent.size(), 8000u);
  EXPECT_EQ(sent, long_text.substr(0, 8000));
}

TEST(ReportDiagnostics, AreCutOnACharacterBoundaryAtSixtyFiveThousandFiveHundredThirtySixBytes) {
  // A three-byte character in bytes 65,534 to 65,536: the cut moves back to its first byte.
  std::string text(65534, 'a');
  text += "€";
  // Fills up to 70,000 bytes, well past the limit, so the cut has to run and the filler must
  // vanish along with the split character.
  text += std::string(70000 - text.size(), 'b');
  ASSERT_EQ(text.size(), 70000u);
  EXPECT_EQ(*report_diagnostics(text), std::string(65534, 'a'));

  // A text of just the limit is left whole, since the cut applies to longer texts.
  const std::string exact(65536, 'c');
  EXPECT_EQ(*report_diagnostics(exact), exact);
  EXPECT_EQ(report_diagnostics(std::string(" \n\t ")), std::nullopt);
  EXPECT_EQ(report_diagnostics(std::nullopt), std::nullopt);
  // Outer white space survives in diagnostics, whereas report_message trims it.
  EXPECT_EQ(*report_diagnostics(std::string("  kept as is \n")), "  kept as is \n");
}

TEST(ReportDiagnostics, NeverCarryACredential) {
  // Two forms a credential takes in a pasted log, a bearer header and a query parameter; the
  // message below holds a third, a bare key.
  const auto sent = *report_diagnostics(std::string("GET /x\nAuthorization: Bearer eyJsecret123\n?access_token=tok456"));
  EXPECT_EQ(sent.find("eyJsecret123"), std::string::npos);
  EXPECT_EQ(sent.find("tok456"), std::string::npos);
  EXPECT_EQ(report_message("my key is sk-abcdefghijklmnopqrstuvwxyz123456").value().find("sk-abcdefghijklmnop"),
            std::string::npos);
}

TEST(ReportStatusSentence, NamesEachStatus) {
  // The last two statuses have no sentence of their own and take the general one. 200 is among
  // them because the service signals acceptance with 201.
  const std::pair<int, std::string_view> cases[] = {
      {401, "The server did not accept this session. Sign in again, or copy the report instead."},
      {404, "The server has no report endpoint yet (404). Copy the report instead."},
      {413, "The report was too large for the server. Untick the diagnostics and try again, or copy it."},
      {429, "The server asked for a pause (too many reports). Try again in a minute, or copy it."},
      {200, "The server answered 200. Copy the report instead."},
      {503, "The server answered 503. Copy the report instead."},
  };
  for (const auto& [status, sentence] : cases) {
    SCOPED_TRACE(status);
    EXPECT_EQ(report_status_sentence(status), sentence);
  }
}

TEST(ReportSendFailure, TellsATimeOutFromNoConnectionFromAnyOtherFailure) {
  HttpStandin silent;
  support::StandinReply held;
  // The server holds its reply back, so the 100 ms total timeout below is what ends the request.
  held.hold = support::Hold::kSilent;
  silent.script("POST", "/v1/reports", held);
  net::HttpRequest slow;
  slow.method = "POST";
  slow.url = silent.base_url() + "/v1/reports";
  slow.total_timeout = std::chrono::milliseconds(100);
  auto timed_out = net::http_send(slow);
  ASSERT_FALSE(timed_out);
  EXPECT_EQ(report_send_failure(timed_out.error(), "api.kelm.example"),
            "The server took too long to answer. Copy the report instead.");

  // A loopback port with no listener gives a connection failure without needing any outside
  // network.
  const support::ClosedPort closed;
  const std::uint16_t closed_port = closed.port();
  net::HttpRequest nowhere;
  nowhere.method = "POST";
  nowhere.url = fmt::format("http://127.0.0.1:{}/v1/reports", closed_port);
  auto refused = net::http_send(nowhere);
  ASSERT_FALSE(refused);
  EXPECT_EQ(report_send_failure(refused.error(), "api.kelm.example"),
            "Could not reach api.kelm.example — this machine may be offline. Copy the report instead.");

  // An error made from plain text is neither a time-out nor of the unreachable kind, so its words
  // are quoted in the last, general sentence.
  EXPECT_EQ(report_send_failure("the server at 127.0.0.1 sent a reply that is not HTTP", "api.kelm.example"),
            "The send failed (the server at 127.0.0.1 sent a reply that is not HTTP). Copy the report instead.");
}

class PostReport : public ::testing::Test {
 protected:
  // Members are destroyed in reverse order, the server before the runtime, so the runtime is
  // stopped first and no work is left using the server.
  ~PostReport() override { runtime_.stop(); }

  // Blocks until the coroutine has finished, so the outcome and the server's last request can be
  // read straight afterwards. signed_in follows the token, as it does in report_send.
  ReportOutcome post(std::optional<std::string> token) {
    ProblemReport report{.message = "it broke",
                         .app_version = "0.1.0",
                         .os = "linux",
                         .arch = "x86_64",
                         .install_id = std::nullopt,
                         .route = "claude",
                         .signed_in = token.has_value(),
                         .diagnostics = "line"};
    return runtime_.spawn_future(post_problem_report(runtime_, standin_.base_url(), report, token, "api.kelm.example"))
        .get();
  }

  runtime::Runtime runtime_;
  HttpStandin standin_;
};

TEST_F(PostReport, PostsTheKeysInOrderWithTheSessionAndReadsTheCreatedId) {
  // The extra key "received" must not disturb the reading of the id.
  standin_.script("POST", "/v1/reports", json_reply(201, R"({"id":"rep_7","received":true})"));
  auto outcome = post("tok-1");
  // Compares the whole line, which pins the order of the keys and shows absent values written as
  // null, not left out.
  EXPECT_EQ(
      command::to_line(write_json(outcome)),
      R"({"id":"rep_7","why":null,"report":{"message":"it broke","app_version":"0.1.0","os":"linux",)"
      R"("arch":"x86_64","install_id":null,"route":"claude","signed_in":true,"diagnostics":"line"}})");
  auto sent = standin_.last_request();
  ASSERT_TRUE(sent);
  EXPECT_EQ(sent->header("authorization"), "Bearer tok-1");
  EXPECT_EQ(sent->header("content-type"), "application/json");
  // The body is the same text as the "report" part of the outcome above: the copy offered to the
  // page is what was sent.
  EXPECT_EQ(sent->body,
            R"({"message":"it broke","app_version":"0.1.0","os":"linux","arch":"x86_64","install_id":null,)"
            R"("route":"claude","signed_in":true,"diagnostics":"line"})");
}

TEST_F(PostReport, GoesWithoutAuthorizationWhenSignedOutAndJudgesEachAnswer) {
  struct Case {
    support::StandinReply reply;
    std::optional<std::string> id;
    std::optional<std::string> why;
  };
  // The first two replies are accepted without a usable id, so neither id nor why is set. The
  // third carries an id but has status 200, so the id is ignored and a reason is given.
  const Case cases[] = {
      {text_reply(201, ""), std::nullopt, std::nullopt},
      {json_reply(201, R"({"ok":1})"), std::nullopt, std::nullopt},
      {json_reply(200, R"({"id":"x"})"), std::nullopt, "The server answered 200. Copy the report instead."},
      {text_reply(401, "no"), std::nullopt,
       "The server did not accept this session. Sign in again, or copy the report instead."},
      {text_reply(413, ""), std::nullopt,
       "The report was too large for the server. Untick the diagnostics and try again, or copy it."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.reply.status);
    standin_.script("POST", "/v1/reports", c.reply);
    auto outcome = post(std::nullopt);
    EXPECT_EQ(outcome.id, c.id);
    EXPECT_EQ(outcome.why, c.why);
    EXPECT_FALSE(outcome.report.signed_in);
    // An empty string here stands for no header; without a token none is added.
    EXPECT_EQ(standin_.last_request()->header("authorization"), "");
  }
}

// Drives the commands as the page would, through the dispatcher, with a recording host that keeps
// the replies and a fresh store for each test.
class DiagnosticsCommands : public ::testing::Test {
 protected:
  DiagnosticsCommands() : app_(runtime_, host_), dispatcher_(app_) {
    auto store = store::open_store(dir_ / "index.sqlite3");
    EXPECT_TRUE(store) << store.error();
    // Points at the store itself, not at its owner, so it stays valid when ownership moves into
    // the index on the next line.
    store_ = &**store;
    app_.manage_index(std::make_shared<store::Index>(std::move(*store)));
  }
  ~DiagnosticsCommands() override {
    // The runtime stops before the environment variable is removed, so none of its threads can be
    // reading the environment at that moment. Removing it keeps local-only mode from leaking into
    // later tests.
    runtime_.stop();
    ::unsetenv("KELM_LOCAL_ONLY");
  }

  command::Json call(std::string cmd, nlohmann::json args = nlohmann::json::object()) {
    // A fresh route for each call ties the reply to it, so an earlier answer cannot be mistaken
    // for this one. A result stands under "value" and a refusal under "error".
    const command::Route route = next_route_++;
    command::deliver_call(dispatcher_.handler(),
                        command::PageCall{std::move(cmd), std::move(args), command::CallReply(&host_, route, nullptr)});
    auto answer = host_.result(route);
    return answer ? *answer : command::Json("no answer");
  }

  // Rows differ by kind and path alone, so the tests tell them apart by path. A failed assertion
  // here leaves this helper but does not stop the calling test.
  void record(store::DebugCallKind kind, std::string path) {
    store::NewDebugCall call;
    call.kind = kind;
    call.method = "GET";
    call.path = std::move(path);
    call.host = "example.com";
    call.ok = true;
    ASSERT_TRUE(store::debug_log(*store_, call, store::MakerHosts{}));
  }

  // The order of these members matters: app_ is built from runtime_ and host_, and dispatcher_
  // from app_. The directory comes first so that it is destroyed last, after the app that was
  // given the store inside it.
  support::TempDir dir_;
  runtime::Runtime runtime_;
  support::RecordingHost host_;
  App app_;
  Dispatcher dispatcher_;
  store::Store* store_ = nullptr;
  command::Route next_route_ = 1;
};

TEST_F(DiagnosticsCommands, DebugCallsListsOneKindNewestFirstAndForgettingCountsTheRows) {
  record(store::DebugCallKind::kHttp, "/one");
  record(store::DebugCallKind::kAi, "/model");
  record(store::DebugCallKind::kHttp, "/two");
  record(store::DebugCallKind::kHttp, "/three");
  // Three of the four rows are of this kind, so a limit of 2 leaves out the oldest, "/one", and
  // the model call recorded in between does not use up a place.
  const auto newest = call("debug_calls", {{"kind", "http"}, {"limit", 2}});
  std::vector<std::string> paths;
  for (const auto& row : newest["value"]) paths.push_back(row["path"]);
  EXPECT_EQ(paths, (std::vector<std::string>{"/three", "/two"}));
  EXPECT_EQ(call("debug_calls", {{"kind", "http"}})["value"].size(), 3u);
  // A kind that matches no row gives an empty list, not an error.
  EXPECT_EQ(call("debug_calls", {{"kind", "none"}})["value"], command::Json::array());

  // Three HTTP rows and one model row: forgetting is not limited to a kind. The second call finds
  // nothing left and answers 0.
  EXPECT_EQ(call("forget_debug_calls")["value"], 4);
  EXPECT_EQ(call("forget_debug_calls")["value"], 0);
  EXPECT_EQ(call("debug_calls", {{"kind", "http"}})["value"], command::Json::array());
}

TEST_F(DiagnosticsCommands, DebugCallsRefusesBadArguments) {
  // The limit is read as an unsigned 64-bit integer, so a negative number and a number in quotes
  // are both refused while the arguments are read.
  EXPECT_EQ(call("debug_calls", {{"kind", "http"}, {"limit", -1}})["error"],
            "invalid args `limit` for command `debug_calls`: invalid value: integer `-1`, expected "
            "an integer from 0 to 18446744073709551615");
  EXPECT_EQ(call("debug_calls", {{"kind", "http"}, {"limit", "5"}})["error"],
            "invalid args `limit` for command `debug_calls`: invalid type: string \"5\", expected "
            "an integer from 0 to 18446744073709551615");
  // kind is required, while limit may be left out, as the listing test does.
  EXPECT_EQ(call("debug_calls")["error"], "invalid args `kind` for command `debug_calls`: missing field `kind`");
}

TEST_F(DiagnosticsCommands, ReportSendRefusesABlankMessageAndMistypedDiagnostics) {
  // A blank message is a command error, not an outcome with a reason, so the page gets no copy.
  EXPECT_EQ(call("report_send", {{"message", " \n \n"}})["error"], "A report needs at least a sentence.");
  EXPECT_EQ(call("report_send", {{"message", "x"}, {"diagnostics", 5}})["error"],
            "invalid args `diagnostics` for command `report_send`: invalid type: integer `5`, expected a string");
}

TEST_F(DiagnosticsCommands, LocalOnlyModeKeepsTheReportAtHomeWithACopy) {
  // A route other than the "local" fallback shows that the report takes its value from the store.
  ASSERT_TRUE(store::save_setting(*store_, store::kGlobalRoute, "openai"));
  ::setenv("KELM_LOCAL_ONLY", " Yes ", 1);
  // The variable was set with spaces around it and a capital letter, and still switches the mode
  // on.
  auto outcome = call("report_send", {{"message", " it broke "}})["value"];
  EXPECT_EQ(outcome["id"], nullptr);
  EXPECT_EQ(outcome["why"], "Local-only mode is on, so Kelm does not send reports. Copy the report instead.");
  EXPECT_EQ(outcome["report"]["message"], "it broke");
  EXPECT_EQ(outcome["report"]["os"], "linux");
  EXPECT_EQ(outcome["report"]["route"], "openai");
  EXPECT_EQ(outcome["report"]["signed_in"], false);
  // The store is new, so this id was made while the report was being filled in, although nothing
  // was sent.
  EXPECT_EQ(outcome["report"]["install_id"].get<std::string>().size(), 32u);
  EXPECT_EQ(outcome["report"]["diagnostics"], nullptr);
}

TEST_F(DiagnosticsCommands, TheInstallIdIsMadeOnceAndTheRouteFallsBackToLocal) {
  const std::string first = install_id(*store_);
  EXPECT_EQ(first.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_EQ(first.size(), 32u);
  // The same answer a second time shows that the first call saved its id.
  EXPECT_EQ(install_id(*store_), first);
  EXPECT_EQ(*load_global_route_name(*store_), "local");
  // The setting accepts a name that is no route; the reading side is what turns it into "local".
  ASSERT_TRUE(store::save_setting(*store_, store::kGlobalRoute, "bogus"));
  EXPECT_EQ(*load_global_route_name(*store_), "local");
  ASSERT_TRUE(store::save_setting(*store_, store::kGlobalRoute, "kelm"));
  EXPECT_EQ(*load_global_route_name(*store_), "kelm");
}

}  // namespace
}  // namespace kelm::app
