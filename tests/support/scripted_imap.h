#pragma once
// A scripted IMAP server on 127.0.0.1 over implicit TLS, for what a real Dovecot cannot play:
// Gmail's extensions, odd greetings, refusals, cut literals, servers that close or fall silent.
// It presents its own self-signed certificate (certificate(), to be trusted by the client under
// test), answers each command from an ordered list of rules and records every command line it
// received. It runs its own thread; it starts in start() and stops when destroyed.
//
// A connection: unless close_before_tls, the TLS handshake; then, unless close_before_greeting,
// the greeting (none at all when greeting is empty: the server stays silent) and what
// after_greeting says; then for each command line "TAG COMMAND" the first rule whose `expect`
// matches COMMAND as a whole (std::regex_match, ECMAScript) sends its reply, every "{TAG}" in it
// replaced by the client's tag, and then stays, closes the connection, resets it (a TCP reset, as
// a crashed server or a middlebox sends), or falls silent (reads and ignores everything until the
// client goes). A
// rule with `once` answers one command only. A command that no rule matches is answered "{TAG} BAD
// unscripted\r\n". Several connections are served, each on its own, with the same rules (a `once`
// rule used by one is used for all).

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/result.h"
#include "support/temp_dir.h"

namespace kelm::support {

struct ImapRule {
  std::string expect;  // regex over the command after its tag
  std::string reply;   // raw bytes, CRLFs included; "{TAG}" becomes the client's tag
  bool once = false;
  enum class Then : std::uint8_t { kStay, kClose, kReset, kSilent };
  Then then = Then::kStay;
};

struct ImapScript {
  std::optional<std::string> greeting = "* OK scripted\r\n";
  bool close_before_tls = false;       // accept the connection and close it at once
  bool without_tls = false;            // send the greeting in plain text, as port 143 does
  bool close_before_greeting = false;  // close right after the TLS handshake
  // What follows the greeting: commands (kStay), a close, or silence.
  ImapRule::Then after_greeting = ImapRule::Then::kStay;
  std::vector<ImapRule> rules;
  // The names the certificate is valid for: DNS names, or IP addresses written as such.
  std::vector<std::string> certificate_names = {"localhost", "127.0.0.1"};
};

class ScriptedImap {
 public:
  static Result<std::unique_ptr<ScriptedImap>> start(ImapScript script);
  ~ScriptedImap();
  ScriptedImap(const ScriptedImap&) = delete;
  ScriptedImap& operator=(const ScriptedImap&) = delete;

  std::uint16_t port() const { return port_; }
  const std::filesystem::path& certificate() const { return certificate_; }  // PEM
  // Every command line received, in arrival order, without its tag and CRLF.
  std::vector<std::string> commands() const;
  // Connections whose TLS handshake completed.
  std::size_t connections() const;
  // Of them, those still open: the server has not closed them and the client has not gone.
  std::size_t open_connections() const;

  // Closes the listener and every connection; the destructor calls it.
  void stop();

  struct State;

 private:
  ScriptedImap() = default;

  TempDir dir_;
  std::filesystem::path certificate_;
  std::shared_ptr<State> state_;
  std::thread thread_;
  std::uint16_t port_ = 0;
};

}  // namespace kelm::support
