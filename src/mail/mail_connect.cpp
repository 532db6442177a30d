/*
 * Connects a mailbox over IMAP on request. The server argument arrives as raw JSON and is read
 * first, so a malformed one is refused before ingest::imap_connect starts; that call's account or
 * error is then the answer.
 */
#include "mail/commands.h"

#include <utility>

#include "core/json_reader.h"
#include "ingest/imap_connect.h"

namespace kelm::mail {

namespace {

constexpr std::string_view kCommand = "mail_connect_imap";

// Absent or null: the Gmail server.
Result<std::optional<ingest::ImapServerInput>> read_server(const nlohmann::json& server) {
  if (server.is_null()) return std::optional<ingest::ImapServerInput>{};
  auto input = read_json_argument<ingest::ImapServerInput>(server);
  // The refusal carries the command and argument names beside the reader's error, so the caller
  // can tell which input was wrong.
  if (!input) return fail(invalid_args(kCommand, "server", input.error()));
  return std::optional<ingest::ImapServerInput>(std::move(*input));
}

}  // namespace

boost::asio::awaitable<Result<index::MailAccount>> mail_connect_imap(
    runtime::Runtime& /*runtime*/, std::shared_ptr<store::Index> index, std::string address,
    std::string app_password, nlohmann::json server) {
  KELM_CO_TRY(auto input, read_server(server));
  // An empty input is passed on as it is.
  KELM_CO_TRY(auto account, co_await ingest::imap_connect(std::move(index), std::move(address),
                                                          std::move(app_password),
                                                          std::move(input)));
  co_return std::move(account);
}

}  // namespace kelm::mail
