/*
 * Keeps entries in a map sorted by service, then account, and lets planned failures stand in for
 * the answers of a real keyring. Each backend operation first asks failure() whether a plan
 * matches and goes on only when none does; the raw calls skip that question. One mutex guards both
 * the map and the plans. It is not recursive, so each helper takes and releases it by itself, and
 * no method may call another locking one while holding it.
 */
#include "platform/keychain_memory.h"

namespace kelm::platform {
namespace {

std::pair<std::string, std::string> key_of(std::string_view service, std::string_view account) {
  return {std::string(service), std::string(account)};
}

}  // namespace

Result<KeychainBackend::Entry> MemoryKeychain::open(std::string_view service,
                                                    std::string_view account) {
  // Qualified because the member fail(), which plans failures, hides the namespace's function
  // here. An entry that does not exist still opens.
  if (auto why = failure(Operation::kOpen, account)) return kelm::fail(std::move(*why));
  return Entry{std::string(service), std::string(account)};
}

Result<std::optional<std::string>> MemoryKeychain::read(const Entry& entry) {
  if (auto why = failure(Operation::kRead, entry.account)) return kelm::fail(std::move(*why));
  return raw(entry.service, entry.account);
}

Result<void> MemoryKeychain::write(const Entry& entry, std::string_view secret) {
  if (auto why = failure(Operation::kWrite, entry.account)) return kelm::fail(std::move(*why));
  put_raw(entry.service, entry.account, secret);
  return ok();
}

Result<bool> MemoryKeychain::remove(const Entry& entry) {
  if (auto why = failure(Operation::kRemove, entry.account)) return kelm::fail(std::move(*why));
  // Taken only after failure() has released the same mutex.
  std::lock_guard lock(mutex_);
  return entries_.erase(key_of(entry.service, entry.account)) > 0;
}

void MemoryKeychain::fail(Operation operation, std::string description, AccountFilter accounts) {
  std::lock_guard lock(mutex_);
  failures_.push_back({operation, std::move(description), std::move(accounts)});
}

void MemoryKeychain::clear_failures() {
  std::lock_guard lock(mutex_);
  failures_.clear();
}

std::optional<std::string> MemoryKeychain::raw(std::string_view service,
                                               std::string_view account) const {
  std::lock_guard lock(mutex_);
  const auto found = entries_.find(key_of(service, account));
  if (found == entries_.end()) return std::nullopt;
  return found->second;
}

void MemoryKeychain::put_raw(std::string_view service, std::string_view account,
                             std::string_view secret) {
  std::lock_guard lock(mutex_);
  entries_[key_of(service, account)] = std::string(secret);
}

void MemoryKeychain::erase_raw(std::string_view service, std::string_view account) {
  std::lock_guard lock(mutex_);
  entries_.erase(key_of(service, account));
}

std::vector<std::string> MemoryKeychain::accounts(std::string_view service) const {
  std::lock_guard lock(mutex_);
  std::vector<std::string> names;
  // Keys sort by service first, so the matching ones come out already ordered by account: "a",
  // "a.part1", "a.part10", "a.part2".
  for (const auto& [key, secret] : entries_) {
    if (key.first == service) names.push_back(key.second);
  }
  return names;
}

std::optional<std::string> MemoryKeychain::failure(Operation operation,
                                                   std::string_view account) const {
  std::lock_guard lock(mutex_);
  for (const auto& f : failures_) {
    // The earliest matching plan wins. The filter runs under the lock, so it must not call back
    // into this object.
    if (f.operation == operation && (!f.accounts || f.accounts(account))) return f.description;
  }
  return std::nullopt;
}

}  // namespace kelm::platform
