#pragma once
// A program under test whose mailbox is the private Dovecot: its environment, and what
// `mail_connect_imap` takes to connect it. Header only: the tests that use it already link the
// Dovecot and program helpers.

#include <string>

#include <nlohmann/json.hpp>

#include "support/child_process.h"
#include "support/dovecot.h"
#include "support/kelm_process.h"
#include "support/temp_dir.h"

namespace kelm::support {

// The program's private home in `dir`, the server's certificate trusted through an endpoints
// file there, and the keyring on the Secret Service at `bus_address`.
inline Environment imap_program_environment(const TempDir& dir, const Dovecot& dovecot,
                                            const std::string& bus_address) {
  const auto endpoints = dir.write_file(
      "endpoints.json", nlohmann::json{{"imap_ca", dovecot.certificate().string()}}.dump());
  auto environment = kelm_environment(dir.path());
  environment["KELM_TEST_ENDPOINTS"] = endpoints.string();
  environment["DBUS_SESSION_BUS_ADDRESS"] = bus_address;
  return environment;
}

// The founder's address, with the Dovecot user alice as the login.
inline nlohmann::json imap_connect_args(const Dovecot& dovecot) {
  return {{"address", "founder@acme.example"},
          {"appPassword", "secret123"},
          {"server", {{"host", "localhost"}, {"port", dovecot.imaps_port()}, {"username", "alice"}}}};
}

}  // namespace kelm::support
