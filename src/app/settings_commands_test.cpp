/*
 * Sends the settings commands through the dispatcher as a page would and checks the JSON each
 * answers. The call helper gives a command its own route, and OpenerHost passes the answer to a
 * recording host, where call picks it up by that route. Tests that touch the store first run
 * open_store or register an Index in another state; the link tests need neither. HOME points at a
 * temporary folder for the whole test, so the WhatsApp lookup sees only files the test wrote, and
 * the app reads its instants from a clock the test sets.
 */
#include "app/settings_commands.h"

#include <gtest/gtest.h>

#include "app/dispatcher.h"

#include <cstdlib>
#include <fstream>
#include <mutex>

#include "app/app.h"
#include "app/endpoints.h"
#include "core/time.h"
#include "runtime/runtime.h"
#include "command/call.h"
#include "command/wire.h"
#include "store/queries.h"
#include "store/store.h"
#include "support/recording_host.h"
#include "support/temp_dir.h"

namespace kelm::app {
namespace {

// Records what the commands hand to the desktop's opener; `refusal` makes it fail instead.
class OpenerHost final : public command::Host {
 public:
  // Passed on rather than swallowed: call looks its answer up in inner by the same route.
  void deliver(command::Route route, const command::Json& message) override { inner.deliver(route, message); }
  void emit(std::string_view event, const command::Json& payload) override { inner.emit(event, payload); }
  // The refusal is checked before the link is recorded, so opened holds only links that were
  // accepted.
  Result<void> open_url(std::string_view url) override {
    std::lock_guard lock(mutex);
    if (!refusal.empty()) return fail(refusal);
    opened.emplace_back(url);
    return ok();
  }
  Result<void> open_path(std::string_view) override { return fail("no files in this test"); }
  void show_dialog(command::DialogRequest, command::DialogDone done) override { done(fail("no dialogs")); }
  Result<void> show_toast(std::string_view, std::string_view, std::function<void()>) override {
    return fail("no toasts");
  }
  void raise_window() override {}

  support::RecordingHost inner;
  std::mutex mutex;
  std::vector<std::string> opened;
  std::string refusal;
};

class SettingsCommands : public ::testing::Test {
 protected:
  // The old HOME is copied into a string before setenv runs, because the pointer getenv returns
  // may not survive a change to the environment.
  SettingsCommands() : app_(runtime_, host_, clock_), dispatcher_(app_) {
    if (const char* home = std::getenv("HOME")) saved_home_ = home;
    ::setenv("HOME", dir_.path().c_str(), 1);
  }
  // The runtime stops here, in the destructor's body, while the app, host and dispatcher still
  // exist; the members are destroyed only afterwards.
  ~SettingsCommands() override {
    runtime_.stop();
    if (saved_home_) ::setenv("HOME", saved_home_->c_str(), 1);
  }

  // store_ is taken before the move. Moving the owner into the Index leaves the Store object at
  // its address, so the pointer stays good as long as the app keeps that Index. A failed ASSERT
  // leaves only this helper, not the test that called it.
  void open_store() {
    auto store = store::open_store(dir_ / "index.sqlite3");
    ASSERT_TRUE(store) << store.error();
    store_ = &**store;
    app_.manage_index(std::make_shared<store::Index>(std::move(*store)));
  }

  // Answers the whole result object, so a test picks out value or error itself. Without a recorded
  // answer it yields the bare text "no answer", which has neither.
  command::Json call(std::string cmd, nlohmann::json args = nlohmann::json::object()) {
    const command::Route route = next_route_++;
    command::deliver_call(dispatcher_.handler(),
                        command::PageCall{std::move(cmd), std::move(args), command::CallReply(&host_, route, nullptr)});
    auto answer = host_.inner.result(route);
    return answer ? *answer : command::Json("no answer");
  }

  // Reads the column straight from the table, since integrations_status does not show it. A failed
  // read marks the test as failed and then looks like a null; the store's lock is let go on
  // return, before the next command runs. Needs open_store first.
  std::optional<std::string> revoked_at(std::string_view id) {
    auto lock = store::lock_store(*store_);
    EXPECT_TRUE(lock);
    auto value = store::read_row(*lock, "SELECT revoked_at FROM integrations WHERE id = ?1", {id},
                                 store::optional_text_column());
    EXPECT_TRUE(value) << value.error();
    return value.value_or(std::nullopt);
  }

