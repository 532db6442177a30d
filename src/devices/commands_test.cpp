// The devices commands and the gensync pass through the built program, as the page reaches them,
// against the account service stand-in and the test run's Secret Service: the listing with this
// computer marked, the removal and its refusals sent before any request, local-only mode, and a
// pass run with the sync status before and after.

#include "devices/commands.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include <fmt/format.h>

#include "cloud/auth_state.h"
#include "cloud/tokens.h"
#include "devices/brief_lock.h"
#include "devices/devices_fixture.h"
#include "net/endpoints.h"
#include "runtime/runtime.h"
#include "platform/keychain.h"
#include "standins/account_devices.h"
#include "standins/account_service.h"
#include "store/settings.h"
#include "store/store.h"
#include "support/kelm_process.h"
#include "support/scoped_env.h"
#include "support/secret_service.h"
#include "support/temp_dir.h"
#include "support/test_store.h"

namespace kelm::devices {
namespace {

using nlohmann::ordered_json;

// One computer: a home of its own and the program run in it.
class Computer {
 public:
  Computer(const standins::AccountService& service, std::string name) : env_(support::kelm_environment(dir_.path())) {
    env_["KELM_TEST_ENDPOINTS"] = dir_.write_file("endpoints.json", service.endpoints_json()).string();
    env_["HOSTNAME"] = std::move(name);
    if (const char* bus = std::getenv("DBUS_SESSION_BUS_ADDRESS")) env_["DBUS_SESSION_BUS_ADDRESS"] = bus;
  }

  // Lies under this computer's own home, so two computers in one test keep separate settings and
  // device ids although they share a keyring.
  std::filesystem::path database() const {
    return dir_ / "home/.local/share" / std::string(platform::keychain_service()) / "index.sqlite3";
  }

  // Error output is added up over the calls, so a test can search everything printed so far for
  // the device key at its end.
  ordered_json call(const std::string& name, const nlohmann::json& args = nlohmann::json::object()) {
    std::string err;
    auto answer = support::call_kelm(env_, name, args, err);
    err_ += err;
    return answer;
  }

  // Failures and a missing value come back as text, so a failed comparison shows the reason
  // without a separate check.
  std::string setting(std::string_view key) {
    auto store = store::open_store(database());
    if (!store) return "error: " + store.error();
    auto value = store::load_setting(**store, key);
    if (!value) return "error: " + value.error();
    return value->value_or("absent");
  }

  // Returns void because the ASSERT macros leave the function they stand in. A failure here is
  // recorded but ends only this helper; the calling test goes on.
  void exec(std::string_view sql) {
    auto store = store::open_store(database());
    ASSERT_TRUE(store) << store.error();
    auto lock = store::lock_store(**store);
    ASSERT_TRUE(lock);
    ASSERT_TRUE((*lock)->exec(sql));
  }

  // Handed out for change: a variable set here counts from the next call on, as each call passes
  // the environment anew.
  support::Environment& env() { return env_; }
  const std::string& err() const { return err_; }

 private:
  // Declared before env_, which the constructor builds from this directory's path; members are
  // initialised in the order of their declaration.
  support::TempDir dir_;
  support::Environment env_;
  std::string err_;
};

// The simulated computers share one keyring, so a test turns into another computer by deleting the
// device key entry, upon which the next registration creates a new key. Homes, and with them the
// stored ids, are separate from the start.
class DevicesProgram : public ::testing::Test {
 protected:
  void SetUp() override {
    auto secrets = support::ensure_secret_service();
    ASSERT_TRUE(secrets) << secrets.error();
    // The keyring outlives a single test, so a key left by an earlier one would otherwise be
    // registered again here.
    ASSERT_TRUE(platform::keychain_delete(platform::keychain_service(), kDeviceKeyAccount));
    testing::sign_in_to(service_);
  }

  std::optional<std::string> device_key() { return testing::stored_device_key(); }

