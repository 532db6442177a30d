// The keychain on a real Secret Service: a private D-Bus session with an unlocked gnome-keyring.

#include <gtest/gtest.h>

#include <string>

#include "platform/keychain.h"
#include "support/secret_service.h"

namespace kelm::platform {
namespace {

constexpr std::string_view kSecretServiceName = "app.kelm.test.secret-service";

class SecretServiceKeychainTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto service = support::ensure_secret_service();
    ASSERT_TRUE(service) << service.error();
  }

  // Whether the entry exists in the keyring itself, read past the stored form.
  static bool entry_exists(std::string_view account) {
    KeychainBackend& keyring = system_keyring();
    auto entry = keyring.open(kSecretServiceName, account);
    EXPECT_TRUE(entry) << entry.error();
    if (!entry) return false;
    auto value = keyring.read(*entry);
    EXPECT_TRUE(value) << value.error();
    return value && value->has_value();
  }
};

TEST_F(SecretServiceKeychainTest, SecretsRoundTripInEitherForm) {
  struct Case {
    std::string account;
    std::string value;
    std::size_t parts;
  };
  const Case cases[] = {
      {"plain", std::string(1280, 'p'), 0},
      {"one-part", std::string(1281, 'q'), 1},
      {"thirty-one-parts", std::string(39936, 'r'), 31},
      {"unicode", "p\xC3\xA4ss \xF0\x9F\x94\x91 w\xC3\xB6rd", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.account);
    ASSERT_TRUE(keychain_set(kSecretServiceName, c.account, c.value));
    auto read = keychain_get(kSecretServiceName, c.account);
    ASSERT_TRUE(read) << read.error();
    EXPECT_EQ(*read, c.value);
    for (std::size_t i = 1; i <= c.parts; ++i) {
      EXPECT_TRUE(entry_exists(c.account + ".part" + std::to_string(i))) << i;
    }
    EXPECT_FALSE(entry_exists(c.account + ".part" + std::to_string(c.parts + 1)));
  }
}

TEST_F(SecretServiceKeychainTest, RefusesASecretTooLongForTheStoredForm) {
  ASSERT_TRUE(keychain_set(kSecretServiceName, "too-long", "before"));
  auto set = keychain_set(kSecretServiceName, "too-long", std::string(40000, 't'));
  ASSERT_FALSE(set);
  EXPECT_EQ(set.error(), "could not save to the system keyring: the secret is too long to store");
  EXPECT_EQ(keychain_get(kSecretServiceName, "too-long").value(), "before");
  EXPECT_FALSE(entry_exists("too-long.part1"));
}

TEST_F(SecretServiceKeychainTest, DeleteRemovesTheHeadAndItsParts) {
  ASSERT_TRUE(keychain_set(kSecretServiceName, "deleted", std::string(3000, 'd')));
  ASSERT_TRUE(entry_exists("deleted.part2"));
  ASSERT_TRUE(keychain_delete(kSecretServiceName, "deleted"));
  for (std::string_view account : {"deleted", "deleted.part1", "deleted.part2"}) {
    EXPECT_FALSE(entry_exists(account)) << account;
  }
  EXPECT_EQ(keychain_get(kSecretServiceName, "deleted").value(), std::nullopt);
  EXPECT_TRUE(keychain_delete(kSecretServiceName, "never-written"));
}

TEST_F(SecretServiceKeychainTest, AShorterValueRemovesTheLongerOnesParts) {
  ASSERT_TRUE(keychain_set(kSecretServiceName, "shrinking", std::string(5000, 's')));
  ASSERT_TRUE(entry_exists("shrinking.part4"));
  ASSERT_TRUE(keychain_set(kSecretServiceName, "shrinking", "short"));
  EXPECT_EQ(keychain_get(kSecretServiceName, "shrinking").value(), "short");
  for (int i = 1; i <= 4; ++i)
    EXPECT_FALSE(entry_exists("shrinking.part" + std::to_string(i))) << i;
}

}  // namespace
}  // namespace kelm::platform