  // The order matters: the runtime, host and clock are declared before the app that is built on
  // them, and the dispatcher after the app. Destruction runs the other way, so the folder goes
  // last.
  support::TempDir dir_;
  std::optional<std::string> saved_home_;
  runtime::Runtime runtime_;
  OpenerHost host_;
  // The commands' own clock: the process's clock is never fixed here.
  FixedClock clock_{TimePoint{}};
  App app_;
  Dispatcher dispatcher_;
  // Owned by the app's Index; null until open_store has run.
  store::Store* store_ = nullptr;
  command::Route next_route_ = 1;
};

// Dereferences the parse without a check, so the text must be a valid RFC 3339 instant.
TimePoint instant(std::string_view text) { return *parse_rfc3339(text); }

TEST_F(SettingsCommands, WithoutARowWhatsAppIsOffNotOptedInAndAvailableOnlyWithItsStore) {
  open_store();
  EXPECT_EQ(command::to_line(call("integrations_status")),
            R"({"t":"result","ok":true,"value":[{"id":"whatsapp","enabled":false,"optedInAt":null,"available":false}]})");
  // One byte that is no database is enough: availability rests on the file being there, not on its
  // content. It is looked up again at each call, so the second answer changes without a restart.
  dir_.write_file("Library/Group Containers/group.net.whatsapp.WhatsApp.shared/ChatStorage.sqlite", "x");
  EXPECT_EQ(call("integrations_status")["value"][0]["available"], true);
}

// The clock moves a day forward between steps, so each stored instant tells which call wrote it.
TEST_F(SettingsCommands, ConsentKeepsTheFirstOptInAndTheLastRevokeAcrossOnOffOn) {
  open_store();
  clock_.set(instant("2026-03-02T09:15:00.125Z"));
  EXPECT_EQ(call("set_integration", {{"id", "whatsapp"}, {"enabled", true}})["value"], nullptr);
  EXPECT_EQ(revoked_at("whatsapp"), std::nullopt);

  clock_.set(instant("2026-03-03T10:00:00.000Z"));
  call("set_integration", {{"id", "whatsapp"}, {"enabled", false}});
  auto off = call("integrations_status")["value"][0];
  EXPECT_EQ(off["enabled"], false);
  EXPECT_EQ(off["optedInAt"], "2026-03-02T09:15:00.125Z");
  EXPECT_EQ(revoked_at("whatsapp"), "2026-03-03T10:00:00.000Z");

  // Switching on again changes only the enabled flag among the values checked: the opt-in stays at
  // 2 March and the revoke at 3 March. An enabled row may therefore carry a revoke instant, and
  // enabled alone says whether consent holds now.
  clock_.set(instant("2026-03-04T11:30:00.500Z"));
  call("set_integration", {{"id", "whatsapp"}, {"enabled", true}});
  auto on = call("integrations_status")["value"][0];
  EXPECT_EQ(on["enabled"], true);
  EXPECT_EQ(on["optedInAt"], "2026-03-02T09:15:00.125Z");
  EXPECT_EQ(revoked_at("whatsapp"), "2026-03-03T10:00:00.000Z");
}

// The id must match exactly: "WhatsApp" fails on its capitals, and " Telegram " is quoted back
// with its spaces. A switch-off is refused like a switch-on. The command makes this check itself,
// as upsert_integration takes any id.
TEST_F(SettingsCommands, AnUnknownIntegrationIdIsRefusedAndNothingStored) {
  open_store();
  for (const std::string id : {" Telegram ", "", "<script>", "WhatsApp"}) {
    SCOPED_TRACE(id);
    EXPECT_EQ(call("set_integration", {{"id", id}, {"enabled", false}})["error"],
              "no integration called `" + id + "`: Kelm has only `whatsapp`");
  }
  // Counts rows in the table, because the status answer alone would not show a stray id.
  auto lock = store::lock_store(*store_);
  ASSERT_TRUE(lock);
  auto rows = store::read_row(*lock, "SELECT count(*) FROM integrations", {},
                              [](const store::Row& r) -> Result<std::int64_t> { return r.integer(0); });
  ASSERT_TRUE(rows) << rows.error();
  EXPECT_EQ(*rows, 0);
}

// An Index made from a text stands for a store that failed to open; both commands answer that text
// as it is, with nothing put before it.
TEST_F(SettingsCommands, ConsentCommandsAnswerTheStoreOpenError) {
  app_.manage_index(std::make_shared<store::Index>(std::string("cannot open index: disk I/O error")));
  EXPECT_EQ(call("integrations_status")["error"], "cannot open index: disk I/O error");
  EXPECT_EQ(call("set_integration", {{"id", "whatsapp"}, {"enabled", true}})["error"],
            "cannot open index: disk I/O error");
}

TEST_F(SettingsCommands, SetIntegrationRefusesMistypedArguments) {
  open_store();
  EXPECT_EQ(call("set_integration", {{"id", "whatsapp"}, {"enabled", "yes"}})["error"],
            "invalid args `enabled` for command `set_integration`: invalid type: string \"yes\", expected a boolean");
  EXPECT_EQ(call("set_integration", {{"enabled", true}})["error"],
            "invalid args `id` for command `set_integration`: missing field `id`");
}

TEST_F(SettingsCommands, OpenExternalRefusesWhatIsNotAnHttpLinkWithAHost) {
  struct Case {
    std::string url;
    std::string error;
  };
  const Case cases[] = {
      {"HTTPS://example.com", "only http and https links open from a message"},
      {"mailto:founder@example.com", "only http and https links open from a message"},
      {"example.com", "only http and https links open from a message"},
      {"javascript:alert(1)", "only http and https links open from a message"},
      {"file:///etc/passwd", "only http and https links open from a message"},
      {"https://", "that link has no host"},
      {"http://   ", "that link has no host"},
      {"https:///etc/passwd", "that link has no host"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    EXPECT_EQ(call("open_external", {{"url", c.url}})["error"], c.error);
  }
  // A refused link must never reach the desktop's opener.
  EXPECT_TRUE(host_.opened.empty());
}

// Trimming covers the no-break space as well as ASCII blanks. Inside the link nothing is escaped
// or rewritten: "$(e)" and the capital in Example.com arrive as they were typed.
TEST_F(SettingsCommands, OpenExternalHandsTheTrimmedLinkUnchangedToTheOpener) {
  EXPECT_EQ(call("open_external", {{"url", "\u00a0 https://example.com/a?b=c&d=$(e) \n"}})["value"], nullptr);
  EXPECT_EQ(call("open_external", {{"url", "http://Example.com"}})["value"], nullptr);
  EXPECT_EQ(host_.opened, (std::vector<std::string>{"https://example.com/a?b=c&d=$(e)", "http://Example.com"}));

  host_.refusal = "no handler for https links";
  EXPECT_EQ(call("open_external", {{"url", "https://example.com"}})["error"],
            "could not open your browser: no handler for https links");
}

// The expected endpoint comes from the same settings the command reads, so the tests hold with or
// without a collector configured; an empty one is shown as null.
command::Json collector() {
  return endpoints().telemetry.empty() ? command::Json(nullptr) : command::Json(endpoints().telemetry);
}

// A default-made Index has no store yet. Unlike the consent commands with a failed store, this one
// still answers, with a count of zero.
TEST_F(SettingsCommands, OtelStateReadsZeroWaitingBeforeTheStoreOpened) {
  app_.manage_index(std::make_shared<store::Index>());
  EXPECT_EQ(command::to_line(call("otel_state")["value"]),
            command::to_line(command::Json{{"endpoint", collector()}, {"waiting", 0}}));
}

// Three facts go in and one has exported_at filled, so two wait.
TEST_F(SettingsCommands, OtelStateCountsTheFactsNotYetExported) {
  open_store();
  {
    // The block gives the lock back before the command, which reads the same store, is called.
    auto lock = store::lock_store(*store_);
    ASSERT_TRUE(lock);
    auto inserted = lock->connection().exec(
        "INSERT INTO facts (event, at) VALUES ('a', 't'), ('b', 't');"
        "INSERT INTO facts (event, at, exported_at) VALUES ('c', 't', 't')");
    ASSERT_TRUE(inserted) << inserted.error();
  }
  EXPECT_EQ(command::to_line(call("otel_state")["value"]),
            command::to_line(command::Json{{"endpoint", collector()}, {"waiting", 2}}));
}

}  // namespace
}  // namespace kelm::app