  standins::AccountService service_;
  // Set up from service_, so it has to stay declared after it.
  standins::ServedDevices served_ = standins::serve_devices(service_);
};

// Follows one account through its life: a first computer registers by listing, a second joins, the
// removals that must be refused are tried, and then the second computer is removed twice.
TEST_F(DevicesProgram, TheListingRegistersThisComputerMarksItAndRemovesAnotherOne) {
  Computer desk(service_, "desk");
  const auto listed = desk.call("devices_list");
  ASSERT_EQ(listed["ok"], true) << listed.dump();
  const auto& devices = listed["value"]["devices"];
  ASSERT_EQ(devices.size(), 1u);
  EXPECT_EQ(devices[0]["name"], "desk");
  EXPECT_EQ(devices[0]["platform"], "linux");
  EXPECT_EQ(devices[0]["thisDevice"], true);
  EXPECT_EQ(listed["value"]["hasDesktop"], true);
  // ordered_json keeps the members as they were written, so this pins both the names and their
  // order, and that is_current does not reach the page.
  std::vector<std::string> keys;
  for (const auto& [key, value] : devices[0].items()) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "name", "platform", "appVersion", "createdAt", "lastSeenAt",
                                            "thisDevice"}));
  const std::string own = devices[0]["id"];
  // The id on the page must be the one the program saved, since the mark comes from comparing the
  // two.
  EXPECT_EQ(desk.setting(store::kDevicesDeviceId), own);
  const auto key = device_key();
  ASSERT_TRUE(key);
  ASSERT_EQ(served_.registrations().size(), 1u);
  EXPECT_EQ(served_.registrations()[0]["device_key"], *key);
  // The key is sent in the registration body only: never on standard error.
  EXPECT_EQ(desk.err().find(*key), std::string::npos);

  // A second computer (its own key) joins the account; the first lists both, itself marked.
  ASSERT_TRUE(platform::keychain_delete(platform::keychain_service(), kDeviceKeyAccount));
  Computer laptop(service_, "laptop");
  const auto joined = laptop.call("devices_list");
  ASSERT_EQ(joined["ok"], true) << joined.dump();
  // The laptop registered after the desk, so its entry is the second one.
  const std::string other = joined["value"]["devices"][1]["id"];
  // Puts the desk's key back. Without this the desk's next listing would register with the
  // laptop's key, which is the one now in the keyring.
  ASSERT_TRUE(platform::keychain_set(platform::keychain_service(), kDeviceKeyAccount, *key));
  const auto both = desk.call("devices_list");
  ASSERT_EQ(both["value"]["devices"].size(), 2u);
  EXPECT_EQ(both["value"]["devices"][0]["thisDevice"], true);
  EXPECT_EQ(both["value"]["devices"][1]["thisDevice"], false);
  EXPECT_EQ(served_.registrations().back()["device_key"], *key);  // the same key again

  // Taken before the refusals and compared after them: an equal count shows that they were decided
  // inside the program.
  const std::size_t sent = service_.requests().size();
  struct Refusal {
    std::string id;
    std::string kind;
    std::string message;
  };
  // The last two ids have the right length of 36 and fail on a single detail each. One ends in
  // "g", which is no hex digit; the other has its first dash one place late, so position 8 holds
  // "7".
  const Refusal refusals[] = {
      {own, "Refused", std::string(kOwnDevice)},
      {"abc", "NotFound", std::string(kNoSuchDevice)},
      {"3f2b9c1e-7a4d-4e0f-9b1a-2c3d4e5f6a7g", "NotFound", std::string(kNoSuchDevice)},
      {"3f2b9c1e7-a4d-4e0f-9b1a-2c3d4e5f6a7b", "NotFound", std::string(kNoSuchDevice)},
  };
  for (const auto& r : refusals) {
    SCOPED_TRACE(r.id);
    const auto refused = desk.call("devices_remove", {{"id", r.id}});
    EXPECT_EQ(refused["ok"], false);
    EXPECT_EQ(refused["error"]["kind"], r.kind);
    EXPECT_EQ(refused["error"]["message"], r.message);
  }
  EXPECT_EQ(service_.requests().size(), sent);

  // This id has the right shape and is not the desk's own, so it passes the local checks and goes
  // out as a request. A removal that returns nothing shows as a null value.
  const auto removed = desk.call("devices_remove", {{"id", other}});
  ASSERT_EQ(removed["ok"], true) << removed.dump();
  EXPECT_EQ(removed["value"], nullptr);
  EXPECT_EQ(served_.devices().size(), 1u);
  // The same id still passes the local checks, so this NotFound comes from the service's answer
  // and not from the shape test.
  const auto again = desk.call("devices_remove", {{"id", other}});
  EXPECT_EQ(again["error"]["kind"], "NotFound");
}

