#pragma once
// A private Dovecot IMAP server on 127.0.0.1 for tests: its own configuration, users, mail and
// free ports in a temporary folder, a plaintext IMAP port and an IMAPS port whose self-signed
// certificate a client test can trust, message seeding straight into Maildir, and doveadm for
// changes made behind a client's back. Needs root (the mail user is nobody:nogroup) and a temporary
// folder whose parents other users may pass through, as /tmp.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/result.h"
#include "support/child_process.h"
#include "support/temp_dir.h"

namespace kelm::support {

struct MailUser {
  std::string name{};
  std::string password{};
};

struct SeedMessage {
  std::string folder = "INBOX";  // created when missing; "." separates levels ("Archive.2024")
  std::string content{};         // the whole message as RFC 5322 text
  // System flags ("\\Seen", "\\Answered", "\\Flagged", "\\Deleted", "\\Draft") and keywords.
  std::vector<std::string> flags{};
  std::chrono::system_clock::time_point received =
      std::chrono::system_clock::now();  // INTERNALDATE
};

struct StoredMessage {
  std::uint32_t uid = 0;
  std::vector<std::string> flags{};  // as Dovecot lists them, \Recent included
};

enum class FlagChange : std::uint8_t { Add, Remove, Replace };

// A certificate authority made for one test: the part a company's own CA, added to the system's
// certificate store, plays for a server it signed.
struct TestAuthority {
  std::filesystem::path certificate{};  // PEM, CN=Kelm Test CA
  std::filesystem::path key{};
};

// Makes a new authority in `folder` (ca.pem and ca.key).
Result<TestAuthority> make_test_authority(const std::filesystem::path& folder);

// The IMAPS port's certificate: self-signed by default, else signed by `authority`; either way
// with the subject CN=localhost and `names` as its subjectAltName.
struct DovecotTls {
  std::optional<TestAuthority> authority{};
  std::string names = "DNS:localhost,IP:127.0.0.1";
};

class Dovecot {
 public:
  // Starts a server for these users (by default alice / secret123) and waits until both ports
  // accept connections. Port collisions with other test processes are retried on new ports.
  static Result<std::unique_ptr<Dovecot>> start(std::vector<MailUser> users = {{"alice",
                                                                                "secret123"}},
                                                DovecotTls tls = {});

  // Kills the server and all its processes; its folder goes with it.
  ~Dovecot();
  Dovecot(const Dovecot&) = delete;
  Dovecot& operator=(const Dovecot&) = delete;

  std::uint16_t imap_port() const { return imap_port_; }
  std::uint16_t imaps_port() const { return imaps_port_; }
  // The server's certificate (PEM).
  const std::filesystem::path& certificate() const { return certificate_; }
  const std::filesystem::path& folder() const { return dir_.path(); }
  const std::filesystem::path& log_file() const { return log_; }
  // The master process, which leads the process group of all the server's processes (a test may
  // stop it with SIGSTOP to play an unresponsive server).
  pid_t pid() const { return master_.pid(); }

  // Creates a folder; an existing one is left as it is.
  Result<void> create_folder(const std::string& user, const std::string& folder);
  // Every folder of the user, INBOX included, in Dovecot's order.
  Result<std::vector<std::string>> folders(const std::string& user);
  // Puts a message into the user's folder as delivered mail would arrive and answers its UID.
  Result<std::uint32_t> seed(const std::string& user, const SeedMessage& message);
  // Puts many messages at once into the user's folders, much faster than seed() one by one: the
  // files go straight into each Maildir and Dovecot numbers them in one resync per folder, in the
  // order of their INTERNALDATEs. Only system flags are taken (keywords would need doveadm per
  // message). Fails when a folder does not end up holding every message given for it.
  Result<void> seed_many(const std::string& user, const std::vector<SeedMessage>& messages);
  // The folder's messages in UID order.
  Result<std::vector<StoredMessage>> messages(const std::string& user, const std::string& folder);
  Result<void> change_flags(const std::string& user, const std::string& folder, std::uint32_t uid,
                            FlagChange change, const std::vector<std::string>& flags);
  Result<void> expunge(const std::string& user, const std::string& folder, std::uint32_t uid);
  // Every command the IMAP sessions sent after signing in, without tags, sessions in the order
  // they began (what a client sends before LOGIN is not logged).
  Result<std::vector<std::string>> commands() const;
  // How many IMAP sessions have signed in so far, ended or not.
  Result<std::size_t> sessions() const;
  // How many IMAP connections of the user are signed in now (doveadm who).
  Result<std::size_t> connected(const std::string& user);
  // Runs doveadm against this server with the given arguments and answers its output.
  Result<std::string> doveadm(std::vector<std::string> args);

  // Kills the server at once (a graceful stop takes about 3 s and tests gain nothing from it);
  // clients see their connections drop. Idempotent.
  void stop();
  // Kills the server as stop() does and starts it again on the same ports with the same mail, as
  // a server restarted under its clients; waits until both ports accept connections again.
  Result<void> restart();

 private:
  Dovecot() = default;
  Result<void> launch();
  // Starts the master on the ports chosen; fails with what it said when it did not come up.
  Result<void> start_master(std::string& said);
  Result<std::filesystem::path> folder_path(const std::string& user, const std::string& folder);

  TempDir dir_;
  std::vector<MailUser> users_;
  std::filesystem::path config_;
  std::filesystem::path certificate_;
  std::filesystem::path log_;
  std::uint16_t imap_port_ = 0;
  std::uint16_t imaps_port_ = 0;
  Child master_;
  std::map<std::string, std::filesystem::path> folder_paths_;  // "user\nfolder" -> Maildir folder
  unsigned seeded_ = 0;
};

}  // namespace kelm::support
