/*
 * Starts a private D-Bus daemon and a gnome-keyring-daemon in a temporary folder and keeps one
 * shared instance of them per process. ensure_secret_service remembers the outcome of the first
 * start; start_daemons does the work in a fixed order: folder and environment, bus, keyring,
 * readiness check, and last this process's own bus variable. The address printed by the bus links
 * the steps, because the keyring and the readiness check both need it.
 */
#include "support/secret_service.h"

#include <gio/gio.h>

#include <cstdlib>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include "support/child_process.h"
#include "support/temp_dir.h"

namespace kelm::support {
namespace {

using namespace std::chrono_literals;

// Applies separately to the bus address and to the keyring, so a start can take about twice this
// long.
constexpr auto kStartLimit = 10s;
constexpr std::string_view kKeyringPassword = "kelm-test";

}  // namespace

// The bus picks the socket's name inside `run`, which must already exist, so the full address is
// known only once the daemon prints it. No service directory is listed, hence nothing to activate.
std::string private_bus_config(const std::filesystem::path& run) {
  return R"(<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>session</type>
  <listen>unix:dir=)" +
         run.string() + R"(</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow send_destination="*" eavesdrop="true"/>
    <allow eavesdrop="true"/>
    <allow own="*"/>
  </policy>
</busconfig>
)";
}

namespace {

struct GObjectDeleter {
  void operator()(gpointer object) const { g_object_unref(object); }
};

// True once the keyring owns its name and its "default" alias points at a collection.
bool keyring_ready(GDBusConnection* connection) {
  GError* error = nullptr;
  // Every error counts as "not ready yet", so the caller can simply ask again. An unset alias is
  // answered with the path "/".
  GVariant* reply = g_dbus_connection_call_sync(
      connection, "org.freedesktop.secrets", "/org/freedesktop/secrets",
      "org.freedesktop.Secret.Service", "ReadAlias", g_variant_new("(s)", "default"),
      G_VARIANT_TYPE("(o)"), G_DBUS_CALL_FLAGS_NO_AUTO_START, 1000, nullptr, &error);
  if (reply == nullptr) {
    g_clear_error(&error);
    return false;
  }
  const gchar* path = nullptr;
  // `&o` borrows the string from reply, so path must be compared before reply is released.
  g_variant_get(reply, "(&o)", &path);
  const bool ready = std::string_view(path) != "/";
  g_variant_unref(reply);
  return ready;
}

// Members are destroyed in reverse order: the keyring before the bus it is connected to, and the
// folder with their files last.
struct Daemons {
  TempDir dir;
  Child bus;
  Child keyring;
  SecretService service;

  // bus_address is filled only after a complete start. After a failed one, asking for the session
  // connection here could open one to whatever bus the environment names.
  ~Daemons() {
    // GLib's shared session connection raises SIGTERM in its own thread when the bus goes away;
    // at exit that would turn a passing test process into a killed one.
    if (!service.bus_address.empty()) {
      if (GDBusConnection* session = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr)) {
        g_dbus_connection_set_exit_on_close(session, FALSE);
        g_object_unref(session);
      }
    }
  }
};

Result<void> wait_for_keyring(const std::string& address, Child& keyring,
                              const std::filesystem::path& log) {
  GError* error = nullptr;
  // A connection of our own: the process-wide session connection must first see the final
  // DBUS_SESSION_BUS_ADDRESS, and it is cached forever once made.
  std::unique_ptr<GDBusConnection, GObjectDeleter> connection(
      g_dbus_connection_new_for_address_sync(
          address.c_str(),
          static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                            G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
          nullptr, nullptr, &error));
  if (!connection) {
    std::string why = error != nullptr ? error->message : "unknown error";
    g_clear_error(&error);
    return fail("cannot connect to the test session bus: " + why);
  }
  const auto deadline = std::chrono::steady_clock::now() + kStartLimit;
  while (!keyring_ready(connection.get())) {
    if (!keyring.running()) {
      return fail("gnome-keyring-daemon ended at start: " + read_text_file(log).value_or(""));
    }
    // Checked between calls that may each block for 1 s, so the wait can reach about 11 s. The 10
    // s in the message is typed by hand and must follow kStartLimit.
    if (std::chrono::steady_clock::now() >= deadline) {
      return fail("gnome-keyring-daemon did not offer an unlocked default collection within 10 s");
    }
    std::this_thread::sleep_for(5ms);
  }
  g_dbus_connection_close_sync(connection.get(), nullptr, nullptr);
  return ok();
}

Result<std::unique_ptr<Daemons>> start_daemons() {
  auto daemons = std::make_unique<Daemons>();
  const auto& dir = daemons->dir;
  Environment environment = current_environment();
  point_home_into(environment, dir.path());
  const auto config = dir.write_file("bus.conf", private_bus_config(dir / "run"));

  // --nofork keeps the daemon in the process that `bus` holds; one that forked away would escape
  // its control.
  KELM_TRY(daemons->bus, start_program({.argv = {"dbus-daemon", "--config-file=" + config.string(),
                                                 "--nofork", "--print-address=1"},
                                        .environment = environment},
                                       dir / "bus.out", dir / "bus.log"));
  // Waiting for the newline, not just for some output, means the address is complete when it is
  // cut there.
  auto printed = wait_for_text(dir / "bus.out", "\n", kStartLimit);
  if (!printed) {
    return fail("dbus-daemon printed no address: " + read_text_file(dir / "bus.log").value_or(""));
  }
  const std::string address = printed->substr(0, printed->find('\n'));

  environment["DBUS_SESSION_BUS_ADDRESS"] = address;
  for (const char* stale :
       {"GNOME_KEYRING_CONTROL", "SSH_AUTH_SOCK", "DISPLAY", "WAYLAND_DISPLAY"}) {
    environment.erase(stale);
  }
  // --unlock reads the login keyring's password from standard input; the first start creates
  // that keyring with it, which also makes it the default collection.
  KELM_TRY(daemons->keyring, start_program({.argv = {"gnome-keyring-daemon", "--foreground",
                                                     "--unlock", "--components=secrets"},
                                            .environment = environment,
                                            .input = std::string(kKeyringPassword)},
                                           dir / "keyring.out", dir / "keyring.log"));
  KELM_TRY_VOID(wait_for_keyring(address, daemons->keyring, dir / "keyring.log"));

  // Reached only after the keyring has answered, so a failed start leaves this process's own
  // environment unchanged.
  daemons->service = {.bus_address = address, .folder = dir.path()};
  ::setenv("DBUS_SESSION_BUS_ADDRESS", address.c_str(), 1);
  return daemons;
}

}  // namespace

Result<const SecretService*> ensure_secret_service() {
  static std::mutex mutex;
  // Destroyed at exit, after every test: kills both daemons and removes their folder.
  static std::unique_ptr<Daemons> daemons;
  static std::optional<std::string> failure;
  std::lock_guard lock(mutex);
  if (daemons) return &daemons->service;
  // A failed start is not retried: later tests fail at once instead of waiting out the limits
  // again.
  if (failure) return fail(*failure);
  auto started = start_daemons();
  if (!started) {
    failure = started.error();
    return fail(*failure);
  }
  daemons = std::move(*started);
  return &daemons->service;
}

}  // namespace kelm::support
