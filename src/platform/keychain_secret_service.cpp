// The system keyring on Linux: the Secret Service of the desktop session, reached through
// libsecret's synchronous calls (each runs its own main loop, so any thread may call them).

#include <gio/gio.h>
#include <libsecret/secret.h>

#include <memory>

#include "core/text.h"
#include "platform/keychain.h"

namespace kelm::platform {
namespace {

// Every entry of the program carries this schema, so a lookup never matches another program's
// items that happen to use the same attribute names.
const SecretSchema* kelm_schema() {
  static const SecretSchema schema = {KELM_KEYCHAIN_SERVICE ".Secret",
                                      SECRET_SCHEMA_NONE,
                                      {
                                          {"service", SECRET_SCHEMA_ATTRIBUTE_STRING},
                                          {"account", SECRET_SCHEMA_ATTRIBUTE_STRING},
                                          {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING},
                                      },
                                      0,
                                      nullptr,
                                      nullptr,
                                      nullptr,
                                      nullptr,
                                      nullptr,
                                      nullptr,
                                      nullptr};
  return &schema;
}

// The failure's own text, without the D-Bus error name that GDBus puts in front of remote errors.
std::string describe(GError* error) {
  if (error == nullptr) return "unknown error";
  if (g_dbus_error_is_remote_error(error)) g_dbus_error_strip_remote_error(error);
  std::string text = error->message != nullptr ? error->message : "unknown error";
  g_error_free(error);
  return text;
}

struct ValueUnref {
  void operator()(SecretValue* value) const { secret_value_unref(value); }
};

class SecretServiceKeyring final : public KeychainBackend {
 public:
  Result<Entry> open(std::string_view service, std::string_view account) override {
    // Attributes travel as D-Bus strings, which must be UTF-8 without NUL.
    for (std::string_view name : {service, account}) {
      if (!valid_utf8(name) || name.find('\0') != std::string_view::npos) {
        return fail("the entry name is not valid text");
      }
    }
    GError* error = nullptr;
    SecretService* connection = secret_service_get_sync(SECRET_SERVICE_NONE, nullptr, &error);
    if (connection == nullptr) return fail(describe(error));
    g_object_unref(connection);
    return Entry{std::string(service), std::string(account)};
  }

  Result<std::optional<std::string>> read(const Entry& entry) override {
    GError* error = nullptr;
    std::unique_ptr<SecretValue, ValueUnref> value(secret_password_lookup_binary_sync(
        kelm_schema(), nullptr, &error, "service", entry.service.c_str(), "account",
        entry.account.c_str(), nullptr));
    if (error != nullptr) return fail(describe(error));
    if (!value) return std::optional<std::string>();
    gsize length = 0;
    const gchar* bytes = secret_value_get(value.get(), &length);
    return std::optional<std::string>(std::string(bytes, length));
  }

  Result<void> write(const Entry& entry, std::string_view secret) override {
    std::unique_ptr<SecretValue, ValueUnref> value(
        secret_value_new(secret.data(), static_cast<gssize>(secret.size()), "text/plain"));
    const std::string label = entry.service + " " + entry.account;
    GError* error = nullptr;
    const gboolean stored = secret_password_store_binary_sync(
        kelm_schema(), SECRET_COLLECTION_DEFAULT, label.c_str(), value.get(), nullptr, &error,
        "service", entry.service.c_str(), "account", entry.account.c_str(), nullptr);
    if (!stored) return fail(describe(error));
    return ok();
  }

  Result<bool> remove(const Entry& entry) override {
    GError* error = nullptr;
    const gboolean removed =
        secret_password_clear_sync(kelm_schema(), nullptr, &error, "service", entry.service.c_str(),
                                   "account", entry.account.c_str(), nullptr);
    if (error != nullptr) return fail(describe(error));
    return removed != FALSE;
  }
};

}  // namespace

KeychainBackend& system_keyring() {
  static SecretServiceKeyring keyring;
  return keyring;
}

}  // namespace kelm::platform
