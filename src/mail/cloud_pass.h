#pragma once
// The account's cloud mailbox copied into the local index: the owner refresh, the mail scope,
// the listing page by page within its limits, classification, a bounded number of bodies (mail of
// 25 to 32 days ago first, before the service purges it, then the newest) and the chains. Around
// it, the wrapper that the on-request sync and the start-up catch-up share: one trace per run, the
// attempt record in the settings, then the trace export.

#include <boost/asio/awaitable.hpp>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cloud/auth_state.h"
#include "cloud/cloud_mail.h"
#include "core/result.h"
#include "index/messages.h"
#include "ingest/ingest_progress.h"
#include "store/facts.h"
#include "store/store.h"

namespace kelm::mail {

inline constexpr std::string_view kMailReadScope = "kelm.email.read";

// One listed mail as a stored message under the account (the organisation id). The direction
// is kept only for the service's exact words: "in"/"inbound", "out"/"outbound" and "draft".
index::NewMessage message_from_email(const cloud::EmailListItem& item, std::string_view account);
std::vector<index::NewMessage> messages_from_emails(const std::vector<cloud::EmailListItem>& items,
                                                    std::string_view account);

// What the pass does to this computer's agents once it knows the account; an empty slot is
// skipped. A failure ends the run with its sentence.
struct CloudPassHooks {
  std::function<Result<void>(store::Store& store, std::string_view account)> rehome_local_account;
  std::function<Result<void>(store::Store& store, std::string_view account)> seed_chief_of_staff;
};

// One run. `full` lists up to 2000 pages; otherwise up to 40, stopping after two pages in a row
// that stored nothing new. At most 200 bodies: a body the service no longer has is stored as
// "not_found"; one that fails on its own is recorded as "fetch_failed" and the next one is
// fetched; a failure of the connection, the session or the service's rate limit ends the bodies
// for this run. Progress events go to `progress` (empty: dropped); the span events are written
// under `span`. Answers the report, or the sentence that ended the run (what was stored stays).
boost::asio::awaitable<Result<ingest::IngestReport>> sync_cloud_mail(
    cloud::AuthState& auth, store::Store& store, ingest::ProgressChannel progress,
    const store::Span& span, bool full, CloudPassHooks hooks = {});

// sync_cloud_mail inside its own trace (a root span named "full" or "incremental", finished as
// `synced` with inserted + updated, or as `command_failed` named by the sentence's trouble
// class), then emails.last_attempt_at = now and emails.last_trouble = the sentence ("" after a
// success), then the trace export. Answers exactly what sync_cloud_mail answered.
using ExportTraces = std::function<boost::asio::awaitable<void>(store::Store& store)>;
boost::asio::awaitable<Result<ingest::IngestReport>> mail_sync_pass(
    cloud::AuthState& auth, store::Store& store, ingest::ProgressChannel progress, bool full,
    CloudPassHooks hooks = {}, ExportTraces export_traces = {});

}  // namespace kelm::mail
