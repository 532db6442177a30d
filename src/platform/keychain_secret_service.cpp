// The system keyring on Linux: the Secret Service of the desktop session, reached through
// libsecret's synchronous calls (each runs its own main loop, so any thread may call them). The
// library is opened at the first use of the keyring, not at every start of the program.

#include <gio/gio.h>
#include <libsecret/secret.h>

#include <memory>
#include <mutex>
#include <optional>
#include <string_view>

#include "core/shared_library.h"
#include "core/text.h"
#include "platform/gio_library.h"
#include "platform/keychain.h"

namespace kelm::platform {
namespace {

struct SecretLibrary {
  decltype(&::secret_service_get_sync) service_get_sync;
  decltype(&::secret_password_lookup_binary_sync) lookup_binary_sync;
  decltype(&::secret_password_store_binary_sync) store_binary_sync;
  decltype(&::secret_password_clear_sync) clear_sync;
  decltype(&::secret_value_new) value_new;
  decltype(&::secret_value_get) value_get;
  decltype(&::secret_value_unref) value_unref;
};

Result<SecretLibrary> open_secret() {
  KELM_TRY(const SharedLibrary secret,
           SharedLibrary::open("libsecret-1.so.0", "the keyring library", "libsecret-1-0"));
  SecretLibrary library;
  const bool found = secret.find("secret_service_get_sync", library.service_get_sync) &&
                     secret.find("secret_password_lookup_binary_sync", library.lookup_binary_sync) &&
                     secret.find("secret_password_store_binary_sync", library.store_binary_sync) &&
                     secret.find("secret_password_clear_sync", library.clear_sync) &&
                     secret.find("secret_value_new", library.value_new) &&
                     secret.find("secret_value_get", library.value_get) &&
                     secret.find("secret_value_unref", library.value_unref);
  if (!found) return fail(secret.too_old());
  return library;
}

Result<const SecretLibrary*> secret_library() { return functions_once<SecretLibrary, open_secret>(); }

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

// GDBus's own words for a keyring that is not there ("Cannot autolaunch D-Bus without X11
// $DISPLAY", "The name org.freedesktop.secrets was not provided by any .service files") tell the
// founder neither what is missing nor what to do.
constexpr std::string_view kNoSessionBus =
    "the system keyring is not running (this session has no D-Bus session bus); sign in to a "
    "desktop session that starts it, or start Kelm in a session of its own: dbus-run-session -- "
    "sh -c 'gnome-keyring-daemon --unlock --components=secrets && scripts/run' (type the "
    "keyring's password, then Ctrl+D)";
constexpr std::string_view kNoSecretService =
    "the system keyring is not running; start it with \"gnome-keyring-daemon --start "
    "--components=secrets\" (from the gnome-keyring package) and try again";

// The sentence for a failure that means no keyring answers at all: none when the keyring is
// there and failed otherwise.
std::optional<std::string_view> keyring_absence(const GioLibrary& gio, const GError* error) {
  if (error->domain == gio.dbus_error_quark() &&
      (error->code == G_DBUS_ERROR_SERVICE_UNKNOWN || error->code == G_DBUS_ERROR_NAME_HAS_NO_OWNER))
    return kNoSecretService;
  // libsecret reports a bus it cannot reach in the bus's own words; asking for the bus tells.
  GError* bus_error = nullptr;
  GDBusConnection* bus = gio.bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &bus_error);
  if (bus == nullptr) {
    g_clear_error(&bus_error);
    return kNoSessionBus;
  }
  gio.object_unref(bus);
  return std::nullopt;
}

// The failure's own text, without the D-Bus error name that GDBus puts in front of remote errors.
std::string describe(const GioLibrary& gio, GError* error) {
  if (error == nullptr) return "unknown error";
  if (const auto absence = keyring_absence(gio, error)) {
    g_error_free(error);
    return std::string(*absence);
  }
  if (gio.dbus_error_is_remote_error(error)) gio.dbus_error_strip_remote_error(error);
  std::string text = error->message != nullptr ? error->message : "unknown error";
  g_error_free(error);
  return text;
}

struct ValueUnref {
  const SecretLibrary* secret;
  void operator()(SecretValue* value) const { secret->value_unref(value); }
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
    KELM_TRY(const SecretLibrary* secret, secret_library());
    KELM_TRY(const GioLibrary* gio, gio_library());
    GError* error = nullptr;
    SecretService* connection = secret->service_get_sync(SECRET_SERVICE_NONE, nullptr, &error);
    if (connection == nullptr) return fail(describe(*gio, error));
    gio->object_unref(connection);
    return Entry{std::string(service), std::string(account)};
  }

  Result<std::optional<std::string>> read(const Entry& entry) override {
    KELM_TRY(const SecretLibrary* secret, secret_library());
    KELM_TRY(const GioLibrary* gio, gio_library());
    GError* error = nullptr;
    std::unique_ptr<SecretValue, ValueUnref> value(
        secret->lookup_binary_sync(kelm_schema(), nullptr, &error, "service", entry.service.c_str(),
                                   "account", entry.account.c_str(), nullptr),
        ValueUnref{secret});
    if (error != nullptr) return fail(describe(*gio, error));
    if (!value) return std::optional<std::string>();
    gsize length = 0;
    const gchar* bytes = secret->value_get(value.get(), &length);
    return std::optional<std::string>(std::string(bytes, length));
  }

  Result<void> write(const Entry& entry, std::string_view secret) override {
    KELM_TRY(const SecretLibrary* library, secret_library());
    KELM_TRY(const GioLibrary* gio, gio_library());
    std::unique_ptr<SecretValue, ValueUnref> value(
        library->value_new(secret.data(), static_cast<gssize>(secret.size()), "text/plain"),
        ValueUnref{library});
    const std::string label = entry.service + " " + entry.account;
    GError* error = nullptr;
    const gboolean stored = library->store_binary_sync(
        kelm_schema(), SECRET_COLLECTION_DEFAULT, label.c_str(), value.get(), nullptr, &error,
        "service", entry.service.c_str(), "account", entry.account.c_str(), nullptr);
    if (!stored) return fail(describe(*gio, error));
    return ok();
  }

  Result<bool> remove(const Entry& entry) override {
    KELM_TRY(const SecretLibrary* secret, secret_library());
    KELM_TRY(const GioLibrary* gio, gio_library());
    GError* error = nullptr;
    const gboolean removed =
        secret->clear_sync(kelm_schema(), nullptr, &error, "service", entry.service.c_str(),
                           "account", entry.account.c_str(), nullptr);
    if (error != nullptr) return fail(describe(*gio, error));
    return removed != FALSE;
  }
};

}  // namespace

KeychainBackend& system_keyring() {
  static SecretServiceKeyring keyring;
  return keyring;
}

}  // namespace kelm::platform
