#pragma once
// Reads of single messages and conversations: one message with every column, the full-text
// search over the namespace (a phrase) and within a window (a caller's FTS5 query), the threads
// active since an instant or the given threads, and the index totals. "The namespace" is every
// account read under the mailbox namespace (accounts.h: every connected mailbox); the threads
// take it as reading_accounts gives it. Read-only; each holds the lock once for its statements
// after looking up the namespace.

#include <cstdint>
#include <functional>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "core/result.h"
#include "index/records.h"
#include "store/store.h"

namespace kelm {
template <class T>
class JsonOut;
}

namespace kelm::index {

// Any account's message by id; none when no message has it.
Result<std::optional<MessageDetail>> message_detail(store::Store& store, std::string_view id);

// Messages holding the phrase (typed text: quotes and operators have no effect), best first. The
// phrase is bounded as the mailbox page's is (check_search_phrase) and runs under its time limit.
Result<std::vector<SearchHit>> search_messages(store::Store& store, std::string_view phrase,
                                               std::int64_t limit);
// A caller's FTS5 query, passed to MATCH unchanged, over [from, to] (both ends included).
Result<std::vector<SearchHit>> search_messages_between(store::Store& store,
                                                       std::string_view fts_query,
                                                       std::string_view from, std::string_view to,
                                                       std::int64_t limit);

// Every thread of the namespace whose newest message is at or after `since` ("" for no bound),
// newest activity first.
Result<std::vector<ThreadOverview>> thread_overview(store::Store& store, std::string_view since);
// The threads of thread_overview(store, since) in thread id order (byte order), for callers that
// order them by something else.
Result<std::vector<ThreadOverview>> thread_overview_in_thread_order(store::Store& store,
                                                                    std::string_view since);
// The same threads oldest activity first; threads of equal activity in thread id order.
Result<std::vector<ThreadOverview>> thread_overview_oldest_first(store::Store& store,
                                                                 std::string_view since);
// The threads kept_threads_oldest_first asks `keep` about: a narrower set is read from an index of
// its own instead of the whole window.
enum class Candidates : std::uint8_t {
  kEveryThread,
  kEndingOnOutgoing,  // the newest message is outgoing, and not every message is (n > out_n)
};
// What `keep` below judges a thread by: its overview without the thread id, the time of its
// first message and the id of its newest, which are read only for the threads kept. The views
// last for the call of `keep` alone.
struct ThreadFacts {
  std::int64_t n = 0;
  std::int64_t out_n = 0;
  bool needs_reply_any = false;
  bool human = false;
  std::string_view last_at;
  std::string_view newest_from;  // lower-cased
  bool newest_outbound = false;
};
// The first `limit` threads of thread_overview_oldest_first(store, since) among the candidates
// that `keep` keeps, in that order, and how many are kept in all. `keep` runs while the store is
// locked, so it must not use the store; it may be asked more than once about a thread.
struct KeptThreads {
  std::vector<ThreadOverview> first;
  std::int64_t count = 0;
};
Result<KeptThreads> kept_threads_oldest_first(store::Store& store, std::string_view since,
                                              Candidates candidates,
                                              const std::function<bool(const ThreadFacts&)>& keep,
                                              std::size_t limit);
// The threads of thread_overview(store, "") whose ids are given, in its order; only these
// threads are read.
Result<std::vector<ThreadOverview>> thread_overview_of(
    store::Store& store, const std::unordered_set<std::string>& thread_ids);

// For each of the threads, in their order, whether its two newest messages (newest received
// first, of equal time the greater id first) are both outbound: the answer of
// thread_directions(store, id, 2) (messages.h) for each, read on one lock.
Result<std::vector<bool>> ends_on_two_outbound(store::Store& store,
                                               std::span<const std::string_view> thread_ids);

struct IndexStats {
  std::string path;
  std::int64_t messages = 0;
  std::int64_t with_body = 0;
  std::int64_t bodies_only_here = 0;
  std::int64_t chains = 0;
  std::int64_t summarised_chains = 0;
  std::int64_t extracted_chains = 0;
  std::optional<std::string> oldest_message;
  std::optional<std::string> newest_message;
  std::int64_t bytes = 0;
  std::optional<std::string> last_attempt_at;
  // The last troubles of the connected mailboxes and of the cloud mailbox, joined with " · ";
  // none when neither holds any.
  std::optional<std::string> last_trouble;
};
const JsonOut<IndexStats>& json_out(const IndexStats*);
Result<IndexStats> index_statistics(store::Store& store);


}  // namespace kelm::index
