#include "ingest/ingest_driver.h"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <utility>
#include <vector>

#include "core/text.h"
#include "core/time.h"
#include "index/accounts.h"
#include "index/chains.h"
#include "index/flags.h"
#include "index/messages.h"
#include "index/noise_store.h"
#include "mailtext/mail_text.h"
#include "runtime/activities.h"
#include "runtime/runtime.h"
#include "store/settings.h"

namespace kelm::ingest {
namespace {

constexpr std::int64_t kClassifyLimit = 5000;
constexpr std::int64_t kBodyQueueLimit = 200;

using Clock = std::chrono::steady_clock;
// Bodies written per transaction, and the longest a stored body's event waits for its batch.
constexpr std::size_t kBodyBatch = 20;
constexpr auto kBodyBatchWait = std::chrono::milliseconds(250);
// The text a batch holds at most before it is written: every body in it is in memory until then,
// so a very large mail is written on its own, and the memory of a pass follows its largest mail
// rather than the sum of a batch of them.
constexpr std::size_t kBodyBatchBytes = std::size_t{8} << 20;
// Bodies that came with the listing, written per transaction.
constexpr std::size_t kListedBodySlice = 250;

constexpr std::string_view kCheckingLabel = "Checking for new mail";
constexpr std::string_view kDownloadingLabel = "Downloading message text";
constexpr std::string_view kFlagsLabel = "Re-reading which messages you have opened";
constexpr std::string_view kListsLabel = "Reading which messages came from mailing lists";

runtime::ActivityGuard start_activity(std::string_view label,
                                      const index::MailAccountRow& account) {
  return runtime::ActivityGuard(runtime::register_activity(
      runtime::ActivityPass::kMail, std::string(label), account.address, std::nullopt));
}

// Ends the pass with the stage's error: the trouble event first, then the same sentence.
Result<void> end_with(const ProgressChannel& channel, std::string_view step, std::string message) {
  return fail(ingest_trouble(channel, step, Error(std::move(message))));
}

// Why nothing more may be written for the mailbox (the trouble step and its sentence), or none
// while it is still connected. The mailbox may be removed while the server is read.
std::optional<std::pair<std::string_view, std::string>> identity_problem(
    store::Store& store, const index::MailAccountRow& account) {
  auto exists = index::mail_account_exists(store, account.id);
  if (!exists) return std::pair<std::string_view, std::string>("store", std::move(exists).error());
  if (!*exists) {
    return std::pair<std::string_view, std::string>(
        "identity",
        account.address + " was disconnected during the read; nothing more was written");
  }
  return std::nullopt;
}

Result<void> check_identity(const ProgressChannel& channel, store::Store& store,
                            const index::MailAccountRow& account) {
  auto problem = identity_problem(store, account);
  if (problem) return end_with(channel, problem->first, std::move(problem->second));
  return ok();
}

index::FetchedDetail body_detail(std::string id, FetchedBody body) {
  index::FetchedDetail detail;
  detail.id = std::move(id);
  detail.to = std::move(body.to);
  detail.cc = std::move(body.cc);
  if (body.set_aside) {
    detail.server_body_state = std::string(to_string(*body.set_aside));
    return detail;
  }
  detail.server_body_state = "available";
  detail.has_attachments = body.has_attachments;
  if (body.text) {
    detail.body = std::move(body.text);
  } else if (body.html) {
    detail.body = mailtext::mail_html_to_text(*body.html, mailtext::BodyKind::kHtml);
  }
  detail.body_html = std::move(body.html);
  return detail;
}

// What the founder reads when the server broke off the body queue after `read` of `of` answers.
std::string unfinished_sentence(const index::MailAccountRow& account, std::uint64_t read,
                                std::uint64_t of, std::string_view cause) {
  return fmt::format(
      "{}: the mail server broke off the download of message texts after {} of {}: {}. The other "
      "{} are tried again at the next check for new mail.",
      account.address, read, of, cause, of - read);
}

// What the founder reads of the messages a pass set aside for one reason.
std::string set_aside_note(SetAside why, std::uint64_t count) {
  const std::string messages = count == 1 ? "1 message" : fmt::format("{} messages", count);
  switch (why) {
    case SetAside::kTooLarge:
      return fmt::format(
          "set aside {} too large for Kelm to read; each says so where its text would be",
          messages);
    case SetAside::kUnreadable:
      return fmt::format(
          "set aside {} that could not be read as mail; each says so where its text would be",
          messages);
  }
  return messages;
}

index::FetchedDetail gone_detail(std::string id) {
  index::FetchedDetail detail;
  detail.id = std::move(id);
  detail.server_body_state = "not_found";
  return detail;
}

// The bodies that came with the new mail, a slice at a time: one commit per slice rather than
// per body, and a lock hold short enough for the page's reads between slices.
Result<void> store_listed_bodies(const ProgressChannel& channel, store::Store& store,
                                 const std::vector<std::pair<std::string, FetchedBody>>& bodies) {
  std::vector<index::FetchedDetail> slice;
  for (std::size_t start = 0; start < bodies.size(); start += kListedBodySlice) {
    slice.clear();
    const std::size_t end = std::min(bodies.size(), start + kListedBodySlice);
    for (std::size_t k = start; k < end; ++k) slice.push_back(body_detail(bodies[k].first, bodies[k].second));
    auto recorded = runtime::run_blocking([&] { return index::record_message_details(store, slice); });
    if (recorded.failure) return end_with(channel, "store", std::move(*recorded.failure));
  }
  return ok();
}

std::size_t text_bytes(const index::FetchedDetail& detail) {
  return (detail.body ? detail.body->size() : 0) + (detail.body_html ? detail.body_html->size() : 0);
}

// Bodies answered and checked but not yet written. Writing them together saves a commit, and the
// full-text index's segment flush and merge that come with it, per body.
struct PendingBodies {
  std::vector<index::FetchedDetail> details;
  // The queue position for the body event; 0 for a message that is gone or set aside.
  std::vector<std::uint64_t> positions;
  std::vector<bool> gone;
  std::size_t bytes = 0;
  Clock::time_point first_at;

