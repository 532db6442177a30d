// This computer's device key in the test run's Secret Service, its name and zone as registered,
// the registration body field by field and the same key on every registration, the readers of the
// service's device records, and the stored id.

#include "devices/device.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <future>
#include <set>

#include "core/build_settings.h"
#include "core/text.h"
#include "core/time.h"
#include "devices/devices_fixture.h"

namespace kelm::devices {
namespace {

using nlohmann::json;

// These cases pin the shape of 36 characters with dashes at 8, 13, 18 and 23. The registration
// tests below rest on the same check: a stored key that passes is sent as it is, and one that
// fails is replaced, so a stricter check here would give computers with an accepted key a new one.
TEST(DeviceKey, TheUuidShapeIsTheDashesAndHexDigitsOfEitherCase) {
  struct Case {
    std::string text;
    bool want;
  };
  const Case cases[] = {
      {"3f2b9c1e-7a4d-4e0f-9b1a-2c3d4e5f6a7b", true},
      {"3F2B9C1E-7A4D-4E0F-9B1A-2C3D4E5F6A7B", true},
      {"3f2b9c1e-7a4d-0e0f-0b1a-2c3d4e5f6a7b", true},  // version and variant unchecked
      {"3f2b9c1e7-a4d-4e0f-9b1a-2c3d4e5f6a7b", false},  // "-" at 9 instead of 8
      {"3f2b9c1e-7a4d-4e0f-9b1a-2c3d4e5f6a7g", false},
      {"3f2b9c1e-7a4d-4e0f-9b1a-2c3d4e5f6a7", false},
      {"abc", false},
      {"", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(is_uuid_text(c.text), c.want);
  }
  const std::string key = new_device_key();
  EXPECT_TRUE(is_uuid_text(key));
  // With dashes at 8, 13, 18 and 23, characters 14 and 19 open the third and fourth groups, where
  // a UUID keeps its version and variant. A generated key must be version 4 there, although the
  // check above accepts other digits in both places.
  EXPECT_EQ(key[14], '4');
  EXPECT_NE(std::string("89ab").find(key[19]), std::string::npos);
  EXPECT_EQ(key, ascii_lower(key));
}

TEST(DeviceName, IsTrimmedCutOnACharacterAndFallsBackToLinuxPc) {
  struct Case {
    std::optional<std::string> raw;
    std::string want;
  };
  // The accented letter takes two bytes in UTF-8, at offsets 99 and 100, so a cut after 100 bytes
  // would split it. The wanted name drops the whole letter and keeps 99 characters, which also
  // shows that the limit counts bytes and not characters.
  const std::string two_byte_at_100 = std::string(99, 'a') + "\u00E9" + "bc";
  const Case cases[] = {
      {"  desk  ", "desk"},
      {"   ", "Linux PC"},
      {std::nullopt, "Linux PC"},
      {std::string(150, 'x'), std::string(100, 'x')},
      {two_byte_at_100, std::string(99, 'a')},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.raw.value_or("(none)"));
    // The optional is rebuilt by hand so that an absent name stays absent instead of becoming an
    // empty one; the view borrows from the case, which outlives the call.
    EXPECT_EQ(computer_name(c.raw ? std::optional<std::string_view>(*c.raw) : std::nullopt), c.want);
  }
}

TEST(DeviceName, ComesFromComputernameThenHostnameThenTheHostsOwnName) {
  {
    support::ScopedEnv computer("COMPUTERNAME", "   ");
    support::ScopedEnv host("HOSTNAME", "desk");
    EXPECT_EQ(raw_computer_name(), "   ");  // set, even when blank
    EXPECT_EQ(computer_name(*raw_computer_name()), "Linux PC");
  }
  // COMPUTERNAME stays unset from here to the end of the test, so the next source, HOSTNAME, is
  // what the following block sees.
  support::ScopedEnv computer("COMPUTERNAME", std::nullopt);
  {
    support::ScopedEnv host("HOSTNAME", "desk");
    EXPECT_EQ(raw_computer_name(), "desk");
  }
  support::ScopedEnv host("HOSTNAME", std::nullopt);
  // With both variables unset the name depends on the machine running the test, so it can be
  // checked for presence and not for a fixed value.
  const auto own = raw_computer_name();
  ASSERT_TRUE(own);
  EXPECT_FALSE(own->empty());
}

// The cases set the limits of a zone name: outer blanks are trimmed, 64 characters pass and 65 do
// not, and an inner blank, a leading digit or an empty part between slashes refuses the whole
// name.
TEST(DeviceZone, OnlyAPlainZoneNameIsSent) {
  struct Case {
    std::string zone;
    std::optional<std::string> want;
  };
  const Case cases[] = {
      {"America/Argentina/Buenos_Aires", "America/Argentina/Buenos_Aires"},
      {"Etc/GMT+3", "Etc/GMT+3"},
      {" Europe/Berlin\n", "Europe/Berlin"},
      {"Europe/Ber lin", std::nullopt},
      {"1Europe", std::nullopt},
      {std::string(65, 'A'), std::nullopt},
      {std::string(64, 'A'), std::string(64, 'A')},
      {"Europe//Berlin", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.zone);
    EXPECT_EQ(checked_time_zone(c.zone), c.want);
    // A refused zone leaves the field out of the body altogether; it is not sent as null.
    // describe_device gets the raw zone here, so the check has to happen on the way to the JSON.
    EXPECT_EQ(to_json(describe_device("k", "n", c.zone)).contains("timezone"), c.want.has_value());
  }
}

TEST(DeviceRecords, ReadTheServicesDevicesAndRefuseMissingOrNullTexts) {
  // The object is left open on purpose: each case below closes it with its own ending, either a
  // bare brace or further fields.
  const std::string device =
      R"({"id":"d1","name":"Desk","platform":"linux","app_version":"1","created_at":"a","last_seen_at":"b")";
  auto plain = read_json_text<Device>(device + "}");
  ASSERT_TRUE(plain) << plain.error();
  EXPECT_FALSE(plain->is_current);
  auto current = read_json_text<Device>(device + R"(,"is_current":true,"extra":1})");
  ASSERT_TRUE(current) << current.error();
  EXPECT_TRUE(current->is_current);
  // An absent is_current reads as false, but an explicit null is an error, so the default covers a
  // missing field and not a wrong one.
  EXPECT_FALSE(read_json_text<Device>(device + R"(,"is_current":null})"));
  EXPECT_FALSE(read_json_text<Device>(R"({"id":"d1","name":null,"platform":"linux","app_version":"1","created_at":"a","last_seen_at":"b"})"));
  EXPECT_FALSE(read_json_text<Device>(R"({"id":"d1","name":"n","platform":"linux","app_version":"1","created_at":"a"})"));
  // A repeated field refuses the record, so neither of the two ids can win silently.
  EXPECT_FALSE(read_json_text<Device>(device + R"(,"id":"d2"})"));
  auto page = read_json_text<DevicesPage>(R"({"devices":[]})");
  ASSERT_TRUE(page) << page.error();
  EXPECT_FALSE(page->has_desktop);
  EXPECT_FALSE(read_json_text<DevicesPage>(R"({"devices":[],"has_desktop":null})"));
}

using Registration = testing::DevicesTest;

TEST_F(Registration, SendsItsBodyFieldByFieldAndTheSameKeyEveryTime) {
  sign_in();
  // The keyring must start without a key; otherwise the key found after the call would not prove
  // that registration made and stored it.
  ASSERT_FALSE(device_key());
  auto first = run(register_device(store(), auth_));
  ASSERT_TRUE(first) << first.error().message;
  const auto key = device_key();
  ASSERT_TRUE(key);
  EXPECT_TRUE(is_uuid_text(*key));
  EXPECT_EQ(*key, ascii_lower(*key));

  const auto bodies = served_.registrations();
  ASSERT_EQ(bodies.size(), 1u);
  std::vector<std::string> keys;
  for (const auto& [name, value] : bodies[0].items()) keys.push_back(name);
  std::sort(keys.begin(), keys.end());
  // The zone is worked out the same way as for the body, because a host without a usable zone name
  // sends no timezone. Comparing the whole list of names also catches a field that should not be
  // there.
  const auto zone = checked_time_zone(local_zone_name());
  std::vector<std::string> want = {"app_version", "device_key", "name", "platform"};
  if (zone) want.push_back("timezone");
  std::sort(want.begin(), want.end());
  EXPECT_EQ(keys, want);
  EXPECT_EQ(bodies[0]["device_key"], *key);
  // The fixture unsets COMPUTERNAME and sets HOSTNAME to this value, so the result does not depend
  // on the machine.
  EXPECT_EQ(bodies[0]["name"], "founder-desk");
  EXPECT_EQ(bodies[0]["platform"], "linux");
  EXPECT_EQ(bodies[0]["app_version"], build::kVersion);
  if (zone) {
    EXPECT_EQ(bodies[0]["timezone"], *zone);
  }

  EXPECT_EQ(setting(store::kDevicesDeviceId), first->id);
  const std::string registered = setting(store::kDevicesRegisteredAt);
  // The stored instant writes UTC as a numeric offset and not as Z; keeping one form matters
  // wherever instants are compared as text.
  EXPECT_TRUE(registered.ends_with("+00:00")) << registered;
  EXPECT_TRUE(parse_rfc3339(registered)) << registered;

  auto second = run(register_device(store(), auth_));
  ASSERT_TRUE(second) << second.error().message;
  EXPECT_EQ(second->id, first->id);
  ASSERT_EQ(served_.registrations().size(), 2u);
  EXPECT_EQ(served_.registrations()[1]["device_key"], *key);
  EXPECT_EQ(device_key(), key);
}

TEST_F(Registration, AStoredKeyIsTakenTrimmedAndAMalformedOneReplaced) {
  sign_in();
  struct Case {
    std::string stored;
    bool kept;
  };
  const Case cases[] = {
      {"3F2B9C1E-7A4D-4E0F-9B1A-2C3D4E5F6A7B", true},
      {"3f2b9c1e-7a4d-4e0f-9b1a-2c3d4e5f6a7b\n", true},
      {"3f2b9c1e7-a4d-4e0f-9b1a-2c3d4e5f6a7b", false},
      {"3f2b9c1e-7a4d-4e0f-9b1a-2c3d4e5f6a7g", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.stored);
    ASSERT_TRUE(platform::keychain_set(platform::keychain_service(), kDeviceKeyAccount, c.stored));
    auto device = run(register_device(store(), auth_));
    ASSERT_TRUE(device) << device.error().message;
    // The keyring entry is overwritten for each case while the service keeps the earlier requests,
    // so the newest body is the one to look at.
    const std::string sent = served_.registrations().back()["device_key"];
    if (c.kept) {
      // Trimming applies to what is sent, and case is kept: the uppercase key goes out in
      // uppercase, and the key with a line break goes out without it.
      EXPECT_EQ(sent, trim(c.stored));
      EXPECT_EQ(device_key(), c.stored);  // the entry is left as it was
    } else {
      EXPECT_NE(sent, c.stored);
      EXPECT_TRUE(is_uuid_text(sent));
      EXPECT_EQ(device_key(), sent);
    }
  }
}

TEST_F(Registration, ConcurrentFirstRegistrationsCreateOneKey) {
  sign_in();
  std::vector<std::future<CloudResult<Device>>> runs;
  // The four registrations are all started before the first result is awaited, so they can meet
  // while the keyring still has no key. Making the key without guarding the read and the write
  // together could yield several keys, and so several devices.
  for (int i = 0; i < 4; ++i) runs.push_back(runtime_.spawn_future(register_device(store(), auth_)));
  for (auto& r : runs) ASSERT_TRUE(r.get());
  std::set<std::string> keys;
  for (const auto& body : served_.registrations()) keys.insert(body["device_key"].get<std::string>());
  EXPECT_EQ(keys.size(), 1u);
  EXPECT_EQ(served_.devices().size(), 1u);
}

TEST_F(Registration, RepliesOtherThanADeviceAreItsErrorsAndNothingIsStored) {
  sign_in();
  struct Case {
    support::StandinReply reply;
    CloudError::Kind kind;
    std::string message_start;
  };
  const std::string device =
      R"({"id":"d1","name":"Desk","platform":"linux","app_version":"1","created_at":"a","last_seen_at":"b"})";
  const Case cases[] = {
      {support::json_reply(401, R"({"error":"the token is not valid"})"),
       CloudError::Kind::NotSignedIn, ""},
      {support::json_reply(200, R"({"device":{"id":"d1"}})"), CloudError::Kind::Other,
       "Kelm's account service sent an answer Kelm could not read. Kelm will try again shortly."},
      {support::json_reply(201, "not json"), CloudError::Kind::Other,
       "Kelm's account service sent an answer Kelm could not read. Kelm will try again shortly."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.reply.body);
    service_.script(standins::Face::Api, "POST", "/v1/devices", {c.reply});
    auto result = run(register_device(store(), auth_));
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().kind, c.kind) << result.error().message;
    // An empty message_start matches every message, so the 401 case checks the kind alone.
    EXPECT_TRUE(result.error().message.starts_with(c.message_start)) << result.error().message;
    // The fixture's setting() gives "absent" for a setting with no value, so this shows that the
    // failed reply left no device id behind.
    EXPECT_EQ(setting(store::kDevicesDeviceId), "absent");
  }
  // The same call with a complete device now succeeds and stores its id, so the failures before it
  // leave nothing that blocks a later registration.
  service_.script(standins::Face::Api, "POST", "/v1/devices", {support::json_reply(201, R"({"device":)" + device + "}")});
  auto created = run(register_device(store(), auth_));
  ASSERT_TRUE(created) << created.error().message;
  EXPECT_EQ(setting(store::kDevicesDeviceId), "d1");
}

TEST_F(Registration, TheStoredIdIsUsedAsStoredUnlessItIsBlank) {
  sign_in();
  ASSERT_TRUE(store::save_setting(store(), store::kDevicesDeviceId, " abc "));
  auto kept = run(stored_device_id(store(), auth_));
  ASSERT_TRUE(kept);
  // The id comes back with its blanks, and the empty request list shows that a stored id is enough
  // without asking the service.
  EXPECT_EQ(*kept, " abc ");
  EXPECT_TRUE(served_.registrations().empty());

  // A value of blanks alone counts as no id: the device registers, and the new id replaces the
  // blank one.
  ASSERT_TRUE(store::save_setting(store(), store::kDevicesDeviceId, " "));
  auto registered = run(stored_device_id(store(), auth_));
  ASSERT_TRUE(registered) << registered.error().message;
  EXPECT_TRUE(is_uuid_text(*registered));
  EXPECT_EQ(served_.registrations().size(), 1u);
  EXPECT_EQ(setting(store::kDevicesDeviceId), *registered);
}

TEST_F(Registration, WithoutASessionNothingIsSent) {
  auto signed_out = run(register_device(store(), auth_));
  ASSERT_FALSE(signed_out);
  EXPECT_EQ(signed_out.error().kind, CloudError::Kind::NotSignedIn);
  // This looks at the requests of every path, so a call made before the session check would show
  // up too.
  EXPECT_TRUE(service_.requests().empty());
}

}  // namespace
}  // namespace kelm::devices
