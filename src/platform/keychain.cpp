#include "platform/keychain.h"

#include <mutex>
#include <vector>

#include "core/text.h"

namespace kelm::platform {
namespace {

// Process-wide because the keyring is the user's session's, one for every caller, and its library
// is not safe to enter from two threads at once; the backend is chosen once at start.
// Guards every keychain access of the process, and the choice of backend. A plain mutex: an
// operation that failed half-way leaves it as usable as one that succeeded.
std::mutex& keychain_mutex() {
  static std::mutex mutex;
  return mutex;
}

KeychainBackend*& current_backend() {
  static KeychainBackend* backend = nullptr;
  return backend;
}

// Only under the lock.
KeychainBackend& backend_locked() {
  KeychainBackend* backend = current_backend();
  return backend != nullptr ? *backend : system_keyring();
}

constexpr std::string_view kTooLong =
    "could not save to the system keyring: the secret is too long to store";

// Every failure of the keyring itself is of kind kKeyring, whatever words its library used.
Error keyring_failure(std::string_view what, const std::string& description) {
  return Error(ErrorKind::kKeyring, std::string(what) + description);
}
Error open_failed(const std::string& description) {
  return keyring_failure("could not open the system keyring: ", description);
}
Error read_failed(const std::string& description) {
  return keyring_failure("could not read the system keyring: ", description);
}
Error save_failed(const std::string& description) {
  return keyring_failure("could not save to the system keyring: ", description);
}
Error clear_failed(const std::string& description) {
  return keyring_failure("could not clear the system keyring: ", description);
}

std::string part_account(std::string_view account, std::size_t part) {
  return std::string(account) + ".part" + std::to_string(part);
}

// One character of UTF-8 text: its bytes and its UTF-16 length. A byte that does not begin a
// well-formed sequence counts as one character of one unit (it reads as U+FFFD elsewhere), so
// any text is cut at the same places and its bytes survive unchanged.
struct CharSpan {
  std::size_t bytes;
  std::size_t units;
};

CharSpan char_at(std::string_view text, std::size_t at) {
  const auto lead = static_cast<unsigned char>(text[at]);
  std::size_t length = 1;
  if (lead >= 0xF0) {
    length = 4;
  } else if (lead >= 0xE0) {
    length = 3;
  } else if (lead >= 0xC0) {
    length = 2;
  }
  if (length == 1 || at + length > text.size() || !valid_utf8(text.substr(at, length)))
    return {1, 1};
  return {length, length == 4 ? std::size_t{2} : std::size_t{1}};
}

// The texts to store: the head entry's first, then parts 1 to n - 1. Empty when the value needs
// more pieces than a reader accepts.
std::vector<std::string> stored_pieces(std::string_view value) {
  if (utf16_length(value) <= kKeychainPlainLimit && !value.starts_with('\x01')) {
    return {std::string(value)};
  }
  std::vector<std::string> pieces;
  std::size_t start = 0;
  std::size_t units = 0;
  for (std::size_t at = 0; at < value.size();) {
    const CharSpan c = char_at(value, at);
    if (units + c.units > kKeychainPieceLimit) {
      pieces.emplace_back(value.substr(start, at - start));
      start = at;
      units = 0;
    }
    units += c.units;
    at += c.bytes;
  }
  pieces.emplace_back(value.substr(start));
  if (pieces.size() > kKeychainMaxPieces) return {};
  pieces.front() =
      std::string(kKeychainChunkedPrefix) + std::to_string(pieces.size()) + '\x01' + pieces.front();
  return pieces;
}

// The piece count of a chunked head, as readers accept it: an unsigned decimal (a leading "+"
// allowed) from 1 to 32. None when the head does not parse.
std::optional<std::size_t> piece_count(std::string_view count) {
  if (count.starts_with('+')) count.remove_prefix(1);
  if (count.empty()) return std::nullopt;
  std::size_t n = 0;
  for (const char c : count) {
    if (c < '0' || c > '9') return std::nullopt;
    n = n * 10 + static_cast<std::size_t>(c - '0');
    if (n > kKeychainMaxPieces) return std::nullopt;
  }
  if (n == 0) return std::nullopt;
  return n;
}

Result<std::optional<std::string>> read_entry(KeychainBackend& backend, std::string_view service,
                                              std::string_view account) {
  auto entry = backend.open(service, account);
  if (!entry) return fail(open_failed(entry.error()));
  auto value = backend.read(*entry);
  if (!value) return fail(read_failed(value.error()));
  return value;
}

Result<std::optional<std::string>> get_locked(KeychainBackend& backend, std::string_view service,
                                              std::string_view account) {
  KELM_TRY(auto head, read_entry(backend, service, account));
  if (!head || !head->starts_with(kKeychainChunkedPrefix)) return head;
  const std::string_view rest = std::string_view(*head).substr(kKeychainChunkedPrefix.size());
  const std::size_t mark = rest.find('\x01');
  if (mark == std::string_view::npos) return head;
  const auto n = piece_count(rest.substr(0, mark));
  // A head that does not parse is somebody's value that merely looks like ours.
  if (!n) return head;
  std::string joined(rest.substr(mark + 1));
  for (std::size_t part = 1; part < *n; ++part) {
    KELM_TRY(auto piece, read_entry(backend, service, part_account(account, part)));
    // A shortened secret would be worse than none: the caller would send a wrong password.
    if (!piece) return std::optional<std::string>();
    joined += *piece;
  }
  return std::optional<std::string>(std::move(joined));
}

Result<void> write_entry(KeychainBackend& backend, std::string_view service,
                         std::string_view account, std::string_view secret) {
  auto entry = backend.open(service, account);
  if (!entry) return fail(open_failed(entry.error()));
  auto written = backend.write(*entry, secret);
  if (!written) return fail(save_failed(written.error()));
  return ok();
}

// Parts first, the head last: a reader never finds a head whose parts are not all in place.
// `parts_written` counts the parts that went out before a failure.
Result<void> write_pieces(KeychainBackend& backend, std::string_view service,
                          std::string_view account, const std::vector<std::string>& pieces,
                          std::size_t& parts_written) {
  parts_written = 0;
  for (std::size_t part = 1; part < pieces.size(); ++part) {
    KELM_TRY_VOID(write_entry(backend, service, part_account(account, part), pieces[part]));
    parts_written = part;
  }
  return write_entry(backend, service, account, pieces.front());
}

// Parts beyond the new value's last one are left over from a longer earlier value. They run
// without a gap from the first one, so the walk stops at the first that is not there.
void remove_stale_parts(KeychainBackend& backend, std::string_view service,
                        std::string_view account, std::size_t pieces) {
  for (std::size_t part = pieces; part < kKeychainMaxPieces; ++part) {
    auto removed = keychain_delete_entry(backend, service, part_account(account, part));
    if (!removed || !*removed) return;
  }
}

// Puts back the parts 1 to `overwritten` of the previous value, and removes the new parts that
// stand beyond its own last part. The previous head was never touched.
bool restore_parts(KeychainBackend& backend, std::string_view service, std::string_view account,
                   std::string_view previous, std::size_t overwritten) {
  const std::vector<std::string> old_pieces = stored_pieces(previous);
  for (std::size_t part = 1; part <= overwritten; ++part) {
    const std::string name = part_account(account, part);
    if (part < old_pieces.size()) {
      if (!write_entry(backend, service, name, old_pieces[part])) return false;
    } else if (!keychain_delete_entry(backend, service, name)) {
      return false;
    }
  }
  return true;
}

}  // namespace

KeychainBackendScope::KeychainBackendScope(KeychainBackend& backend) {
  std::lock_guard lock(keychain_mutex());
  previous_ = current_backend();
  current_backend() = &backend;
}

KeychainBackendScope::~KeychainBackendScope() {
  std::lock_guard lock(keychain_mutex());
  current_backend() = previous_;
}

Result<std::optional<std::string>> keychain_get(std::string_view service,
                                                std::string_view account) {
  std::lock_guard lock(keychain_mutex());
  return get_locked(backend_locked(), service, account);
}

Result<void> keychain_set(std::string_view service, std::string_view account,
                          std::string_view value) {
  const std::vector<std::string> pieces = stored_pieces(value);
  if (pieces.empty()) return fail(ErrorKind::kKeyring, std::string(kTooLong));

  std::lock_guard lock(keychain_mutex());
  KeychainBackend& backend = backend_locked();
  // Kept so that a failed write can put it back: the new parts overwrite the old ones in place,
  // while the head, written last, is never reached by a failed write.
  auto previous = get_locked(backend, service, account);

  std::size_t parts_written = 0;
  auto written = write_pieces(backend, service, account, pieces, parts_written);
  if (!written) {
    // The first failure is the answer, whatever the repair meets.
    if (!previous || !*previous ||
        !restore_parts(backend, service, account, **previous, parts_written)) {
      // No previous value, one that could not be read, or a repair that failed too (an old head
      // over new parts would be a wrong secret): nothing is better.
      (void)keychain_delete_with_parts(backend, service, account);
    }
    return written;
  }
  remove_stale_parts(backend, service, account, pieces.size());
  return ok();
}

Result<void> keychain_delete(std::string_view service, std::string_view account) {
  std::lock_guard lock(keychain_mutex());
  return keychain_delete_with_parts(backend_locked(), service, account);
}

Result<void> keychain_delete_with_parts(KeychainBackend& backend, std::string_view service,
                                        std::string_view account) {
  std::optional<std::string> first_failure;
  for (std::size_t part = 0; part < kKeychainMaxPieces; ++part) {
    auto removed = part == 0 ? keychain_delete_entry(backend, service, account)
                             : keychain_delete_entry(backend, service, part_account(account, part));
    if (!removed && !first_failure) first_failure = std::move(removed).error();
  }
  if (first_failure) return fail(std::move(*first_failure));
  return ok();
}

Result<bool> keychain_delete_entry(KeychainBackend& backend, std::string_view service,
                                   std::string_view account) {
  auto entry = backend.open(service, account);
  if (!entry) return fail(open_failed(entry.error()));
  auto removed = backend.remove(*entry);
  if (!removed) return fail(clear_failed(removed.error()));
  return *removed;
}

std::string_view keychain_service() { return KELM_KEYCHAIN_SERVICE; }

std::string keychain_mail_service() { return std::string(keychain_service()) + ".mail"; }

std::optional<std::string> read_mail_secret_blocking(std::string_view account) {
  auto secret = keychain_get(keychain_mail_service(), account);
  if (!secret) return std::nullopt;
  return std::move(*secret);
}

std::string_view to_string(Provider provider) {
  switch (provider) {
    case Provider::kClaude:
      return "claude";
    case Provider::kOpenai:
      return "openai";
  }
  return "claude";
}

namespace {

std::string_view api_key_account(Provider provider) {
  switch (provider) {
    case Provider::kClaude:
      return "anthropic-api-key";
    case Provider::kOpenai:
      return "openai-api-key";
  }
  return "anthropic-api-key";
}

std::string_view provider_label(Provider provider) {
  switch (provider) {
    case Provider::kClaude:
      return "Claude";
    case Provider::kOpenai:
      return "OpenAI";
  }
  return "Claude";
}

}  // namespace

std::optional<std::string> load_provider_api_key(Provider provider) {
  auto stored = keychain_get(keychain_service(), api_key_account(provider));
  if (!stored || !*stored) return std::nullopt;
  std::string key = trim(**stored);
  if (key.empty()) return std::nullopt;
  return key;
}

Result<void> save_provider_api_key(Provider provider, const std::optional<std::string>& key) {
  const std::string trimmed = key ? trim(*key) : std::string();
  const std::string label(provider_label(provider));
  if (!trimmed.empty()) {
    auto saved = keychain_set(keychain_service(), api_key_account(provider), trimmed);
    if (!saved) return fail("cannot store the " + label + " key: " + saved.error());
    return ok();
  }
  auto removed = keychain_delete(keychain_service(), api_key_account(provider));
  if (!removed) return fail("cannot remove the " + label + " key: " + removed.error());
  return ok();
}

}  // namespace kelm::platform
