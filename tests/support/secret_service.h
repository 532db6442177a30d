#pragma once
// A private Secret Service for the test process: its own D-Bus session bus and an unlocked
// gnome-keyring whose keyring files live in a temporary folder, so tests never reach the
// developer's own keyring. libsecret and GDBus keep their session-bus connection for the life of
// the process, so the service starts once per process, on first use, and every test in the
// process shares it; it is stopped when the process exits (or dies).

#include <filesystem>
#include <string>

#include "core/result.h"

namespace kelm::support {

struct SecretService {
  std::string bus_address{};  // also this process's DBUS_SESSION_BUS_ADDRESS
  std::filesystem::path
      folder{};  // the daemons' HOME is home/, the keyrings home/.local/share/keyrings
};

// Starts the service on the first call and points this process's DBUS_SESSION_BUS_ADDRESS at its
// bus; later calls answer the same service (or the same failure). Call it before anything in the
// process has used the session bus, from the test's main thread. The "default" collection is the
// unlocked "login" keyring; nothing else runs on that bus.
Result<const SecretService*> ensure_secret_service();

// The configuration of a private session bus listening in `run`: it activates nothing, so a call
// to a name that is not there fails instead of starting some other daemon with the developer's
// settings.
std::string private_bus_config(const std::filesystem::path& run);

}  // namespace kelm::support
