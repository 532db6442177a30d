/*
 * Serves the commands that read the mail index, report its progress, and remove mail or mailboxes
 * from it. The json_shape overloads describe the arguments each command accepts and the json_out
 * overloads the replies, both tying JSON keys to struct members. A handler is a coroutine that
 * first obtains the store from context.index, then asks the index, store or ingest functions for
 * its answer, wrapping some of the longer work in run_blocking. The handlers have internal
 * linkage, so the rest of the program reaches them through the table that index_command_rows
 * returns. Two of them also work outside the store: removing a mailbox erases its keyring secret,
 * and task_origin may ask the account service first.
 */
#include "mail/index_commands.h"

#include <utility>

#include "cloud/commands.h"
#include "cloud/endpoints.h"
#include "core/text.h"
#include "core/time.h"
#include "index/accounts.h"
#include "index/chains.h"
#include "index/forget.h"
#include "index/messages.h"
#include "index/owner_set.h"
#include "index/progress.h"
#include "index/search.h"
#include "ingest/origin.h"
#include "platform/keychain.h"
#include "runtime/activities.h"
#include "runtime/runtime.h"
#include "store/debug_log.h"
#include "store/passes.h"
#include "store/settings.h"
#include "store/store.h"

namespace kelm::index {

// Every field defaulted, so that an array may leave out any of its trailing values.
const JsonRecord<MailboxFilter>& json_shape(const MailboxFilter*) {
  // Built on the first call and kept until the program ends, so the returned reference stays
  // valid; the language initialises a local static once even when several threads arrive together.
  // The unnamed pointer parameter carries no data and only selects the overload for its type. The
  // other shapes below work the same way.
  static const auto shape =
      JsonRecord<MailboxFilter>("struct MailboxFilter")
          .field("unread", &MailboxFilter::unread, {.defaulted = true})
          .field("starred", &MailboxFilter::starred, {.defaulted = true})
          .field("attachments", &MailboxFilter::attachments, {.defaulted = true})
          .field("noiseClass", &MailboxFilter::noise_class, {.defaulted = true})
          .field("query", &MailboxFilter::query, {.defaulted = true})
          .field("mailbox", &MailboxFilter::mailbox, {.defaulted = true})
          .field("account", &MailboxFilter::account, {.defaulted = true});
  return shape;
}

}  // namespace kelm::index

