#pragma once
// A keyring held in memory, for tests of code that keeps secrets: install it with
// KeychainBackendScope. It can be told to fail opens, reads, writes or deletes of chosen entries,
// with a description of its choosing, to reach the keychain's failure paths.

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/keychain.h"

namespace kelm::platform {

class MemoryKeychain final : public KeychainBackend {
 public:
  enum class Operation : std::uint8_t { kOpen, kRead, kWrite, kRemove };
  // Which entries a failure applies to, by account; an empty filter matches every entry.
  using AccountFilter = std::function<bool(std::string_view account)>;

  Result<Entry> open(std::string_view service, std::string_view account) override;
  Result<std::optional<std::string>> read(const Entry& entry) override;
  Result<void> write(const Entry& entry, std::string_view secret) override;
  Result<bool> remove(const Entry& entry) override;

  // From now on, `operation` on a matching entry fails with `description`; later calls add to
  // the earlier ones. clear_failures() makes every operation succeed again.
  void fail(Operation operation, std::string description, AccountFilter accounts = {});
  void clear_failures();

  // The stored entries themselves, bypassing the keychain's stored form.
  std::optional<std::string> raw(std::string_view service, std::string_view account) const;
  void put_raw(std::string_view service, std::string_view account, std::string_view secret);
  void erase_raw(std::string_view service, std::string_view account);
  // The accounts stored under a service, in ascending order.
  std::vector<std::string> accounts(std::string_view service) const;

 private:
  struct Failure {
    Operation operation;
    std::string description;
    AccountFilter accounts;
  };
  std::optional<std::string> failure(Operation operation, std::string_view account) const;

  mutable std::mutex mutex_;
  std::map<std::pair<std::string, std::string>, std::string, std::less<>> entries_;
  std::vector<Failure> failures_;
};

}  // namespace kelm::platform
