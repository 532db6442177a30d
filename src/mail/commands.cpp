#include "mail/commands.h"

#include "mail/index_commands.h"
#include "runtime/runtime.h"

namespace kelm::mail {

namespace {

namespace asio = boost::asio;
using command::CommandContext;
using command::Reply;

asio::awaitable<Reply<nlohmann::ordered_json>> mail_connect_imap_command(CommandContext& context,
                                                                         MailConnectImapArgs args) {
  co_return co_await mail_connect_imap(context.runtime, context.index, std::move(args.address),
                                       std::move(args.app_password), std::move(args.server));
}

// The progress records go on the page's onEvent channel, when it sent one.
asio::awaitable<Reply<nlohmann::ordered_json>> mail_sync_local_command(CommandContext& context, MailSyncArgs) {
  co_return co_await mail_sync_local(context.runtime, context.index, context.channel);
}

}  // namespace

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

std::vector<command::Row> commands() {
  using command::async_row;
  std::vector<command::Row> rows = {
      async_row<&mail_connect_imap_command>("mail_connect_imap", "index"),
      async_row<&mail_sync_local_command>("mail_sync_local", "index"),
  };
  for (auto& row : index_command_rows()) rows.push_back(std::move(row));
  return rows;
}

}  // namespace kelm::mail