// The registration names this computer's time zone only when it can tell it: a TZ that names no
// zone of this computer leaves the key out, rather than sending the UTC its days fall back to.
TEST_F(DevicesProgram, ARegistrationCarriesTheTimeZoneOnlyWhenItIsKnown) {
  struct Case {
    std::string tz;
    std::optional<std::string> sent;
  };
  // "Mars/Olympus_Mons" and "CET-1CEST" consist of allowed characters and would pass
  // checked_time_zone, so these two cases test that the zone is really known before it is sent.
  // The colon before the Buenos Aires zone must be gone from the value sent.
  const Case cases[] = {{"Europe/Berlin", "Europe/Berlin"},
                        {":America/Argentina/Buenos_Aires", "America/Argentina/Buenos_Aires"},
                        {"UTC", "UTC"},
                        {"Mars/Olympus_Mons", std::nullopt},
                        {"CET-1CEST", std::nullopt},
                        {"", std::nullopt}};
  for (const auto& c : cases) {
    SCOPED_TRACE("TZ=" + c.tz);
    // With a fresh key and a fresh home each case registers as a new computer, and the last
    // registration is the one this case caused.
    ASSERT_TRUE(platform::keychain_delete(platform::keychain_service(), kDeviceKeyAccount));
    Computer computer(service_, "desk");
    computer.env()["TZ"] = c.tz;
    const auto listed = computer.call("devices_list");
    ASSERT_EQ(listed["ok"], true) << listed.dump();
    const auto body = served_.registrations().back();
    EXPECT_EQ(body.contains("timezone"), c.sent.has_value()) << body.dump();
    // The body is const, and reading an absent key from a const JSON object is undefined, so the
    // value is looked at only where one is expected.
    if (c.sent) {
      EXPECT_EQ(body["timezone"], *c.sent);
    }
  }
}

TEST_F(DevicesProgram, LocalOnlyModeRefusesWithoutContactingAnyHost) {
  Computer desk(service_, "desk");
  desk.env()["KELM_LOCAL_ONLY"] = "1";
  // The removal is given a well-formed id that is not this computer's, so nothing but local-only
  // mode can be the cause of the refusal.
  for (const auto& [name, args] : std::vector<std::pair<std::string, nlohmann::json>>{
           {"devices_list", nlohmann::json::object()}, {"devices_remove", {{"id", "3f2b9c1e-7a4d-4e0f-9b1a-2c3d4e5f6a7b"}}}}) {
    SCOPED_TRACE(name);
    const auto refused = desk.call(name, args);
    EXPECT_EQ(refused["error"]["kind"], "NotSignedIn");
    EXPECT_EQ(refused["error"]["message"], "This install does not sign in to Kelm.");
  }
  // The pass reports the mode as its value, without the full stop that the commands' error message
  // carries.
  const auto pass = desk.call("pass_now", {{"key", "gensync"}});
  EXPECT_EQ(pass["value"], "This install does not sign in to Kelm");
  EXPECT_TRUE(service_.requests().empty());
}

// One run sends at most five batches of 100. With 501 chains waiting, that leaves exactly one
// over, which shows both the limit and that the next run picks up the rest.
TEST_F(DevicesProgram, AGensyncRunPushesFiveBatchesAndTheSyncStatusTellsIt) {
  Computer desk(service_, "desk");
  const auto fresh = desk.call("sync_status");
  ASSERT_EQ(fresh["ok"], true) << fresh.dump();
  EXPECT_EQ(fresh["value"].dump(), R"({"last":null,"received":[]})");

  // Each chain gets its own update second, so no two tie: row 501 is stamped 00:08:21, from 501 /
  // 60 = 8 and 501 % 60 = 21. The account and key are also joined into the id, which keeps the ids
  // distinct.
  desk.exec(R"sql(
    WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 501)
    INSERT INTO chains (id, account, key, message_count, summary, summary_through_at, summary_model,
                        summary_updated_at)
    SELECT printf('acct|topic:%05d', i), 'acct', printf('topic:%05d', i), 2, 'Summary ' || i,
           '2026-01-01T00:00:00.000Z', 'reader-1',
           printf('2026-01-02T%02d:%02d:%02d.000Z', i / 3600, (i / 60) % 60, i % 60)
    FROM n)sql");
  // Comes from another device, so it counts as received and not as something this computer made.
  served_.add_pulled({{"kind", "brief"}, {"id", "2026-01-02"}, {"for_date", "2026-01-02"},
                      {"generated_at", "2026-01-02T06:00:00.000Z"}, {"updated_at", "2026-01-02T06:00:00.000Z"},
                      {"data", {{"content", "Morning"}}}, {"device_id", "other"}, {"device_name", "Laptop"}});

  const auto ran = desk.call("pass_now", {{"key", "gensync"}});
  ASSERT_EQ(ran["ok"], true) << ran.dump();
  EXPECT_EQ(ran["value"], "500 sent, 1 received");
  std::vector<std::size_t> sizes;
  for (const auto& batch : served_.push_batches()) sizes.push_back(batch.items);
  EXPECT_EQ(sizes, (std::vector<std::size_t>{100, 100, 100, 100, 100}));

  const auto status = desk.call("sync_status");
  ASSERT_EQ(status["ok"], true) << status.dump();
  const auto& last = status["value"]["last"];
  EXPECT_EQ(last["deviceName"], "desk");
  EXPECT_EQ(last["pushed"], 500);
  EXPECT_EQ(last["pulled"], 1);
  // Set because one of the 501 chains was still waiting when the run stopped.
  EXPECT_EQ(last["more"], true);
  EXPECT_EQ(last["trouble"], nullptr);
  EXPECT_TRUE(last["at"].get<std::string>().ends_with("+00:00")) << last.dump();
  ASSERT_EQ(status["value"]["received"].size(), 1u);
  EXPECT_EQ(status["value"]["received"][0]["kind"], "brief");
  EXPECT_EQ(status["value"]["received"][0]["count"], 1);

  // Sends the one chain left over as a sixth batch, and the brief is not counted as received a
  // second time.
  const auto next = desk.call("pass_now", {{"key", "gensync"}});
  EXPECT_EQ(next["value"], "1 sent, 0 received");
  EXPECT_EQ(served_.push_batches().size(), 6u);
  EXPECT_EQ(served_.push_batches().back().items, 1u);
  // The key stays out of every record and every line the program printed.
  EXPECT_EQ(desk.err().find(device_key().value_or("no key")), std::string::npos);
}

