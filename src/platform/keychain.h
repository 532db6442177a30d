#pragma once
// The program's only road to the system keyring, where every secret lives (never in the database).
// Entries are addressed by a service and an account name. Values longer than one entry holds are
// kept as a head entry plus numbered part entries. Every operation blocks until the keyring
// answers and is serialised with all others by one process-wide lock; failures are sentences.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/result.h"

namespace kelm::platform {

// What the keyring itself offers, one entry at a time. Errors are the keyring's own description
// of the failure, which the operations below append to their sentences. Implementations need not
// be thread-safe: they are only called under the process-wide keychain lock.
class KeychainBackend {
 public:
  struct Entry {
    std::string service;
    std::string account;
  };

  virtual ~KeychainBackend() = default;
  virtual Result<Entry> open(std::string_view service, std::string_view account) = 0;
  // None when the entry does not exist.
  virtual Result<std::optional<std::string>> read(const Entry& entry) = 0;
  virtual Result<void> write(const Entry& entry, std::string_view secret) = 0;
  // False when the entry did not exist.
  virtual Result<bool> remove(const Entry& entry) = 0;
};

// The Secret Service of the desktop session (through libsecret), in its default collection. The
// one backend of the running program; lives until the process ends.
KeychainBackend& system_keyring();

// Makes `backend` the keyring of every operation below until the scope ends, then puts the
// previous one back. For tests; scopes nest, and must end in reverse order.
class KeychainBackendScope {
 public:
  explicit KeychainBackendScope(KeychainBackend& backend);
  ~KeychainBackendScope();
  KeychainBackendScope(const KeychainBackendScope&) = delete;
  KeychainBackendScope& operator=(const KeychainBackendScope&) = delete;

 private:
  KeychainBackend* previous_;
};

// The stored form. Lengths are UTF-16 code units (a character past U+FFFF counts 2).
inline constexpr std::size_t kKeychainPlainLimit = 1280;  // longest value kept in one plain entry
inline constexpr std::size_t kKeychainPieceLimit = 1248;  // longest piece of a chunked value
inline constexpr std::size_t kKeychainMaxPieces = 32;     // head + parts 1 to 31
inline constexpr std::string_view kKeychainChunkedPrefix = "\x01kelm-chunked-v1:";

// The stored value; none when nothing is stored, or when a part of a chunked value is missing.
// Fails with "could not open the system keyring: …" or "could not read the system keyring: …".
Result<std::optional<std::string>> keychain_get(std::string_view service, std::string_view account);

// Replaces whatever is stored at the address. A value needing more than 32 pieces is refused with
// "could not save to the system keyring: the secret is too long to store" before anything is written.
// Other failures: "could not open the system keyring: …" or "could not save to the system keyring: …"; after
// one, the previous value is put back (or, when there was none, what was written is removed), so
// the address never holds a half-written value.
Result<void> keychain_set(std::string_view service, std::string_view account,
                          std::string_view value);

// Removes the entry and its parts 1 to 31, trying every one; succeeds also when nothing was stored.
// Answers the first failure: "could not open the system keyring: …" or "could not clear the system keyring: …".
Result<void> keychain_delete(std::string_view service, std::string_view account);

// keychain_delete without taking the lock, for callers that hold it.
Result<void> keychain_delete_with_parts(KeychainBackend& backend, std::string_view service,
                                        std::string_view account);
// One entry, no parts, no lock: true when it was deleted, false when it was not there.
Result<bool> keychain_delete_entry(KeychainBackend& backend, std::string_view service,
                                   std::string_view account);

// The service of the program's own entries (the application identifier), and of the mailboxes'.
std::string_view keychain_service();
std::string keychain_mail_service();

// The secret of one connected mailbox; none both when none is saved and when the read failed.
std::optional<std::string> read_mail_secret_blocking(std::string_view account);

// The providers whose API keys are kept in the keyring.
enum class Provider : std::uint8_t { kClaude, kOpenai };
std::string_view to_string(Provider provider);  // "claude", "openai"

// The provider's key, trimmed; none when absent, blank or unreadable.
std::optional<std::string> load_provider_api_key(Provider provider);
// Stores the trimmed key; no key or a blank one removes the entry. Fails with "cannot store the
// Claude key: …" / "cannot remove the OpenAI key: …" and the keychain's sentence.
Result<void> save_provider_api_key(Provider provider, const std::optional<std::string>& key);

}  // namespace kelm::platform
