// Connecting a mailbox through the built program where the machine is set up otherwise than the
// test fixtures usually set it up: a server whose certificate a CA of the system's store signed,
// and a session without any keyring.

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "platform/keychain.h"
#include "store/store.h"
#include "support/child_process.h"
#include "support/dovecot.h"
#include "support/kelm_process.h"
#include "support/scripted_imap.h"
#include "support/secret_service.h"
#include "support/store_file.h"
#include "support/temp_dir.h"

namespace kelm::mail {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

json connect_args(std::string_view host, std::uint16_t port) {
  return {{"address", "founder@acme.example"},
          {"appPassword", "secret123"},
          {"server", {{"host", host}, {"port", port}, {"username", "alice"}}}};
}

// The answer of one `mail_connect_imap`, and the mailboxes the program's database then holds.
struct Connected {
  json result;
  std::string rows;
};

Connected connect(const support::TempDir& home, const support::Environment& environment,
                  const json& args) {
  Connected out;
  auto run = support::run_kelm({"--call", "mail_connect_imap", args.dump()}, environment);
  if (!run) {
    ADD_FAILURE() << run.error();
    return out;
  }
  if (run->lines.empty()) {
    ADD_FAILURE() << "no answer: " << run->err;
    return out;
  }
  out.result = run->lines.back();
  EXPECT_EQ(run->exit_code, out.result["ok"] == true ? 0 : 1) << run->err;
  auto store = store::open_store(test::program_database(home.path()));
  if (!store) return out;
  auto lock = store::lock_store(**store);
  if (!lock) return out;
  auto statement = (*lock)->prepare("SELECT COUNT(*) FROM mail_accounts");
  if (statement && statement->step().value_or(false)) out.rows = statement->text(0);
  return out;
}

// What the refusal of a certificate nobody trusts goes on to say.
constexpr std::string_view kHowToTrust =
    ". Kelm trusts the certificates this computer trusts: if this one is your own or your "
    "company's, add it to the system's store (copy it as a .crt file into "
    "/usr/local/share/ca-certificates and run update-ca-certificates as root), or start Kelm with "
    "SSL_CERT_FILE naming its file (or SSL_CERT_DIR naming a folder of them prepared with openssl "
    "rehash). Kelm never reads mail over a connection whose certificate it cannot check.";

// The server's certificate names localhost only, so that a connection to 127.0.0.1 shows whether
// the name is still checked once the signer is trusted.
class TrustedAuthorityProgram : public ::testing::Test {
 protected:
  void SetUp() override {
    auto service = support::ensure_secret_service();
    ASSERT_TRUE(service) << service.error();
    bus_ = service.value()->bus_address;
    auto authority = support::make_test_authority(authority_dir_.path());
    ASSERT_TRUE(authority) << authority.error();
    authority_ = *authority;
    auto started = support::Dovecot::start(
        {{"alice", "secret123"}}, {.authority = authority_, .names = "DNS:localhost"});
    ASSERT_TRUE(started) << started.error();
    dovecot_ = std::move(*started);
    // A folder as update-ca-certificates leaves /etc/ssl/certs: certificates under their hash.
    const auto certs = authority_dir_.make_dir("certs");
    std::filesystem::copy_file(authority_.certificate, certs / "kelm-test-ca.pem");
    auto rehashed = support::run_program({.argv = {"openssl", "rehash", certs.string()}});
    ASSERT_TRUE(rehashed) << rehashed.error();
    ASSERT_EQ(rehashed->exit_code, 0) << rehashed->err;
  }

  // A private home with no trust of its own: no test redirection of the trust anchors.
  support::Environment environment(const support::TempDir& home) const {
    auto environment = support::kelm_environment(home.path());
    environment["DBUS_SESSION_BUS_ADDRESS"] = bus_;
    environment.erase("SSL_CERT_FILE");
    environment.erase("SSL_CERT_DIR");
    return environment;
  }