  bool empty() const { return details.empty(); }
  void add(index::FetchedDetail detail, std::uint64_t position, bool is_gone = false) {
    if (details.empty()) first_at = Clock::now();
    bytes += text_bytes(detail);
    details.push_back(std::move(detail));
    positions.push_back(position);
    gone.push_back(is_gone);
  }
  // Full, holding as much text as one batch should, or held long enough that the page's progress
  // would visibly stall.
  bool due() const {
    return details.size() >= kBodyBatch || bytes >= kBodyBatchBytes ||
           Clock::now() - first_at >= kBodyBatchWait;
  }
};

// Writes the waiting bodies in one transaction, then counts and reports those stored, in queue
// order; a write that failed ends the pass after the events of the bodies before it.
Result<void> flush_bodies(const ProgressChannel& channel, store::Store& store,
                          PendingBodies& pending, std::uint64_t of, IngestReport& report) {
  if (pending.empty()) return ok();
  auto recorded =
      runtime::run_blocking([&] { return index::record_message_details(store, pending.details); });
  for (std::size_t k = 0; k < recorded.stored; ++k) {
    if (pending.gone[k]) {
      ++report.bodies_gone;
      continue;
    }
    if (pending.positions[k] == 0) continue;
    ++report.bodies_fetched;
    emit_ingest_event(channel, progress::Body{pending.positions[k], of});
  }
  pending.details.clear();
  pending.positions.clear();
  pending.gone.clear();
  pending.bytes = 0;
  if (recorded.failure) return end_with(channel, "store", std::move(*recorded.failure));
  return ok();
}

// Everything the new mail carries, in a fixed order: the old folder generations go before the
// upsert so that a reset folder's messages come back under their new ids only.
Result<void> store_new_mail(const ProgressChannel& channel, store::Store& store,
                            const index::MailAccountRow& account, const NewMail& mail,
                            IngestReport& report) {
  for (const auto& note : mail.recovered) emit_ingest_event(channel, progress::Recovered{note});
  report.recovered = mail.recovered;

  for (const auto& prefix : mail.resets) {
    auto deleted = index::delete_messages_with_prefix(store, account.id, prefix);
    if (!deleted) return end_with(channel, "store", std::move(deleted).error());
  }

  auto counts = index::upsert_message(store, mail.messages);
  if (!counts) return end_with(channel, "store", std::move(counts).error());
  report.pages = 1;
  report.seen = mail.messages.size();
  report.inserted = counts->inserted;
  report.updated = counts->updated;
  emit_ingest_event(channel,
                    progress::Page{report.pages, report.seen, report.inserted, report.updated});

  KELM_TRY_VOID(store_listed_bodies(channel, store, mail.bodies));

  if (mail.gmail_tabs) {
    auto tabbed = runtime::run_blocking(
        [&] { return index::apply_gmail_tabs(store, account.id, *mail.gmail_tabs); });
    if (!tabbed) return end_with(channel, "store", std::move(tabbed).error());
  }

  if (mail.spam) {
    auto replaced = index::replace_spam(store, account.id, *mail.spam);
    if (!replaced) return end_with(channel, "store", std::move(replaced).error());
  }

  auto marked = index::mark_bulk(store, account.id, mail.list_marks);
  if (!marked) return end_with(channel, "store", std::move(marked).error());

  auto left_out = index::record_left_out(store, account.id, mail.resets, mail.left_out);
  if (!left_out) return end_with(channel, "store", std::move(left_out).error());
  auto total = index::record_server_total(store, account.id, mail.server_total);
  if (!total) return end_with(channel, "store", std::move(total).error());
  return ok();
}

Result<void> classify(const ProgressChannel& channel, store::Store& store,
                      const index::MailAccountRow& account, IngestReport& report) {
  std::vector<std::string> owners;
  push_unique_lowercase(owners, account.address);
  auto visited = runtime::run_blocking(
      [&] { return index::classify_unclassified(store, owners, kClassifyLimit); });
  if (!visited) return end_with(channel, "classify", std::move(visited).error());
  report.classified = static_cast<std::uint64_t>(*visited);
  return ok();
}

// The saved progress of a sweep or walk; none when it never ran.
Result<std::optional<std::string>> load_state(const ProgressChannel& channel, store::Store& store,
                                              const std::string& key) {
  auto state = store::load_setting(store, key);
  if (!state) return std::unexpected(ingest_trouble(channel, "store", std::move(state).error()));
  return state;
}

Result<void> save_state(const ProgressChannel& channel, store::Store& store, const std::string& key,
                        const std::string& state) {
  auto saved = store::save_setting(store, key, state);
  if (!saved) return end_with(channel, "store", std::move(saved).error());
  return ok();
}

Result<void> apply_sweep(const ProgressChannel& channel, store::Store& store,
                         const index::MailAccountRow& account, const FlagSweep& sweep,
                         IngestReport& report) {
  KELM_TRY_VOID(check_identity(channel, store, account));
  auto changed = index::apply_flags(store, account.id, sweep.entries);
  if (!changed) return end_with(channel, "store", std::move(changed).error());
  report.flags_changed = static_cast<std::uint64_t>(*changed);
  return save_state(channel, store, store::mail_flags_key(account.id), sweep.state);
}

Result<void> apply_walk(const ProgressChannel& channel, store::Store& store,
                        const index::MailAccountRow& account, const ListWalk& walk) {
  KELM_TRY_VOID(check_identity(channel, store, account));
  auto marked = index::mark_bulk(store, account.id, walk.entries);
  if (!marked) return end_with(channel, "store", std::move(marked).error());
  return save_state(channel, store, store::mail_lists_key(account.id), walk.state);
}

// A body this large is written into a row whose chain is already in place. SQLite rewrites a
// whole row to change one column of it: the chain stage, setting the chain of a row that holds
// the body, would hold the row's old values, its new record and the pages it frees and takes, each
// as large as the body and its HTML together. The recipients go first, as they can name the
// correspondent of a thread; the chain stage then finds nothing of this message left to write.
// Summaries reset here are counted into the chain stage's event.
Result<void> settle_chain_before_body(const ProgressChannel& channel, store::Store& store,
                                      const index::FetchedDetail& detail,
                                      std::uint64_t& summaries_invalidated) {
  auto recorded =
      runtime::run_blocking([&] { return index::record_message_recipients(store, detail); });
  if (!recorded) return end_with(channel, "store", std::move(recorded).error());
  auto stats = runtime::run_blocking([&] { return index::assign_chains(store); });
  if (!stats) return end_with(channel, "chains", std::move(stats).error());
  summaries_invalidated += stats->summaries_invalidated;
  return ok();
}

Result<void> assign(const ProgressChannel& channel, store::Store& store, IngestReport& report,
                    std::uint64_t invalidated_before) {
  auto stats = runtime::run_blocking([&] { return index::assign_chains(store); });
  if (!stats) return end_with(channel, "chains", std::move(stats).error());
  stats->summaries_invalidated += invalidated_before;
  report.chains = stats->chains;
  report.largest_chain = stats->largest;
  report.singletons = stats->singletons;
  report.thread_fallbacks = stats->thread_fallbacks;
  emit_ingest_event(channel,
                    progress::Chains{stats->chains, stats->largest, stats->singletons,
                                     stats->thread_fallbacks, stats->summaries_invalidated});
  return ok();
}

// Written last, after every other stage ran: a pass that ended early reads the same mail again.
Result<void> save_cursor(const ProgressChannel& channel, store::Store& store,
                         const index::MailAccountRow& account, const std::string& cursor_json) {
  KELM_TRY_VOID(check_identity(channel, store, account));
  auto saved = index::save_mail_cursor(store, account.id, cursor_json);
  if (!saved) return end_with(channel, "cursor", std::move(saved).error());
  // The process's clock: the mail sources run inside the ingest pipeline, which takes no clock from
  // the mail pass or the sync commands.
  auto touched = index::touch_mail_account(store, account.id, now_rfc3339());
  if (!touched) return end_with(channel, "cursor", std::move(touched).error());
  return ok();
}

}  // namespace

Error ingest_trouble(const ProgressChannel& channel, std::string_view step, Error error) {
  emit_ingest_event(channel, progress::Trouble{std::string(step), error});
  return error;
}

void push_unique_lowercase(std::vector<std::string>& list,
                           const std::optional<std::string>& address) {
  if (!address) return;
  std::string lowered = to_lower(trim(*address));
  if (lowered.empty()) return;
  for (const auto& present : list) {
    if (present == lowered) return;
  }
  list.push_back(std::move(lowered));
}

boost::asio::awaitable<Result<IngestReport>> run_ingest_pass(MailSource& source,
                                                             const ProgressChannel& channel,
                                                             const index::MailAccountRow& account,
                                                             store::Store& store) {
  IngestReport report;
  report.account = account.id;

  auto checking = start_activity(kCheckingLabel, account);
  auto fetched = co_await source.fetch_new(account.cursor_json);
  checking.end();
  if (!fetched) co_return fail(ingest_trouble(channel, "list", std::move(fetched).error()));
  const NewMail mail = std::move(*fetched);

  KELM_CO_TRY_VOID(check_identity(channel, store, account));
  KELM_CO_TRY_VOID(store_new_mail(channel, store, account, mail, report));
  KELM_CO_TRY_VOID(classify(channel, store, account, report));

  auto queue = index::bodies_to_fetch(store, account.id, kBodyQueueLimit);
  if (!queue) co_return fail(ingest_trouble(channel, "queue", std::move(queue).error()));
  *queue = source.arrange_body_queue(std::move(*queue));
  bool body_failed = false;
  std::uint64_t summaries_invalidated = 0;
  std::map<SetAside, std::uint64_t> set_aside;
  {
    auto downloading = start_activity(kDownloadingLabel, account);
    const std::uint64_t n = queue->size();
    std::uint64_t i = 0;
    PendingBodies pending;
    for (const auto& id : *queue) {
      ++i;
      runtime::set_activity_progress(downloading.id(), i, n);
      auto body = co_await source.fetch_bodies(id);
      if (!body) {
        // The server failed this body: the ones before it are stored and reported first, and the
        // rest of the queue waits for the next pass, which the founder is told.
        KELM_CO_TRY_VOID(flush_bodies(channel, store, pending, n, report));
        report.unfinished = unfinished_sentence(account, i - 1, n, body.error());
        (void)ingest_trouble(channel, "body", std::move(body).error());
        body_failed = true;
        break;
      }
      if (auto problem = identity_problem(store, account)) {
        // The bodies before this answer were checked while the mailbox was still there.
        KELM_CO_TRY_VOID(flush_bodies(channel, store, pending, n, report));
        co_return fail(ingest_trouble(channel, problem->first, Error(std::move(problem->second))));
      }
      if (!*body) {
        pending.add(gone_detail(id), 0, true);
      } else {
        if ((*body)->set_aside) ++set_aside[*(*body)->set_aside];
        const std::uint64_t position = (*body)->set_aside ? 0 : i;
        auto detail = body_detail(id, std::move(**body));
        body->reset();
        if (text_bytes(detail) >= kBodyBatchBytes) {
          KELM_CO_TRY_VOID(flush_bodies(channel, store, pending, n, report));
          KELM_CO_TRY_VOID(settle_chain_before_body(channel, store, detail, summaries_invalidated));
        }
        pending.add(std::move(detail), position);
      }
      if (pending.due()) KELM_CO_TRY_VOID(flush_bodies(channel, store, pending, n, report));
    }
    KELM_CO_TRY_VOID(flush_bodies(channel, store, pending, n, report));
  }
  for (const auto& [why, count] : set_aside) {
    std::string note = set_aside_note(why, count);
    emit_ingest_event(channel, progress::Recovered{note});
    report.recovered.push_back(std::move(note));
  }
  // A full queue may have left bodies behind it, and a failed fetch left the rest of its queue.
  bool bodies_left = false;
  if (body_failed || queue->size() >= static_cast<std::size_t>(kBodyQueueLimit)) {
    auto waiting = index::bodies_to_fetch(store, account.id, 1);
    if (!waiting) co_return fail(ingest_trouble(channel, "queue", std::move(waiting).error()));
    bodies_left = !waiting->empty();
  }
  report.truncated = mail.listing_cut || bodies_left;
  report.cut_by_cap = mail.listing_cut || (bodies_left && !body_failed);

  {
    KELM_CO_TRY(auto state, load_state(channel, store, store::mail_flags_key(account.id)));
    auto sweeping = start_activity(kFlagsLabel, account);
    auto sweep = co_await source.sweep_flags(mail.cursor_json, std::move(state));
    sweeping.end();
    if (!sweep) {
      (void)ingest_trouble(channel, "flags", std::move(sweep).error());
    } else if (*sweep) {
      KELM_CO_TRY_VOID(apply_sweep(channel, store, account, **sweep, report));
    }
  }

  {
    KELM_CO_TRY(auto state, load_state(channel, store, store::mail_lists_key(account.id)));
    auto walking = start_activity(kListsLabel, account);
    auto walk = co_await source.walk_lists(mail.cursor_json, std::move(state));
    walking.end();
    if (!walk) {
      (void)ingest_trouble(channel, "lists", std::move(walk).error());
    } else if (*walk) {
      KELM_CO_TRY_VOID(apply_walk(channel, store, account, **walk));
    }
  }

  KELM_CO_TRY_VOID(assign(channel, store, report, summaries_invalidated));
  KELM_CO_TRY_VOID(save_cursor(channel, store, account, mail.cursor_json));

  emit_ingest_event(channel, progress::Done{report});
  co_return report;
}

}  // namespace kelm::ingest
