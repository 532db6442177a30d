#pragma once
// Keyring reads that must not hold up their caller for ever: the session tokens, the device key
// and the mailbox secrets are read on the runtime's blocking pool, and the caller stops waiting
// after 60 seconds with its own sentence. The abandoned read is not cancelled: it finishes on its
// own, keeping the keychain lock until the keyring answers, and its answer is dropped.

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "core/result.h"

namespace kelm::runtime {
class Runtime;
}

namespace kelm::platform {

inline constexpr std::chrono::milliseconds kKeychainReadDeadline = std::chrono::seconds(60);

// The sentence on expiry for the session tokens and the mailbox secrets.
inline constexpr std::string_view kKeyringDidNotRelease =
    "the system keyring did not release the credential. If a prompt to unlock the keyring "
    "appeared, allow it; otherwise unlock the system keyring and try again.";
// The sentence on expiry for the device key.
inline constexpr std::string_view kKeyringNoAnswer = "the system keyring did not answer in time";

using KeychainRead = std::move_only_function<Result<std::optional<std::string>>()>;

// Runs read on the blocking pool; its answer, or timeout_sentence (of kind kKeyring) once deadline
// has passed. Must be awaited on one of runtime's executor threads.
boost::asio::awaitable<Result<std::optional<std::string>>> keychain_read_with_deadline(
    runtime::Runtime& runtime, KeychainRead read, std::string timeout_sentence,
    std::chrono::milliseconds deadline = kKeychainReadDeadline);

// keychain_get(service, account) on the blocking pool with the 60-second deadline.
boost::asio::awaitable<Result<std::optional<std::string>>> keychain_get_with_deadline(
    runtime::Runtime& runtime, std::string service, std::string account,
    std::string timeout_sentence);

}  // namespace kelm::platform
