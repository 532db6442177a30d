/*
 * Exercises the private keyring through libsecret, the way an application would use it. Each
 * test's SetUp obtains the shared service, and the first such call starts it. Since the tests
 * share one keyring, an entry left by one is visible to the next, so they use different account
 * names.
 */
#include "support/secret_service.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <libsecret/secret.h>

#include <cstdlib>
#include <string>

namespace kelm::support {
namespace {

using ::testing::StartsWith;

// The form the keychain layer stores in: service = the application identifier, account = the
// entry's name.
const SecretSchema kSchema = {"app.kelm.desktop.Test",
                              SECRET_SCHEMA_NONE,
                              {{"service", SECRET_SCHEMA_ATTRIBUTE_STRING},
                               {"account", SECRET_SCHEMA_ATTRIBUTE_STRING},
                               {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING}},
                              0,
                              nullptr,
                              nullptr,
                              nullptr,
                              nullptr,
                              nullptr,
                              nullptr,
                              nullptr};

// Clears the caller's pointer as well, because GLib expects a null GError* at the start of each
// call and the tests reuse one variable.
std::string take_error(GError*& error) {
  std::string text = error != nullptr ? error->message : "";
  g_clear_error(&error);
  return text;
}

// An empty result has two meanings: with `failure` empty there is no such entry, and with text in
// it the lookup itself failed. Callers therefore check both.
std::optional<std::string> lookup(const char* account, std::string& failure) {
  GError* error = nullptr;
  gchar* found = secret_password_lookup_sync(&kSchema, nullptr, &error, "service",
                                             "app.kelm.desktop", "account", account, nullptr);
  failure = take_error(error);
  if (found == nullptr) return std::nullopt;
  std::string value = found;
  secret_password_free(found);
  return value;
}

class SecretServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto service = ensure_secret_service();
    ASSERT_TRUE(service.has_value()) << service.error();
    // Borrowed: the service belongs to ensure_secret_service and outlives every fixture.
    service_ = *service;
  }
  const SecretService* service_ = nullptr;
};

TEST_F(SecretServiceTest, StoresReadsAndDeletesASecretInTheDefaultCollection) {
  GError* error = nullptr;
  // The non-ASCII letter and the trailing newline show that the secret comes back byte for byte,
  // neither re-encoded nor trimmed.
  const gboolean stored = secret_password_store_sync(
      &kSchema, SECRET_COLLECTION_DEFAULT, "Kelm test entry", "s3cret ü\n", nullptr, &error,
      "service", "app.kelm.desktop", "account", "mail:alice@example.com", nullptr);
  ASSERT_TRUE(stored) << take_error(error);

  std::string failure;
  EXPECT_EQ(lookup("mail:alice@example.com", failure), "s3cret ü\n");
  EXPECT_EQ(failure, "");
  // Same service, different account: a match on the service attribute alone would wrongly find the
  // first entry.
  EXPECT_EQ(lookup("mail:bob@example.com", failure), std::nullopt);
  EXPECT_EQ(failure, "");

  const gboolean cleared =
      secret_password_clear_sync(&kSchema, nullptr, &error, "service", "app.kelm.desktop",
                                 "account", "mail:alice@example.com", nullptr);
  EXPECT_TRUE(cleared) << take_error(error);
  EXPECT_EQ(lookup("mail:alice@example.com", failure), std::nullopt);
  EXPECT_EQ(failure, "");
}

TEST_F(SecretServiceTest, IsThisProcessesOwnBusAndKeyring) {
  EXPECT_EQ(std::getenv("DBUS_SESSION_BUS_ADDRESS"), service_->bus_address);
  EXPECT_THAT(service_->bus_address,
              StartsWith("unix:path=" + (service_->folder / "run").string()));
  // An equal pointer, not just an equal address, shows that the second call started nothing new.
  auto again = ensure_secret_service();
  ASSERT_TRUE(again.has_value()) << again.error();
  EXPECT_EQ(*again, service_);

  GError* error = nullptr;
  // Storing through the default alias and then finding login.keyring in the folder ties the alias
  // to that keyring and its file to the private home.
  ASSERT_TRUE(secret_password_store_sync(&kSchema, SECRET_COLLECTION_DEFAULT, "Kelm test entry",
                                         "value", nullptr, &error, "service", "app.kelm.desktop",
                                         "account", "device", nullptr))
      << take_error(error);
  EXPECT_TRUE(
      std::filesystem::exists(service_->folder / "home/.local/share/keyrings/login.keyring"));
}

}  // namespace
}  // namespace kelm::support