TEST_F(DevicesProgram, OfTwoComputersOneWritesTodaysBriefAndTheOtherIsToldWhich) {
  Computer desk(service_, "desk");
  // Listing is used here for its side effect: it registers the computer and stores the id that the
  // lock requests need later.
  ASSERT_EQ(desk.call("devices_list")["ok"], true);
  ASSERT_TRUE(platform::keychain_delete(platform::keychain_service(), kDeviceKeyAccount));
  Computer laptop(service_, "laptop");
  ASSERT_EQ(laptop.call("devices_list")["ok"], true);
  ASSERT_EQ(served_.devices().size(), 2u);

  // Each computer's lock requests carry the id its own program stored in its own home.
  support::ScopedEnv endpoints("KELM_TEST_ENDPOINTS", desk.env()["KELM_TEST_ENDPOINTS"]);
  support::ScopedEnv local("KELM_LOCAL_ONLY", std::nullopt);
  // Has to come after the two environment changes, so that the endpoints are taken from them.
  ASSERT_TRUE(net::init_endpoints());
  auto desk_store = store::open_store(desk.database());
  auto laptop_store = store::open_store(laptop.database());
  ASSERT_TRUE(desk_store && laptop_store);
  runtime::Runtime runtime;
  cloud::AuthState auth;
  // The sign-in and the date are the same for both computers; the store passed in is what tells
  // them apart. get() blocks until the coroutine has finished, so the attempts run strictly one
  // after another.
  auto acquire = [&](store::Store& store) {
    return runtime.spawn_future(acquire_brief_lock(store, auth, "2026-03-02")).get();
  };
  auto first = acquire(**desk_store);
  ASSERT_TRUE(first) << first.error().message;
  EXPECT_TRUE(std::holds_alternative<Acquired>(*first));
  // The laptop asks while the desk still holds the day's lock, so it is told who has it instead of
  // getting an error.
  auto second = acquire(**laptop_store);
  ASSERT_TRUE(second) << second.error().message;
  ASSERT_TRUE(std::holds_alternative<HeldElsewhere>(*second));
  EXPECT_EQ(std::get<HeldElsewhere>(*second).lock.device_name, "desk");
  auto completed = runtime.spawn_future(complete_brief_lock(**desk_store, auth, "2026-03-02")).get();
  ASSERT_TRUE(completed) << completed.error().message;
  // The same question after completion gets a different answer: the brief is done, no longer being
  // written, and the desk is still named.
  auto settled = acquire(**laptop_store);
  ASSERT_TRUE(settled);
  ASSERT_TRUE(std::holds_alternative<Done>(*settled));
  EXPECT_EQ(std::get<Done>(*settled).lock.device_name, "desk");
}

}  // namespace
}  // namespace kelm::devices