  support::TempDir authority_dir_;
  support::TestAuthority authority_;
  std::unique_ptr<support::Dovecot> dovecot_;
  std::string bus_;
};

TEST_F(TrustedAuthorityProgram, AServerSignedByACaOfTheSystemStoreIsTrusted) {
  struct Case {
    std::string name;
    std::string variable;
    std::string value;
  };
  const Case cases[] = {
      {"certificate file", "SSL_CERT_FILE", authority_.certificate.string()},
      {"certificate folder", "SSL_CERT_DIR", (authority_dir_ / "certs").string()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    support::TempDir home;
    auto env = environment(home);
    env[c.variable] = c.value;
    const auto connected = connect(home, env, connect_args("localhost", dovecot_->imaps_port()));
    EXPECT_EQ(connected.result["ok"], true) << connected.result.dump();
    EXPECT_EQ(connected.rows, "1");
  }
}

TEST_F(TrustedAuthorityProgram, ACaNobodyTrustsOrAnotherNameIsStillRefused) {
  struct Case {
    std::string name;
    std::string host;
    bool trusted;
    std::string error;
  };
  const Case cases[] = {
      {"signer not in any store", "localhost", false,
       "could not start TLS with localhost: certificate verify failed: unable to get local "
       "issuer certificate" +
           std::string(kHowToTrust)},
      {"name not in the certificate", "127.0.0.1", true,
       "could not start TLS with 127.0.0.1: certificate verify failed: IP address mismatch"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    support::TempDir home;
    auto env = environment(home);
    if (c.trusted) env["SSL_CERT_FILE"] = authority_.certificate.string();
    const auto connected = connect(home, env, connect_args(c.host, dovecot_->imaps_port()));
    EXPECT_EQ(connected.result["ok"], false);
    EXPECT_EQ(connected.result["error"], c.error);
    EXPECT_EQ(connected.result["kind"], "Tls");
    EXPECT_EQ(connected.rows, "0");
  }
}

// A server with a certificate of its own (self-signed) is refused with what to do about it, and
// once its certificate is named as the sentence says, the same call connects it.
TEST_F(TrustedAuthorityProgram, AServersOwnCertificateIsRefusedWithHowToTrustItAndThenTrusted) {
  auto started = support::Dovecot::start({{"alice", "secret123"}});
  ASSERT_TRUE(started) << started.error();
  const auto& own = **started;
  {
    support::TempDir home;
    const auto refused =
        connect(home, environment(home), connect_args("127.0.0.1", own.imaps_port()));
    EXPECT_EQ(refused.result["ok"], false);
    EXPECT_EQ(refused.result["error"],
              "could not start TLS with 127.0.0.1: certificate verify failed: self-signed "
              "certificate" +
                  std::string(kHowToTrust));
    EXPECT_EQ(refused.result["kind"], "Tls");
    EXPECT_EQ(refused.rows, "0");
  }
  support::TempDir home;
  auto env = environment(home);
  env["SSL_CERT_FILE"] = own.certificate().string();
  const auto trusted = connect(home, env, connect_args("127.0.0.1", own.imaps_port()));
  EXPECT_EQ(trusted.result["ok"], true) << trusted.result.dump();
  EXPECT_EQ(trusted.rows, "1");
}

// A server that takes the connection and drops it before TLS (full, restarting, or no mail server
// at all) is said to be one, with what to check, and nothing is kept.
TEST(MailConnectProgram, AServerThatClosesAtOnceIsSaidToHaveClosedBeforeTls) {
  support::ImapScript script;
  script.close_before_tls = true;
  auto server = support::ScriptedImap::start(std::move(script));
  ASSERT_TRUE(server) << server.error();
  support::TempDir home;
  const auto connected =
      connect(home, support::kelm_environment(home.path()), connect_args("localhost", (*server)->port()));
  EXPECT_EQ(connected.result["ok"], false);
  EXPECT_EQ(connected.result["error"],
            "localhost closed the connection before TLS could start. Check the server and port "
            "(IMAP over TLS is usually port 993), or try again later.");
  EXPECT_EQ(connected.result["kind"], "NoReply");
  EXPECT_EQ(connected.rows, "0");
}

// A port that speaks IMAP without TLS (143 where 993 was meant) is named as one.
TEST(MailConnectProgram, APortWithoutTlsIsSaidToBeOne) {
  support::ImapScript script;
  script.without_tls = true;
  auto server = support::ScriptedImap::start(std::move(script));
  ASSERT_TRUE(server) << server.error();
  support::TempDir home;
  const std::uint16_t port = (*server)->port();
  const auto connected =
      connect(home, support::kelm_environment(home.path()), connect_args("localhost", port));
  EXPECT_EQ(connected.result["ok"], false);
  EXPECT_EQ(connected.result["error"],
            "could not start TLS with localhost: port " + std::to_string(port) +
                " answers without TLS; IMAP over TLS is usually port 993");
  EXPECT_EQ(connected.result["kind"], "PlainText");
  EXPECT_EQ(connected.rows, "0");
}

// A session bus of its own with nothing on it: a desktop whose keyring is not installed.
Result<support::Child> empty_session_bus(const support::TempDir& dir, std::string& address) {
  const auto config = dir.write_file("bus.conf", support::private_bus_config(dir.make_dir("run")));
  KELM_TRY(auto bus, support::start_program({.argv = {"dbus-daemon", "--config-file=" + config.string(),
                                                      "--nofork", "--print-address=1"}},
                                            dir / "bus.out", dir / "bus.log"));
  KELM_TRY(const auto printed, support::wait_for_text(dir / "bus.out", "\n", 10s));
  address = printed.substr(0, printed.find('\n'));
  return bus;
}

TEST(KeyringAbsentProgram, ConnectingSaysTheKeyringIsNotRunningAndHowToStartIt) {
  auto started = support::Dovecot::start();
  ASSERT_TRUE(started) << started.error();
  auto& dovecot = **started;
  support::TempDir bus_dir;
  std::string bus_address;
  auto bus = empty_session_bus(bus_dir, bus_address);
  ASSERT_TRUE(bus) << bus.error();

  struct Case {
    std::string name;
    std::string bus;
    std::string error;
  };
  const Case cases[] = {
      {"no session bus", "",
       "could not open the system keyring: the system keyring is not running (this session has no "
       "D-Bus session bus); sign in to a desktop session that starts it, or start Kelm in a "
       "session of its own: dbus-run-session -- sh -c 'gnome-keyring-daemon --unlock "
       "--components=secrets && scripts/run' (type the keyring's password, then Ctrl+D)"},
      // libsecret finds out only when it first asks the keyring for something.
      {"a session bus without a keyring", bus_address,
       "could not save to the system keyring: the system keyring is not running; start it with "
       "\"gnome-keyring-daemon --start --components=secrets\" (from the gnome-keyring package) "
       "and try again"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    support::TempDir home;
    const auto endpoints =
        home.write_file("endpoints.json", json{{"imap_ca", dovecot.certificate().string()}}.dump());
    auto environment = support::kelm_environment(home.path());
    environment["KELM_TEST_ENDPOINTS"] = endpoints.string();
    environment.erase("DBUS_SESSION_BUS_ADDRESS");
    if (!c.bus.empty()) environment["DBUS_SESSION_BUS_ADDRESS"] = c.bus;
    const auto connected = connect(home, environment, connect_args("localhost", dovecot.imaps_port()));
    EXPECT_EQ(connected.result["ok"], false);
    EXPECT_EQ(connected.result["error"], c.error);
    EXPECT_EQ(connected.result["kind"], "Keyring");
    EXPECT_EQ(connected.rows, "0");
  }
}

}  // namespace
}  // namespace kelm::mail
