// The rows of the mail folder's commands: the four mailbox commands written here, then the mail
// index's fourteen from index_commands.cpp.

#include "mail/commands.h"

#include "mail/index_commands.h"
#include "mail/index_sync.h"
#include "mail/mail_pass.h"
#include "runtime/runtime.h"

namespace kelm::mail {

namespace {

namespace asio = boost::asio;
using command::CommandContext;
using command::Reply;

// A connected mailbox gives the founder an account at once: its chief of staff is made before any
// of its mail is read, so that what the founder makes meanwhile is kept there.
Result<index::MailAccount> with_chief_of_staff(CommandContext& context, const CommandSteps& steps,
                                               Result<index::MailAccount> connected) {
  // A failed connection passes through untouched, and without an index there is nowhere to make
  // the agent. Whatever happens below, the caller gets the connection's own answer: a store that
  // cannot be opened does not turn a connected mailbox into a failure.
  if (!connected || !context.index) return connected;
  if (auto store = context.index->get()) {
    ensure_founder_chief_of_staff(store->get(), steps.agents.ensure_local_account);
  }
  return connected;
}

asio::awaitable<Reply<index::MailAccount>> mail_connect_imap_command(CommandContext& context,
                                                                     const CommandSteps& steps,
                                                                     MailConnectImapArgs args) {
  // The index pointer is copied into the call, since with_chief_of_staff still needs context.index
  // afterwards. The strings are moved because the arguments belong to this coroutine alone.
  auto connected =
      co_await mail_connect_imap(context.runtime, context.index, std::move(args.address),
                                 std::move(args.app_password), std::move(args.server));
  co_return with_chief_of_staff(context, steps, std::move(connected));
}

// The progress records go on the page's onEvent channel, when it sent one.
asio::awaitable<Reply<std::vector<ingest::IngestReport>>> mail_sync_local_command(
    CommandContext& context, const CommandSteps& steps, MailSyncArgs) {
  auto run = mail_sync_local(context.runtime, context.index, context.channel,
                             default_local_phase_hooks(steps.agents), context.clock);
  // Nothing of the sync runs until this point: an Asio awaitable starts when it is awaited, and it
  // can only be awaited as an rvalue, hence the move.
  co_return co_await std::move(run);
}

// The Microsoft mailbox: no arguments; the sign-in may take the founder up to five minutes.
asio::awaitable<Reply<index::MailAccount>> mail_connect_graph_command(CommandContext& context,
                                                                      const CommandSteps& steps,
                                                                      command::NoArgs) {
  // The overload without hooks is used here; the other one lets the browser and the deadline be
  // chosen.
  auto connected = co_await mail_connect_graph(context.runtime, context.index);
  co_return with_chief_of_staff(context, steps, std::move(connected));
}

asio::awaitable<Reply<ingest::IngestReport>> index_sync_command(CommandContext& context,
                                                                const CommandSteps& steps,
                                                                IndexSyncArgs args) {
  // The steps are const and belong to the command's row, so the functions are copied out of them
  // and remain there for the next call.
  CloudRunHooks hooks;
  hooks.pass.rehome_local_account = steps.agents.rehome_local_account;
  hooks.pass.seed_chief_of_staff = steps.agents.seed_chief_of_staff;
  hooks.export_traces = steps.export_traces;
  // An absent `full` means an incremental run. Progress goes through the context's channel;
  // args.on_event is not read here.
  auto report = co_await index_sync(context.index, context.auth, command::send_to(context.channel),
                                    args.full.value_or(false), std::move(hooks));
  if (!report) co_return command::refuse(std::move(report).error());
  co_return std::move(*report);
}

}  // namespace

// The pointer is never read; its type only selects the overload. The shape is built once, on the
// first call, and the returned reference stays valid for the rest of the program.
const JsonRecord<IndexSyncArgs>& json_shape(const IndexSyncArgs*) {
  static const auto shape = JsonRecord<IndexSyncArgs>("struct IndexSyncArgs")
                                .field("full", &IndexSyncArgs::full)
                                .field("onEvent", &IndexSyncArgs::on_event);
  return shape;
}

// `server` is marked as defaulted so that a call may leave it out; mail_connect_imap then reads
// the null as the Gmail server. The other two fields carry no such mark.
const JsonRecord<MailConnectImapArgs>& json_shape(const MailConnectImapArgs*) {
  static const auto shape = JsonRecord<MailConnectImapArgs>("struct MailConnectImapArgs")
                                .field("address", &MailConnectImapArgs::address)
                                .field("appPassword", &MailConnectImapArgs::app_password)
                                .field("server", &MailConnectImapArgs::server, {.defaulted = true});
  return shape;
}

const JsonRecord<MailSyncArgs>& json_shape(const MailSyncArgs*) {
  static const auto shape = JsonRecord<MailSyncArgs>("struct MailSyncArgs").field("onEvent", &MailSyncArgs::on_event);
  return shape;
}

// Each row keeps its own copy of the steps. The last row may take them by move because a braced
// list is evaluated from left to right, so the copies above it are already made; a row added after
// it would receive emptied steps.
std::vector<command::Row> commands(CommandSteps steps) {
  using command::async_row;
  std::vector<command::Row> rows = {
      async_row<&mail_connect_imap_command>("mail_connect_imap", "index", steps),
      async_row<&mail_sync_local_command>("mail_sync_local", "index", steps),
      async_row<&mail_connect_graph_command>("mail_connect_graph", "index", steps),
      async_row<&index_sync_command>("index_sync", "auth index", std::move(steps)),
  };
  // The rows of the mail index follow the mailbox rows, moved out of the temporary list, which
  // lives until the loop ends.
  for (auto& row : index_command_rows()) rows.push_back(std::move(row));
  return rows;
}

std::vector<command::EventRow> events() { return {command::event_row<IndexSynced>(kIndexSyncedEvent)}; }

}  // namespace kelm::mail
