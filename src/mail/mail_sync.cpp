#include <atomic>
#include <utility>

#include "mail/commands.h"
#include "mail/mail_pass.h"
#include "store/store.h"

namespace kelm::mail {

namespace {

namespace asio = boost::asio;

// Clears the flag on every way out, an exception's too, so one failed run never locks out the
// next.
class ClearOnExit {
 public:
  explicit ClearOnExit(std::atomic<bool>& flag) : flag_(flag) {}
  ~ClearOnExit() { flag_.store(false); }
  ClearOnExit(const ClearOnExit&) = delete;
  ClearOnExit& operator=(const ClearOnExit&) = delete;

 private:
  std::atomic<bool>& flag_;
};

}  // namespace

asio::awaitable<Result<std::vector<ingest::IngestReport>>> mail_sync_local(
    runtime::Runtime& runtime, std::shared_ptr<store::Index> index,
    std::optional<command::Channel> on_event, LocalPhaseHooks hooks, const Clock& clock) {
  if (!index) co_return fail("the local index was never opened");
  // A refused call leaves the flag to the run that holds it.
  if (index->sync_running.exchange(true)) co_return fail("a sync is already running");
  ClearOnExit clear(index->sync_running);

  KELM_CO_TRY(store::Store & opened, index->get());
  ingest::ProgressChannel channel = command::send_to(std::move(on_event));
  KELM_CO_TRY(auto phase, co_await sync_local_mailboxes(runtime, opened, std::move(channel),
                                                        std::move(hooks), clock));
  // A mailbox that could not be read is a failure of the call, not an empty list: the page would
  // otherwise take an unreachable server or a full disk for mail that had nothing new. The
  // reports of the mailboxes that were read have gone out on the channel as they finished.
  if (!phase.troubles.empty()) co_return fail(joined_troubles(phase.troubles));
  co_return std::move(phase.reports);
}

}  // namespace kelm::mail
