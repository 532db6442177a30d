#pragma once
// How far the assistant has got with the founder's mailbox: messages downloaded, conversations
// read for obligations and summarised, each with its pace over the last hour, and whether reading
// waits for the credential store to release the mailbox secret.

#include <cstdint>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "core/result.h"
#include "store/store.h"

namespace kelm {
template <class T>
class JsonOut;
}

namespace kelm::index {

struct MailProgress {
  std::int64_t done = 0;
  std::int64_t total = 0;
  std::int64_t last_hour = 0;
  std::optional<std::string> last_at;
  // The earliest instant within that hour at which one became done: the pace of work that began
  // less than an hour ago is last_hour over the time since then, not over the whole hour.
  std::optional<std::string> first_in_hour;
};

const JsonOut<MailProgress>& json_out(const MailProgress*);

struct AccountProgress {
  std::optional<std::string> account;
  std::optional<std::string> address;
  // downloaded.total is the server's count of the mailbox when a pass recorded one (less what the
  // index leaves out of it, and never below what is stored), else the messages listed so far.
  MailProgress downloaded;
  bool total_from_server = false;
  std::int64_t with_text = 0;
  MailProgress read;
  MailProgress summarised;
  std::int64_t with_summary = 0;
  bool waiting_for_unlock = false;
  std::string measured_at;
};
const JsonOut<AccountProgress>& json_out(const AccountProgress*);

// measured_at: the current instant as RFC 3339; anything else fails with
// "not an instant: " + text + ": " + reason.
// Over the connected mailbox `account` names, or the namespace when it names none.
Result<AccountProgress> account_progress(store::Store& store, std::string_view measured_at,
                                         const std::optional<std::string>& account = std::nullopt);

}  // namespace kelm::index
