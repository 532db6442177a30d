#pragma once
// The mail folder's page commands. Declared here: the mailbox commands of the page's mail sheet
// (synchronise the connected mailboxes on request, connect an IMAP or a Microsoft mailbox). The
// mail index's fourteen commands are declared in index_commands.h; commands() gathers both.

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "command/call.h"
#include "command/row.h"
#include "core/result.h"
#include "core/time.h"
#include "index/records.h"
#include "mail/cloud_pass.h"
#include "mail/mail_pass.h"

namespace kelm::runtime {
class Runtime;
}
namespace kelm::store {
class Index;
}

namespace kelm::mail {

// mail_sync_local: the local mailbox phase with the page's progress channel; answers the
// mailboxes' reports, or a sentence:
// the store's, or the troubles of the mailboxes that failed joined with " · " (the text
// mailboxes.last_trouble then holds).
// Refused with "a sync is already running" while another synchronisation holds the index's
// sync_running flag; the flag is cleared on every way out of a run that took it. `hooks` opens
// the mailboxes and seeds the chief of staff (default_local_phase_hooks, or a test's own). The
// attempt is dated by the clock.
boost::asio::awaitable<Result<std::vector<ingest::IngestReport>>> mail_sync_local(
    runtime::Runtime& runtime, std::shared_ptr<store::Index> index,
    std::optional<command::Channel> on_event, LocalPhaseHooks hooks,
    const Clock& clock = process_clock());

// mail_connect_imap: checks the mailbox against its server, then saves its password and row;
// answers the new MailAccount record, or a sentence. `server` is the raw argument (absent/null: the
// Gmail server).
boost::asio::awaitable<Result<index::MailAccount>> mail_connect_imap(
    runtime::Runtime& runtime, std::shared_ptr<store::Index> index, std::string address,
    std::string app_password, nlohmann::json server);

// mail_connect_graph: the Microsoft sign-in in the founder's browser with a loopback redirect,
// then the mailbox's address from Graph, its token set in the keyring and its row; answers the new
// MailAccount record, or the sentence of the step that failed. The browser and the wait for the
// redirect (300 seconds by default) can be chosen by tests.
struct GraphConnectHooks {
  std::function<Result<void>(const std::string& url)> open_browser;
  std::chrono::milliseconds deadline = std::chrono::seconds(300);
};
GraphConnectHooks default_graph_connect_hooks();  // the desktop's default handler for links
boost::asio::awaitable<Result<index::MailAccount>> mail_connect_graph(
    runtime::Runtime& runtime, std::shared_ptr<store::Index> index);
boost::asio::awaitable<Result<index::MailAccount>> mail_connect_graph(
    runtime::Runtime& runtime, std::shared_ptr<store::Index> index, GraphConnectHooks hooks);

// The page's arguments and the command rows of the mail sheet.
struct MailConnectImapArgs {
  std::string address;
  std::string app_password;
  nlohmann::json server;  // read by mail_connect_imap: absent or null is the Gmail server
};
const JsonRecord<MailConnectImapArgs>& json_shape(const MailConnectImapArgs*);
struct MailSyncArgs {
  std::optional<command::Stream<nlohmann::ordered_json>> on_event;
};
const JsonRecord<MailSyncArgs>& json_shape(const MailSyncArgs*);
struct IndexSyncArgs {
  std::optional<bool> full;  // none: incremental
  std::optional<command::Stream<nlohmann::ordered_json>> on_event;
};
const JsonRecord<IndexSyncArgs>& json_shape(const IndexSyncArgs*);

// What the mail commands reach above this library, given where the command table is built: this
// computer's agents, and the trace export a cloud pass runs after its own work (empty: none).
struct CommandSteps {
  AgentSteps agents;
  ExportTraces export_traces;
};
// The mailbox commands and the mail index's commands, one row each.
std::vector<command::Row> commands(CommandSteps steps);
// The events the mail library sends the page.
std::vector<command::EventRow> events();

}  // namespace kelm::mail
