#include "index/owner_sources.h"

#include <algorithm>
#include <string_view>

#include "core/text.h"
#include "store/store.h"

namespace kelm::index {
namespace {

// SQLite's lower() and trim() know only ASCII; the addresses are normalised here instead, and
// sorted afterwards because normalising can change their order.
Result<std::vector<std::string>> normalised_column(store::Store& store, std::string_view sql) {
  KELM_TRY(auto lock, store::lock_store(store));
  KELM_TRY(auto statement, lock->prepare(sql));
  std::vector<std::string> addresses;
  while (true) {
    KELM_TRY(const bool row, statement.step());
    if (!row) break;
    std::string address = to_lower(trim(statement.text(0)));
    if (!address.empty()) addresses.push_back(std::move(address));
  }
  std::sort(addresses.begin(), addresses.end());
  addresses.erase(std::unique(addresses.begin(), addresses.end()), addresses.end());
  return addresses;
}

constexpr std::string_view kMailAccountAddresses = R"sql(
  SELECT DISTINCT address FROM mail_accounts
)sql";

// From the sent mail's own narrow index, which holds the direction too: without it the test of
// the direction would read each sent message's row.
constexpr std::string_view kSentFromAddresses = R"sql(
  SELECT DISTINCT from_email FROM messages INDEXED BY messages_sent_from
  WHERE direction IN ('out', 'outbound') AND from_email <> ''
)sql";

}  // namespace

Result<std::vector<std::string>> mail_account_addresses(store::Store& store) {
  return normalised_column(store, kMailAccountAddresses);
}

Result<std::vector<std::string>> sent_from_addresses(store::Store& store) {
  return normalised_column(store, kSentFromAddresses);
}

}  // namespace kelm::index
