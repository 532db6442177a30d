#pragma once
// The mail pass: every directly connected mailbox read in turn through its own source and one
// run of the ingest driver (the local phase, shared with the mail_sync_local command), then the
// account's cloud mailbox, then the pass's outcome for the scheduler. A failing mailbox is
// recorded and the next one is read; the pass itself never fails upward. Local-only mode and the
// stored session are asked of the cloud library directly; what lives in higher libraries (the
// cloud mailbox pass, the chief of staff, the trace export) comes in as functions.

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/result.h"
#include "core/time.h"
#include "index/records.h"
#include "ingest/imap_state.h"
#include "ingest/ingest_progress.h"
#include "ingest/mail_source.h"
#include "platform/keychain_wait.h"
#include "store/facts.h"
#include "store/passes.h"
#include "store/store.h"

namespace kelm::runtime {
class Runtime;
}

namespace kelm::mail {

// The secret of one mailbox (the app password of an IMAP mailbox, the token JSON of a Microsoft
// one), read from the keyring's mail service on the blocking pool. "no credential saved for this
// account" when there is none or the keyring refused the read; platform::kKeyringDidNotRelease
// when the read did not finish within the deadline or failed outright. Awaited on one of the
// runtime's executor threads.
boost::asio::awaitable<Result<std::string>> read_mail_secret(
    runtime::Runtime& runtime, std::string auth_ref,
    std::chrono::milliseconds deadline = platform::kKeychainReadDeadline);

// Where a mailbox failed: before its driver ran (secret, saved server, provider, source) or in
// the driver's pass.
enum class MailboxStage : std::uint8_t { kCredentials, kPass };
std::string_view to_string(MailboxStage stage);  // "credentials", "pass"

struct MailboxFailure {
  MailboxStage stage = MailboxStage::kCredentials;
  Error sentence;
};
using MailboxResult = std::expected<ingest::IngestReport, MailboxFailure>;

// A mailbox's result taken apart: the report of a success; the stage label and sentence of a
// failure; and, for a failure at the credentials stage only, the trouble event to send (a failed
// pass has already sent its own).
struct MailboxTrouble {
  std::optional<ingest::IngestReport> report;
  std::optional<MailboxStage> stage;
  std::optional<Error> error;
  std::optional<ingest::IngestProgress> trouble;
};
MailboxTrouble mail_trouble_stage(MailboxResult result);

// How the local phase opens each mailbox, and the chief-of-staff step after it. The sources are
// made per mailbox and dropped after its pass; an opener's error fails the mailbox at the
// credentials stage. An empty ensure_local_account skips the chief-of-staff step.
struct LocalPhaseHooks {
  std::function<Result<std::unique_ptr<ingest::MailSource>>(
      const index::MailAccountRow& row, std::string secret, ingest::ImapServer server)>
      open_imap;
  std::function<Result<std::unique_ptr<ingest::MailSource>>(const index::MailAccountRow& row,
                                                            std::string secret)>
      open_graph;
  std::function<Result<void>(store::Store& store, std::string_view account)> ensure_local_account;
};

// This computer's agents as the mail library reaches them: the chief of staff of the local mail
// after the local phase, and the move to the signed-in account with its chief of staff in the
// cloud phase. The agents live above this library: whoever builds the mail commands or the mail
// pass hands them in. An empty step is skipped.
struct AgentSteps {
  std::function<Result<void>(store::Store& store, std::string_view account)> ensure_local_account;
  std::function<Result<void>(store::Store& store, std::string_view account)> rehome_local_account;
  std::function<Result<void>(store::Store& store, std::string_view account)> seed_chief_of_staff;
};

// The chief of staff of this computer's founder, for the signed-in account, else the account of the
// newest mail, else the oldest connected mailbox (before any of its mail is read); no account, no
// step. A failure is written to stderr and stops nothing.
void ensure_founder_chief_of_staff(
    store::Store& store,
    const std::function<Result<void>(store::Store&, std::string_view)>& ensure_local_account);

// The IMAP source of imap_source.h; the Graph source of graph_source.h over the stored token set
// ("could not read this account's saved credential: " + the reader's message when it does not
// read); the chief-of-staff step of `agents`.
LocalPhaseHooks default_local_phase_hooks(const AgentSteps& agents);

// The local phase's lists, in mailbox order.
struct LocalPhase {
  std::vector<ingest::IngestReport> reports;
  std::vector<Error> troubles;         // one failure per failed mailbox, as it came
  std::vector<std::string> recovered;  // the reports' recovered notes, in order
};

// Texts joined as the mail settings and outcomes hold them: with " · " between them.
std::string joined_notes(const std::vector<std::string>& parts);
std::string joined_notes(const std::vector<Error>& parts);
// Failures joined the same way, of their kind when they share one, else of none in particular.
Error joined_troubles(const std::vector<Error>& troubles);

// Reads every mailbox one after the other, sending their progress events on the channel (an
// empty one drops them), records each failure (a read the server broke off among them, whose
// report is kept too) as a "sync_failed" fact, seeds the chief of staff (before the first mailbox
// is read) and writes mailboxes.last_attempt_at, .last_trouble, .last_trouble_kinds and (with
// recovered notes) .last_recovery under one instant. After the first read of a new mailbox, the passes that read
// the index and failed before it are due again with their stale outcome forgotten, and the two
// reading passes are due at once when it stored mail. Fails only when the mailboxes cannot be
// listed, with the store's text; then nothing is read or written.
boost::asio::awaitable<Result<LocalPhase>> sync_local_mailboxes(
    runtime::Runtime& runtime, store::Store& store, ingest::ProgressChannel channel,
    LocalPhaseHooks hooks, const Clock& clock = process_clock());

using store::PassOutcome;

// How the cloud phase ended.
struct CloudSkipped {};
struct CloudSynced {
  std::uint64_t count = 0;     // inserted + updated
  std::uint64_t inserted = 0;  // of them, the messages that were not stored before
};
struct CloudFailed {
  Error text;
};
using CloudResult = std::variant<CloudSkipped, CloudSynced, CloudFailed>;

// The mail pass's outcome: a head ("N new from your mailboxes", "N new", or none after a failed
// cloud phase that found nothing locally), then the recovery text, the trouble text and the cloud
// failure, joined with " · "; ok without trouble and without a cloud failure; never more.
// `local_new` and the cloud's `inserted` are the messages stored for the first time: a message
// read again (a flag changed, a page listed once more) is not new mail.
PassOutcome notify_new_mail(std::uint64_t local_new, const std::optional<Error>& trouble,
                            const std::optional<std::string>& recovery, const CloudResult& cloud);

// The parts of the mail pass its runner hands in: how the mailboxes open, the cloud mailbox pass
// and the trace export. An empty sync_cloud_mail skips the cloud phase as local-only mode does,
// and an empty export_traces means no export.
struct MailJobHooks {
  LocalPhaseHooks local;
  // The cloud mailbox pass, incremental and without a channel, under the run's root span.
  std::function<boost::asio::awaitable<Result<ingest::IngestReport>>(store::Store& store,
                                                                     store::Span parent)>
      sync_cloud_mail;
  // The trace export; what it reports is of no concern to the pass.
  std::function<boost::asio::awaitable<void>(store::Store& store)> export_traces;
};

// The scheduler's "mail" pass. "no index" (not ok) when the store never opened, and then nothing
// else runs. The cloud phase runs unless local-only mode is on (cloud::local_only) and only with
// a session stored in the keyring (cloud::keychain_read_timed): none is the failure "no
// credential", no answer in time "system keyring locked". More while a mailbox's read was cut by a cap
// per pass with mail left unread. Never fails.
boost::asio::awaitable<PassOutcome> run_mail_job(runtime::Runtime& runtime, store::Index& index,
                                                 MailJobHooks hooks,
                                                 const Clock& clock = process_clock());

}  // namespace kelm::mail
