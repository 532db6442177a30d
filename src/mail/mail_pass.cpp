#include "mail/mail_pass.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <iostream>
#include <limits>
#include <memory>
#include <nlohmann/json.hpp>
#include <utility>

#include "cloud/endpoints.h"
#include "cloud/tokens.h"
#include "core/json_reader.h"
#include "core/time.h"
#include "core/trouble.h"
#include "index/accounts.h"
#include "ingest/graph_source.h"
#include "ingest/imap_source.h"
#include "ingest/ingest_driver.h"
#include "platform/keychain.h"
#include "runtime/runtime.h"
#include "store/settings.h"

namespace kelm::mail {

void ensure_founder_chief_of_staff(
    store::Store& store,
    const std::function<Result<void>(store::Store&, std::string_view)>& ensure_local_account) {
  if (!ensure_local_account) return;
  auto account = runtime::run_blocking([&]() -> Result<std::optional<std::string>> {
    KELM_TRY(auto known, index::account_fallback(store));
    if (known) return known;
    return index::mail_account(store);
  });
  if (!account || !*account) return;
  auto seeded = runtime::run_blocking([&] { return ensure_local_account(store, **account); });
  if (!seeded) {
    std::cerr << "could not seed a Chief of Staff for this machine: " << seeded.error() << "\n";
  }
}

namespace {

namespace asio = boost::asio;

constexpr std::string_view kNoCredential = "no credential saved for this account";
constexpr std::string_view kJoin = " · ";

std::int64_t as_count(std::uint64_t n) {
  constexpr auto kMax = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  return static_cast<std::int64_t>(n > kMax ? kMax : n);
}

std::uint64_t stored_count(const ingest::IngestReport& report) {
  return report.inserted + report.updated;
}

MailboxResult credentials_failure(Error error) {
  return std::unexpected(MailboxFailure{MailboxStage::kCredentials, std::move(error)});
}

// The kind two failures share, else none in particular.
ErrorKind shared_kind(std::optional<ErrorKind> a, ErrorKind b) {
  return !a || *a == b ? b : ErrorKind::kOther;
}

std::string kind_names(const std::vector<Error>& troubles) {
  std::vector<std::string_view> names;
  names.reserve(troubles.size());
  for (const Error& trouble : troubles) names.push_back(to_string(trouble.kind()));
  return fmt::format("{}", fmt::join(names, ","));
}

// The source is dropped when this returns, closing its connection before the next mailbox. A
// secret the source holds (a Microsoft token set, renewed or not) is written back whatever the
// pass gave, so a renewal is never lost; a failed write is left to the next pass.
asio::awaitable<MailboxResult> run_source(Result<std::unique_ptr<ingest::MailSource>> source,
                                          ingest::ProgressChannel channel,
                                          index::MailAccountRow row, store::Store& store) {
  if (!source) co_return credentials_failure(std::move(source).error());
  auto report = co_await ingest::run_ingest_pass(**source, channel, row, store);
  if (auto secret = (*source)->secret_after_pass()) {
    runtime::run_blocking([&] {
      (void)platform::keychain_set(platform::keychain_mail_service(), row.auth_ref, *secret);
    });
  }
  if (!report) {
    co_return std::unexpected(MailboxFailure{MailboxStage::kPass, std::move(report).error()});
  }
  co_return std::move(*report);
}

// hooks lives in the caller's frame for the whole await.
asio::awaitable<MailboxResult> read_mailbox(runtime::Runtime& runtime, store::Store& store,
                                            ingest::ProgressChannel channel,
                                            index::MailAccountRow row,
                                            const LocalPhaseHooks& hooks) {
  // Providers are compared byte for byte: "IMAP" is not a provider this program wrote.
  if (row.provider == "imap") {
    auto secret = co_await read_mail_secret(runtime, row.auth_ref);
    if (!secret) co_return credentials_failure(std::move(secret).error());
    auto server = ingest::imap_server_or_default(row.imap_server);
    if (!server) co_return credentials_failure(std::move(server).error());
    auto source = hooks.open_imap(row, std::move(*secret), std::move(*server));
    co_return co_await run_source(std::move(source), std::move(channel), std::move(row), store);
  }
  if (row.provider == "graph") {
    auto secret = co_await read_mail_secret(runtime, row.auth_ref);
    if (!secret) co_return credentials_failure(std::move(secret).error());
    auto source = hooks.open_graph(row, std::move(*secret));
    co_return co_await run_source(std::move(source), std::move(channel), std::move(row), store);
  }
  co_return credentials_failure(
      Error("'" + row.address + "' has an unknown provider '" + row.provider + "'"));
}

void seed_chief_of_staff(store::Store& store, const LocalPhaseHooks& hooks) {
  ensure_founder_chief_of_staff(store, hooks.ensure_local_account);
}

// The passes that read what the mailboxes hold. What they said before a mailbox was first read
// (no mailbox connected, no mail indexed yet, the founder's address unknown) stops being true once
// it has been, so those outcomes are forgotten and the passes are due at once; the two that read
// conversations start on the new mail then too, instead of at the end of their interval. The
// scheduler still holds them to the reading budget.
constexpr store::Pass kIndexReaders[] = {
    store::Pass::kSummarise, store::Pass::kTriage,  store::Pass::kAge,  store::Pass::kVerify,
    store::Pass::kEras,      store::Pass::kPrepare, store::Pass::kBrief};

void reopen_passes_after_first_read(store::Store& store, bool stored_mail) {
  runtime::run_blocking([&] {
    for (const store::Pass pass : kIndexReaders) {
      const bool reading = pass == store::Pass::kSummarise || pass == store::Pass::kTriage;
      const auto how =
          reading && stored_mail ? store::PassReopen::kAlways : store::PassReopen::kWhenFailed;
      // A pass that could not be reopened runs at its interval, as it would have anyway.
      (void)store::reopen_pass(store, store::pass_row(pass).key, how);
    }
  });
}

// A first read of a big mailbox goes on for a while after its first page is stored: what the
// passes said without a mailbox is withdrawn as soon as there is mail, not when the read ends.
// Runs inside the driver's step that stored the page, on the thread that stored it.
ingest::ProgressChannel withdrawing_at_first_mail(ingest::ProgressChannel channel,
                                                  store::Store& store) {
  auto withdrawn = std::make_shared<bool>(false);
  return [channel = std::move(channel), &store, withdrawn](const nlohmann::ordered_json& event) {
    if (!*withdrawn && event.is_object() && event.value("kind", "") == "page" &&
        event.value("inserted", 0) > 0) {
      *withdrawn = true;
      runtime::run_blocking([&] {
        for (const store::Pass pass : kIndexReaders) {
          (void)store::reopen_pass(store, store::pass_row(pass).key,
                                   store::PassReopen::kWhenFailed);
        }
      });
    }
    if (channel) channel(event);
  };
}

void record_attempt(store::Store& store, const LocalPhase& phase, const Clock& clock) {
  const std::string at = clock.now_rfc3339();
  runtime::run_blocking([&] {
    // A failed write is dropped: the next run writes all three again.
    (void)store::save_setting(store, store::kMailboxesLastAttemptAt, at);
    (void)store::save_setting(store, store::kMailboxesLastTrouble, joined_notes(phase.troubles));
    (void)store::save_setting(store, store::kMailboxesLastTroubleKinds, kind_names(phase.troubles));
    if (!phase.recovered.empty()) {
      (void)store::save_setting(store, store::kMailboxesLastRecovery,
                                at + std::string(kJoin) + joined_notes(phase.recovered));
    }
  });
}

// The stored session as far as the pass needs it: there, not there, or no answer in time.
enum class SessionRead : std::uint8_t { kStored, kNone, kNoAnswer };

asio::awaitable<SessionRead> read_session() {
  auto stored = co_await cloud::keychain_read_timed();
  if (!stored) co_return SessionRead::kNoAnswer;
  co_return *stored ? SessionRead::kStored : SessionRead::kNone;
}

asio::awaitable<CloudResult> cloud_phase(store::Store& store, const MailJobHooks& hooks) {
  store::Span span = store::start_trace(store::FactEvent::kSynced, "incremental");
  auto report = co_await hooks.sync_cloud_mail(store, span);
  CloudResult cloud = CloudSkipped{};
  if (report) {
    const std::uint64_t count = stored_count(*report);
    runtime::run_blocking(
        [&] { store::finish_span_with_count(std::move(span), store, as_count(count)); });
    cloud = CloudSynced{count, report->inserted};
  } else {
    runtime::run_blocking([&] {
      store::finish_span_as(std::move(span), store, store::FactEvent::kCommandFailed,
                             trouble_class(report.error()));
    });
    cloud = CloudFailed{in_context("could not sync: ", report.error())};
  }
  if (hooks.export_traces) co_await hooks.export_traces(store);
  co_return cloud;
}

}  // namespace

asio::awaitable<Result<std::string>> read_mail_secret(runtime::Runtime& runtime,
                                                      std::string auth_ref,
                                                      std::chrono::milliseconds deadline) {
  // A keyring that refuses the read counts as no secret; one that throws counts as no answer.
  platform::KeychainRead read = [account =
                                     std::move(auth_ref)]() -> Result<std::optional<std::string>> {
    try {
      return platform::read_mail_secret_blocking(account);
    } catch (...) {
      return fail(ErrorKind::kKeyring, std::string(platform::kKeyringDidNotRelease));
    }
  };
  auto answer = co_await platform::keychain_read_with_deadline(
      runtime, std::move(read), std::string(platform::kKeyringDidNotRelease), deadline);
  if (!answer) co_return fail(std::move(answer).error());
  if (!*answer) co_return fail(std::string(kNoCredential));
  co_return std::move(**answer);
}

std::string joined_notes(const std::vector<std::string>& parts) {
  return fmt::format("{}", fmt::join(parts, kJoin));
}

std::string joined_notes(const std::vector<Error>& parts) {
  return joined_notes(std::vector<std::string>(parts.begin(), parts.end()));
}

Error joined_troubles(const std::vector<Error>& troubles) {
  std::optional<ErrorKind> kind;
  for (const Error& trouble : troubles) kind = shared_kind(kind, trouble.kind());
  return Error(kind.value_or(ErrorKind::kOther), joined_notes(troubles));
}

std::string_view to_string(MailboxStage stage) {
  switch (stage) {
    case MailboxStage::kCredentials:
      return "credentials";
    case MailboxStage::kPass:
      return "pass";
  }
  return "credentials";
}

MailboxTrouble mail_trouble_stage(MailboxResult result) {
  MailboxTrouble trouble;
  if (result) {
    trouble.report = std::move(*result);
    return trouble;
  }
  MailboxFailure failure = std::move(result).error();
  trouble.stage = failure.stage;
  if (failure.stage == MailboxStage::kCredentials) {
    trouble.trouble = ingest::progress::Trouble{"credentials", failure.sentence};
  }
  trouble.error = std::move(failure.sentence);
  return trouble;
}

LocalPhaseHooks default_local_phase_hooks(const AgentSteps& agents) {
  LocalPhaseHooks hooks;
  hooks.ensure_local_account = agents.ensure_local_account;
  hooks.open_imap = [](const index::MailAccountRow& row, std::string secret,
                       ingest::ImapServer server) -> Result<std::unique_ptr<ingest::MailSource>> {
    return ingest::make_imap_source(row.id, row.address, std::move(secret), std::move(server));
  };
  hooks.open_graph = [](const index::MailAccountRow& row,
                        std::string secret) -> Result<std::unique_ptr<ingest::MailSource>> {
    auto tokens = read_json_text<ingest::MsTokens>(secret);
    if (!tokens) return fail("could not read this account's saved credential: " + tokens.error());
    return ingest::make_graph_source(row.id, row.address, std::move(*tokens));
  };
  return hooks;
}

asio::awaitable<Result<LocalPhase>> sync_local_mailboxes(runtime::Runtime& runtime,
                                                         store::Store& store,
                                                         ingest::ProgressChannel channel,
                                                         LocalPhaseHooks hooks,
                                                         const Clock& clock) {
  const LocalPhaseHooks defaults = default_local_phase_hooks({});
  if (!hooks.open_imap) hooks.open_imap = defaults.open_imap;
  if (!hooks.open_graph) hooks.open_graph = defaults.open_graph;

  auto rows = runtime::run_blocking([&] { return index::list_mail_accounts(store); });
  if (!rows) co_return fail(std::move(rows).error());

  LocalPhase phase;
  bool first_read = false;
  bool first_mail = false;
  // Made before any mail is read, so that what the founder makes while it is read is the account's
  // from the start.
  seed_chief_of_staff(store, hooks);
  for (const auto& row : *rows) {
    ingest::ProgressChannel watched =
        row.last_sync_at ? channel : withdrawing_at_first_mail(channel, store);
    MailboxResult result = co_await read_mailbox(runtime, store, std::move(watched), row, hooks);
    MailboxTrouble settled = mail_trouble_stage(std::move(result));
    // A read the server broke off stored what it read and still fails the mailbox's turn, so the
    // founder hears of it as of any other failure.
    if (settled.report && settled.report->unfinished && !settled.error) {
      settled.stage = MailboxStage::kPass;
      settled.error = Error(*settled.report->unfinished);
    }
    if (settled.report) {
      if (!row.last_sync_at) {
        first_read = true;
        first_mail = first_mail || settled.report->inserted > 0;
      }
      for (const auto& note : settled.report->recovered) phase.recovered.push_back(note);
      phase.reports.push_back(std::move(*settled.report));
    }
    if (settled.trouble) ingest::emit_ingest_event(channel, *settled.trouble);
    if (settled.error) {
      const std::string_view stage = to_string(*settled.stage);
      runtime::run_blocking(
          [&] { store::log_fact(store, store::FactEvent::kSyncFailed, stage); });
      phase.troubles.push_back(std::move(*settled.error));
    }
  }

  record_attempt(store, phase, clock);
  if (first_read) reopen_passes_after_first_read(store, first_mail);
  co_return phase;
}

PassOutcome notify_new_mail(std::uint64_t local_new, const std::optional<Error>& trouble,
                            const std::optional<std::string>& recovery, const CloudResult& cloud) {
  std::optional<std::string> head;
  std::optional<Error> cloud_failure;
  if (std::holds_alternative<CloudSkipped>(cloud)) {
    head = std::to_string(local_new) + " new from your mailboxes";
  } else if (const auto* synced = std::get_if<CloudSynced>(&cloud)) {
    head = std::to_string(local_new + synced->inserted) + " new";
  } else {
    if (local_new > 0) head = std::to_string(local_new) + " new from your mailboxes";
    cloud_failure = std::get<CloudFailed>(cloud).text;
  }

  std::vector<std::string> parts;
  if (head) parts.push_back(*head);
  if (recovery) parts.push_back(*recovery);
  if (trouble) parts.push_back(*trouble);
  if (cloud_failure) parts.push_back(*cloud_failure);
  std::optional<ErrorKind> kind;
  if (trouble) kind = trouble->kind();
  if (cloud_failure) kind = shared_kind(kind, cloud_failure->kind());
  return PassOutcome{joined_notes(parts), !trouble && !cloud_failure, false,
                     kind.value_or(ErrorKind::kOther)};
}

asio::awaitable<PassOutcome> run_mail_job(runtime::Runtime& runtime, store::Index& index,
                                          MailJobHooks hooks, const Clock& clock) {
  auto opened = index.get();
  if (!opened) co_return PassOutcome{"no index", false, false};
  store::Store& store = opened->get();

  auto local =
      co_await sync_local_mailboxes(runtime, store, ingest::ProgressChannel{}, hooks.local, clock);
  std::uint64_t local_count = 0;
  std::uint64_t local_new = 0;
  std::optional<Error> trouble;
  std::optional<std::string> recovery;
  // A mailbox whose read a cap per pass cut has more to read at once: a first read goes on pass
  // after pass instead of waiting the interval of a mailbox that is up to date.
  bool more = false;
  if (local) {
    for (const auto& report : local->reports) {
      local_count += stored_count(report);
      local_new += report.inserted;
      more = more || report.cut_by_cap;
    }
    if (!local->troubles.empty()) trouble = joined_troubles(local->troubles);
    if (!local->recovered.empty()) recovery = joined_notes(local->recovered);
  } else {
    trouble = local.error();
  }
  runtime::run_blocking(
      [&] { store::log_fact(store, store::FactEvent::kSynced, "local", as_count(local_count)); });

  CloudResult cloud = CloudSkipped{};
  if (!cloud::local_only() && hooks.sync_cloud_mail) {
    switch (co_await read_session()) {
      case SessionRead::kNoAnswer:
        cloud = CloudFailed{Error(ErrorKind::kKeyring, "system keyring locked")};
        break;
      case SessionRead::kNone:
        cloud = CloudFailed{Error(ErrorKind::kNotSignedIn, "no credential")};
        break;
      case SessionRead::kStored:
        cloud = co_await cloud_phase(store, hooks);
        break;
    }
  }
  PassOutcome outcome = notify_new_mail(local_new, trouble, recovery, cloud);
  outcome.more = more;
  co_return outcome;
}

}  // namespace kelm::mail
