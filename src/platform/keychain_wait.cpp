#include "platform/keychain_wait.h"

#include "platform/keychain.h"
#include "runtime/runtime.h"

namespace kelm::platform {

boost::asio::awaitable<Result<std::optional<std::string>>> keychain_read_with_deadline(
    runtime::Runtime& runtime, KeychainRead read, std::string timeout_sentence,
    std::chrono::milliseconds deadline) {
  co_return co_await runtime.on_blocking_pool(
      std::move(read), deadline, Error(ErrorKind::kKeyring, std::move(timeout_sentence)));
}

boost::asio::awaitable<Result<std::optional<std::string>>> keychain_get_with_deadline(
    runtime::Runtime& runtime, std::string service, std::string account,
    std::string timeout_sentence) {
  KeychainRead read = [service = std::move(service), account = std::move(account)] {
    return keychain_get(service, account);
  };
  co_return co_await keychain_read_with_deadline(runtime, std::move(read),
                                                 std::move(timeout_sentence));
}

}  // namespace kelm::platform