namespace kelm::mail {

// Both values may be missing: index_chains then takes kDefaultChains for the limit and false for
// fromPeople.
const JsonRecord<ChainsArgs>& json_shape(const ChainsArgs*) {
  static const auto shape =
      JsonRecord<ChainsArgs>("struct ChainsArgs")
          .field("limit", &ChainsArgs::limit)
          .field("fromPeople", &ChainsArgs::from_people);
  return shape;
}

const JsonRecord<ChainArgs>& json_shape(const ChainArgs*) {
  static const auto shape = JsonRecord<ChainArgs>("struct ChainArgs")
                                .field("id", &ChainArgs::id)
                                .field("limit", &ChainArgs::limit);
  return shape;
}

const JsonRecord<ChainOfArgs>& json_shape(const ChainOfArgs*) {
  static const auto shape = JsonRecord<ChainOfArgs>("struct ChainOfArgs")
                                .field("messageId", &ChainOfArgs::message_id);
  return shape;
}

// beforeAt and beforeId form one cursor and count only when both are sent; index_mailbox ignores
// either one alone.
const JsonRecord<MailboxArgs>& json_shape(const MailboxArgs*) {
  static const auto shape = JsonRecord<MailboxArgs>("struct MailboxArgs")
                                .field("limit", &MailboxArgs::limit)
                                .field("beforeAt", &MailboxArgs::before_at)
                                .field("beforeId", &MailboxArgs::before_id)
                                .field("filter", &MailboxArgs::filter);
  return shape;
}

const JsonRecord<AccountArgs>& json_shape(const AccountArgs*) {
  static const auto shape =
      JsonRecord<AccountArgs>("struct AccountArgs").field("account", &AccountArgs::account);
  return shape;
}

const JsonRecord<ForgetArgs>& json_shape(const ForgetArgs*) {
  static const auto shape = JsonRecord<ForgetArgs>("struct ForgetArgs")
                                .field("scope", &ForgetArgs::scope)
                                .field("id", &ForgetArgs::id);
  return shape;
}

// The handler compares id with the connected mailboxes before anything is deleted, while
// deleteMessages goes unchanged to delete_mail_account.
const JsonRecord<RemoveMailboxArgs>& json_shape(const RemoveMailboxArgs*) {
  static const auto shape = JsonRecord<RemoveMailboxArgs>("struct RemoveMailboxArgs")
                                .field("id", &RemoveMailboxArgs::id)
                                .field("deleteMessages", &RemoveMailboxArgs::delete_messages);
  return shape;
}

const JsonRecord<TaskOriginArgs>& json_shape(const TaskOriginArgs*) {
  static const auto shape = JsonRecord<TaskOriginArgs>("struct TaskOriginArgs")
                                .field("id", &TaskOriginArgs::id)
                                .field("title", &TaskOriginArgs::title)
                                .field("createdAt", &TaskOriginArgs::created_at)
                                .field("source", &TaskOriginArgs::source);
  return shape;
}

const JsonOut<MessageRef>& json_out(const MessageRef*) {
  static const auto shape = JsonOut<MessageRef>("MessageRef")
                                .field("id", &MessageRef::id)
                                .field("chainId", &MessageRef::chain_id)
                                .field("subject", &MessageRef::subject)
                                .field("fromEmail", &MessageRef::from_email)
                                .field("fromName", &MessageRef::from_name)
                                .field("receivedAt", &MessageRef::received_at);
  return shape;
}

// Basis is written for every origin; the other keys appear only when origin_reply filled them, so
// a reader must treat a missing key as "does not apply". The key obligation_id is spelled with an
// underscore, unlike chainId or receivedAt, and clients see it exactly so.
const JsonOut<TaskOriginReply>& json_out(const TaskOriginReply*) {
  static const auto shape =
      JsonOut<TaskOriginReply>("TaskOrigin")
          .field("basis", &TaskOriginReply::basis)
          .field("obligation_id", &TaskOriginReply::obligation_id, {.omit_absent = true})
          .field("by", &TaskOriginReply::by, {.omit_absent = true})
          .field("message", &TaskOriginReply::message, {.omit_absent = true})
          .field("candidates", &TaskOriginReply::candidates, {.omit_absent = true});
  return shape;
}

const JsonOut<NamedAddress>& json_out(const NamedAddress*) {
  static const auto shape = JsonOut<NamedAddress>("NamedAddress")
                                .field("address", &NamedAddress::address)
                                .field("name", &NamedAddress::name);
  return shape;
}

const JsonOut<IndexIdentity>& json_out(const IndexIdentity*) {
  static const auto shape = JsonOut<IndexIdentity>("IndexIdentity")
                                .field("account", &IndexIdentity::account)
                                .field("mailAccount", &IndexIdentity::mail_account)
                                .field("ownerEmails", &IndexIdentity::owner_emails)
                                .field("mailbox", &IndexIdentity::mailbox);
  return shape;
}

const JsonOut<ChainWithMessages>& json_out(const ChainWithMessages*) {
  static const auto shape = JsonOut<ChainWithMessages>("ChainWithMessages")
                                .field("chain", &ChainWithMessages::chain)
                                .field("messages", &ChainWithMessages::messages);
  return shape;
}

const JsonOut<DoingLine>& json_out(const DoingLine*) {
  static const auto shape = JsonOut<DoingLine>("DoingLine")
                                .field("key", &DoingLine::key)
                                .field("says", &DoingLine::says)
                                .field("since", &DoingLine::since);
  return shape;
}

// lastModel is a pair of the model and the time it was recorded, and stays empty when kelm_doing
// finds no such record.
const JsonOut<DoingReport>& json_out(const DoingReport*) {
  static const auto shape = JsonOut<DoingReport>("DoingReport")
                                .field("doing", &DoingReport::doing)
                                .field("running", &DoingReport::running)
                                .field("lastModel", &DoingReport::last_model);
  return shape;
}

namespace {

namespace asio = boost::asio;
using command::CommandContext;
using command::NoArgs;
using command::Reply;

// These defaults apply when the caller sends no limit; limit_or returns them as they are, without
// its cap, so a new value should itself stay within 10,000.
constexpr std::int64_t kDefaultChains = 100;
constexpr std::int64_t kDefaultChainMessages = 500;
constexpr std::int64_t kDefaultMailboxRows = 200;

// A page's count as the store takes it; the store keeps every limit at 10,000 or below.
std::int64_t limit_or(const std::optional<std::uint64_t>& limit, std::int64_t fallback) {
  if (!limit) return fallback;
  // The cap is applied while the number is still unsigned. A request for 18446744073709551615
  // becomes 10,000, whereas casting it first would give -1. A limit of 0 passes through as 0 and
  // does not select the fallback.
  return static_cast<std::int64_t>(std::min<std::uint64_t>(*limit, 10'000));
}

asio::awaitable<Reply<index::IndexStats>> index_stats(CommandContext& context, NoArgs) {
  KELM_CO_TRY(store::Store & store, context.index->get());
  co_return index::index_statistics(store);
}

// Gathers the identity from four separate lookups. A failure in one of them fails the whole
// command, so the caller does not receive a half-filled identity.
asio::awaitable<Reply<IndexIdentity>> index_identity(CommandContext& context, NoArgs) {
  KELM_CO_TRY(store::Store & store, context.index->get());
  IndexIdentity identity;
  KELM_CO_TRY(auto mailboxes, index::list_mail_accounts(store));
  if (!mailboxes.empty()) {
    // The first row is taken as the oldest mailbox, so this depends on the order in which
    // list_mail_accounts returns its rows. With no mailbox connected, identity.mailbox keeps its
    // default and the lookups below still run.
    const auto& oldest = mailboxes.front();
    std::optional<std::string> name;
    // Trimming serves only the test for a blank name: a display name of spaces is dropped, while "
    // Ann " is passed on with its spaces.
    if (oldest.display_name && !trim(*oldest.display_name).empty()) name = oldest.display_name;
    identity.mailbox = NamedAddress{oldest.address, std::move(name)};
  }
  KELM_CO_TRY(identity.account, index::founder_account(store));
  KELM_CO_TRY(identity.mail_account, index::mail_account(store));
  KELM_CO_TRY(identity.owner_emails, index::owner_address_set(store));
  co_return identity;
}

// One limit serves both listings; fromPeople chooses between recent conversations and all recent
// chains, and leaving it out means the latter.
asio::awaitable<Reply<std::vector<index::Chain>>> index_chains(CommandContext& context,
                                                              ChainsArgs args) {
  KELM_CO_TRY(store::Store & store, context.index->get());
  const std::int64_t limit = limit_or(args.limit, kDefaultChains);
  if (args.from_people.value_or(false)) co_return index::recent_conversations(store, limit);
  co_return index::recent_chains(store, limit);
}

asio::awaitable<Reply<std::optional<ChainWithMessages>>> index_chain(CommandContext& context,
                                                                     ChainArgs args) {
  KELM_CO_TRY(store::Store & store, context.index->get());
  KELM_CO_TRY(auto chain, index::chain_by_id(store, args.id));
  // An unknown id is an ordinary answer, an empty optional, and not an error.
  if (!chain) co_return std::optional<ChainWithMessages>();
  // The messages are fetched before the chain is moved into the reply below, because this call
  // still reads chain->id.
  KELM_CO_TRY(auto messages, index::chain_messages(store, chain->id, std::nullopt,
                                                   limit_or(args.limit, kDefaultChainMessages)));
  co_return std::optional(ChainWithMessages{std::move(*chain), std::move(messages)});
}

asio::awaitable<Reply<std::optional<index::Chain>>> index_chain_of(CommandContext& context,
                                                                   ChainOfArgs args) {
  KELM_CO_TRY(store::Store & store, context.index->get());
  // The lambda may capture the store and the arguments by reference because run_blocking hands
  // back its result directly, while this coroutine's frame is still alive.
  co_return runtime::run_blocking([&] { return index::chain_of_message(store, args.message_id); });
}

asio::awaitable<Reply<std::vector<index::MailboxRow>>> index_mailbox(CommandContext& context,
                                                                     MailboxArgs args) {
  KELM_CO_TRY(store::Store & store, context.index->get());
  std::optional<index::Cursor> before;
  // A cursor needs both the time and the id. If only one is sent, before stays empty and the
  // caller gets the first page instead of an error.
  if (args.before_at && args.before_id) {
    before = index::Cursor{std::move(*args.before_at), std::move(*args.before_id)};
  }
  const index::MailboxFilter filter = args.filter.value_or(index::MailboxFilter{});
  const std::int64_t limit = limit_or(args.limit, kDefaultMailboxRows);
  // A search may run for seconds: in a blocking section, so that the worker's other tasks go on.
  if (filter.query) {
    co_return runtime::run_blocking(
        [&] { return index::mailbox_page(store, limit, before, filter); });
  }
  // Without a search text the page is read directly on the worker, with no blocking section around
  // it.
  co_return index::mailbox_page(store, limit, before, filter);
}

asio::awaitable<Reply<index::MailboxSize>> index_mailbox_size(CommandContext& context,
                                                              AccountArgs args) {
  KELM_CO_TRY(store::Store & store, context.index->get());
  // The reply is the result of analysis_backlog for the given account, so changes to what this
  // command counts belong there.
  co_return index::analysis_backlog(store, args.account);
}

asio::awaitable<Reply<index::MailboxFacets>> index_mailbox_facets(CommandContext& context,
                                                                  AccountArgs args) {
  KELM_CO_TRY(store::Store & store, context.index->get());
  co_return index::mailbox_facets(store, args.account);
}

asio::awaitable<Reply<std::int64_t>> index_forget(CommandContext& context, ForgetArgs args) {
  KELM_CO_TRY(store::Store & store, context.index->get());
  co_return runtime::run_blocking([&] { return index::forget_index(store, args.scope, args.id); });
}

asio::awaitable<Reply<index::AccountProgress>> mail_progress(CommandContext& context,
                                                             AccountArgs args) {
  KELM_CO_TRY(store::Store & store, context.index->get());
  // The time is taken before the blocking section starts, so the report is stamped with the start
  // of the measurement, not its end.
  const std::string measured_at = context.clock.now_rfc3339();
  co_return runtime::run_blocking(
      [&] { return index::account_progress(store, measured_at, args.account); });
}

asio::awaitable<Reply<std::vector<index::MailAccount>>> mail_accounts(CommandContext& context,
                                                                      NoArgs) {
  KELM_CO_TRY(store::Store & store, context.index->get());
  KELM_CO_TRY(auto rows, index::list_mail_accounts(store));
  std::vector<index::MailAccount> views;
  views.reserve(rows.size());
  for (const auto& row : rows) views.push_back(index::mail_account_view(row));
  co_return views;
}

// The rows go first and the secret after them: a failed delete then leaves a mailbox that still
// has its password, never a listed mailbox that can no longer sign in.
asio::awaitable<Reply<void>> mail_account_remove(CommandContext& context, RemoveMailboxArgs args) {
  KELM_CO_TRY(store::Store & store, context.index->get());
  // The rows are read before the delete because auth_ref, which names the secret in the keyring,
  // can no longer be looked up once the row is gone.
  KELM_CO_TRY(auto rows, index::list_mail_accounts(store));
  std::optional<std::string> auth_ref;
  bool listed = false;
  for (const auto& row : rows) {
    if (row.id != args.id) continue;
    listed = true;
    auth_ref = row.auth_ref;
  }
  // An id that names no connected mailbox removes nothing: the mail filed under it, such as the
  // account service's mailbox, is not this command's to delete.
  if (!listed) co_return Reply<void>();
  // The result is kept instead of returning at once on failure, since the secret may still have to
  // be erased. Removing the same mailbox a second time does not get this far: its id is no longer
  // listed and the command has already answered with success.
  auto removed = index::delete_mail_account(store, args.id, args.delete_messages);
  // The removal commits before the file is compacted: a failure after it still leaves the row
  // gone, and then the secret must not outlive it.
  bool row_gone = removed.has_value();
  if (!removed) {
    // After a failed delete the store is asked whether the row is still there. If that question
    // fails too, row_gone stays false and the secret is kept, since a mailbox that may still be
    // listed needs its password.
    auto exists = index::mail_account_exists(store, args.id);
    row_gone = exists && !*exists;
  }
  // A mailbox without auth_ref has no secret to erase, and a context without keychain_delete has
  // no means to do it; both skip this step without an error.
  if (row_gone && auth_ref && context.keychain_delete) {
    // The task owns copies of the function and the account name, so it does not lean on this
    // frame's variables while it runs on another thread.
    auto remove = [erase = context.keychain_delete, account = *auth_ref] {
      // Nothing waits on the outcome: the mailbox is gone whatever the keyring says.
      (void)erase(platform::keychain_mail_service(), account);
    };
    // The coroutine resumes here only after the erase has finished, so the reply follows the
    // attempt even though its result is dropped.
    co_await context.runtime.on_blocking_pool(std::move(remove));
  }
  // The delete's own error is reported last, after the secret has been dealt with, so the caller
  // may see a failure although the mailbox is already gone.
  if (!removed) co_return command::refuse(std::move(removed).error());
  co_return Reply<void>();
}

asio::awaitable<Reply<DoingReport>> kelm_doing(CommandContext& context, NoArgs) {
  KELM_CO_TRY(store::Store & store, context.index->get());
  DoingReport report;
  // Running passes are listed in kWalkingOrder, not by start time; a pass for which pass_began_at
  // gives nothing is left out.
  for (store::Pass pass : store::kWalkingOrder) {
    if (auto began = store::pass_began_at(store, pass)) {
      report.running.push_back(DoingLine{std::move(began->key), std::move(began->says),
                                         std::move(began->since)});
    }
  }
  report.doing = runtime::activity_snapshot();
  auto last = store::last_ai_model(store);
  // The first test covers a failed lookup and the second a lookup that found no model. Either
  // leaves last_model empty and the rest of the report is still sent.
  if (last && *last) report.last_model = std::pair((*last)->model, (*last)->at);
  co_return report;
}

// Takes the origin by value so that its strings can be moved into the reply instead of copied.
TaskOriginReply origin_reply(ingest::origin::TaskOrigin origin) {
  namespace origin_of = ingest::origin;
  // The basis is read before the branches below move parts out of origin. An origin that matches
  // none of them is answered with the basis alone.
  TaskOriginReply reply{std::string(origin_of::basis(origin)), {}, {}, {}, {}};
  if (auto* promoted = std::get_if<origin_of::Promoted>(&origin)) {
    reply.obligation_id = std::move(promoted->obligation_id);
    reply.by = promoted->by;
  } else if (auto* recorded = std::get_if<origin_of::Recorded>(&origin)) {
    auto& m = recorded->message;
    reply.message = MessageRef{std::move(m.id),         std::move(m.chain_id),
                               std::move(m.subject),    std::move(m.from_email),
                               std::move(m.from_name),  std::move(m.received_at)};
  } else if (auto* possible = std::get_if<origin_of::Possible>(&origin)) {
    std::vector<MessageRef> candidates;
    for (auto& c : possible->candidates) {
      candidates.push_back(MessageRef{std::move(c.id), std::move(c.chain_id), std::move(c.subject),
                                      std::move(c.from_email), std::move(c.from_name),
                                      std::move(c.received_at)});
    }
    // The list is set even when it is empty, so a Possible origin without candidates sends an
    // empty array, while other origins leave the key out.
    reply.candidates = std::move(candidates);
  }
  return reply;
}

// The account service's history of the task may name its source message; any failure to read
// it (signed out, refused, unreachable, local-only) leaves the index to decide alone.
asio::awaitable<Reply<TaskOriginReply>> task_origin(CommandContext& context, TaskOriginArgs args) {
  KELM_CO_TRY(store::Store & store, context.index->get());
  std::optional<std::string> hint;
  // In local-only mode the account service is not called, and the hint stays empty.
  if (!cloud::local_only()) {
    auto task = co_await cloud::tasks_get(context.auth, args.id);
    if (task) {
      for (const auto& event : task->events) {
        if (!event.metadata) continue;
        // The first event that yields a message id wins, in the order the service returned them.
        // With three events, the first without metadata and the second naming a message, the third
        // is not examined.
        hint = ingest::origin::source_message_id(*event.metadata);
        if (hint) break;
      }
    }
  }
  // The hint is passed on even when empty. Unlike a failed call to the service, a failure here
  // does end the command with an error.
  KELM_CO_TRY(auto origin, runtime::run_blocking([&] {
                return ingest::origin::of(store, args.id, args.title, args.created_at, args.source,
                                          hint);
              }));
  co_return origin_reply(std::move(origin));
}

}  // namespace

// Callers use the quoted names, so renaming a handler must leave its string alone, and a new
// handler cannot be called until it has a row here. Only task_origin lists "auth" beside "index",
// matching its use of context.auth, which no other handler here reads.
std::vector<command::Row> index_command_rows() {
  using command::async_row;
  return {
      async_row<&index_stats>("index_stats", "index"),
      async_row<&index_identity>("index_identity", "index"),
      async_row<&index_chains>("index_chains", "index"),
      async_row<&index_chain>("index_chain", "index"),
      async_row<&index_chain_of>("index_chain_of", "index"),
      async_row<&index_mailbox>("index_mailbox", "index"),
      async_row<&index_mailbox_size>("index_mailbox_size", "index"),
      async_row<&index_mailbox_facets>("index_mailbox_facets", "index"),
      async_row<&index_forget>("index_forget", "index"),
      async_row<&mail_progress>("mail_progress", "index"),
      async_row<&mail_accounts>("mail_accounts", "index"),
      async_row<&mail_account_remove>("mail_account_remove", "index"),
      async_row<&kelm_doing>("kelm_doing", "index"),
      async_row<&task_origin>("task_origin", "auth index"),
  };
}

}  // namespace kelm::mail
