/*
 * Runs the cloud mail pass from two entry points that share one flag on the index, so at most one
 * of them reads the mailbox at a time. The requested run returns its refusals as a failed result
 * and streams progress through the caller's channel. The start-up run has no caller to answer, so
 * it saves refusals as settings in the store and reports a finished pass through an event. The
 * claim on the flag is a local of each coroutine, so it lasts across every suspension of the pass.
 */
#include "mail/index_sync.h"

#include <atomic>
#include <utility>

#include "cloud/endpoints.h"
#include "cloud/tokens.h"
#include "core/json_writer.h"
#include "core/time.h"
#include "runtime/runtime.h"
#include "store/facts.h"
#include "store/settings.h"
#include "store/store.h"

namespace kelm::mail {

const JsonOut<IndexSynced>& json_out(const IndexSynced*) {
  static const auto shape = JsonOut<IndexSynced>("IndexSynced")
                                .field("ok", &IndexSynced::ok)
                                .field("inserted", &IndexSynced::inserted, {.omit_absent = true})
                                .field("error", &IndexSynced::error, {.omit_absent = true});
  return shape;
}

namespace {

namespace asio = boost::asio;

// The flag taken from false to true; released when this goes, however the run ends.
class SyncClaim {
 public:
  // exchange returns the earlier value, so of two runs racing for the flag one reads false and
  // holds it, and the other reads true and does not.
  explicit SyncClaim(std::atomic<bool>& flag) : flag_(flag), held_(!flag.exchange(true)) {}
  ~SyncClaim() {
    // A claim that lost must leave the flag alone; clearing it would let a third run in while the
    // holder still works.
    if (held_) flag_.store(false);
  }
  SyncClaim(const SyncClaim&) = delete;
  SyncClaim& operator=(const SyncClaim&) = delete;
  bool held() const { return held_; }

 private:
  std::atomic<bool>& flag_;
  bool held_;
};

void record_refusal(store::Store& store, std::string_view sentence) {
  runtime::run_blocking([&] {
    // The process's clock: the index sync also runs as the start-up catch-up, which has no command
    // context.
    (void)store::save_setting(store, store::kEmailsLastAttemptAt, now_rfc3339());
    (void)store::save_setting(store, store::kEmailsLastTrouble, sentence);
  });
}

}  // namespace

asio::awaitable<Result<ingest::IngestReport>> index_sync(std::shared_ptr<store::Index> index,
                                                         cloud::AuthState& auth,
                                                         ingest::ProgressChannel progress,
                                                         bool full, CloudRunHooks hooks) {
  if (cloud::local_only()) co_return fail(std::string(kLocalOnlyMailbox));
  if (!index) co_return fail("the local index was never opened");
  SyncClaim claim(index->sync_running);
  if (!claim.held()) co_return fail(std::string(kSyncIsRunning));
  // If the store cannot be had, the coroutine ends here and the claim's destructor frees the flag.
  KELM_CO_TRY(store::Store & store, index->get());
  co_return co_await mail_sync_pass(auth, store, std::move(progress), full, std::move(hooks.pass),
                                    std::move(hooks.export_traces));
}

asio::awaitable<void> run_index_sync(std::shared_ptr<store::Index> index, cloud::AuthState& auth,
                                     EmitSynced emit, CloudRunHooks hooks) {
  if (!index) co_return;
  auto opened = index->get();
  if (!opened) co_return;
  store::Store& store = opened->get();
  runtime::run_blocking([&] { store::log_fact(store, store::FactEvent::kLaunched, std::nullopt); });

  if (cloud::local_only()) {
    record_refusal(store, kLocalOnlyMailbox);
    co_return;
  }
  // The answer has two layers: a failed result means the keyring gave no answer, an empty value
  // inside a good result means no session is stored. They are recorded as different sentences.
  auto session = co_await cloud::keychain_read_timed();
  if (!session) {
    record_refusal(store, kKeyringLocked);
    co_return;
  }
  if (!*session) {
    record_refusal(store, kNoSessionHere);
    co_return;
  }
  // Claimed only after the keyring wait, so a requested sync can start during that wait and this
  // run then gives way.
  SyncClaim claim(index->sync_running);
  if (!claim.held()) {
    record_refusal(store, kSyncWasRunning);
    co_return;
  }
  auto result = co_await mail_sync_pass(auth, store, ingest::ProgressChannel{}, false,
                                        std::move(hooks.pass), std::move(hooks.export_traces));
  // One of inserted and error is set and the other stays absent, which json_out leaves out of the
  // payload.
  IndexSynced payload;
  payload.ok = result.has_value();
  if (result) {
    payload.inserted = result->inserted;
  } else {
    payload.error = result.error();
  }
  if (emit) {
    try {
      emit(kIndexSyncedEvent, payload);
    } catch (...) {
      // The page went away; the flag is still released below.
    }
  }
}

}  // namespace kelm::mail
