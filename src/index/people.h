#pragma once
// Who writes to the founder and how often, as the mail index answers it: counts per sender and per
// domain, the strongest senders, the number of different senders in a period, the senders a name
// stands for and the threads a sender wrote in. Each call finds the mailbox namespace itself
// (mail_account; none counts every account), then holds the store lock for its one query, and
// answers the lock's or SQLite's error text unchanged. Addresses compare through SQLite's LOWER(),
// which folds ASCII letters only.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "core/json_writer.h"
#include "core/result.h"
#include "index/messages.h"
#include "store/store.h"

namespace kelm::index {

// One sender, its address lower-cased; `name` is the greatest stored display name of its rows.
struct SenderCount {
  std::string address;
  std::optional<std::string> name;
  std::int64_t count = 0;
  std::optional<std::string> last_at;  // received_at of the newest message
};
const JsonOut<SenderCount>& json_out(const SenderCount*);

// Messages from the address (any ASCII case), any direction and class, optionally unread only.
Result<std::int64_t> count_messages_from(store::Store& store, std::string_view address,
                                         bool unread_only, const std::optional<Window>& window);

// Messages from exactly this domain: the sender ends with "@" and the fragment, lower-cased, with
// any "%" or "_" typed in it dropped; subdomains do not count.
Result<std::int64_t> count_messages_from_like(store::Store& store, std::string_view fragment,
                                              const std::optional<Window>& window);

// The senders of received human mail, most messages first, then the newest message first; the
// letter-case variants of one address are one sender, and the `leave_out` addresses (ASCII case
// ignored) are never answered. At most `limit` long. Without a window it reads the per-sender
// counts the store keeps (store/schema.cpp), not the messages.
Result<std::vector<SenderCount>> top_senders(store::Store& store,
                                             const std::optional<Window>& window,
                                             const std::vector<std::string>& leave_out,
                                             std::uint32_t limit);

// Distinct senders (ASCII case folded) of received mail in [since, until), `leave_out` excepted;
// both bounds compare as text, so an empty until counts nothing.
Result<std::int64_t> distinct_senders(store::Store& store, std::string_view since,
                                      std::string_view until,
                                      const std::vector<std::string>& leave_out);

// At most eight senders a name or address stands for: the whole address, the whole display name,
// its first or last word, or the address before its "@". The query is trimmed and lower-cased;
// a blank one answers nothing without touching the store. The eight strongest are chosen before
// `leave_out` is applied, so fewer may come back.
//
// Two reads give the same answer: lookups of the matching messages, or the same lookups in the
// counts per sender address and name the store keeps (store/schema.cpp), which hold one row where
// the messages hold one for every message. `kChosen` reads the kept counts where the file has them
// (one opened read-only may predate them), the messages otherwise.
enum class PeopleSearch { kChosen, kLookups, kKeptCounts };
Result<std::vector<SenderCount>> find_people(store::Store& store, std::string_view query,
                                             const std::vector<std::string>& leave_out,
                                             PeopleSearch form = PeopleSearch::kChosen);

// The threads the address (any ASCII case) wrote in, any direction.
Result<std::unordered_set<std::string>> threads_with_sender(store::Store& store,
                                                            std::string_view address);

}  // namespace kelm::index
