#include "ingest/imap_connect.h"

#include <functional>
#include <optional>
#include <utility>

#include "core/crypto.h"
#include "core/text.h"
#include "index/accounts.h"
#include "index/records.h"
#include "ingest/imap_session.h"
#include "ingest/imap_state.h"
#include "platform/keychain.h"
#include "runtime/runtime.h"
#include "store/store.h"

namespace kelm::ingest {

namespace asio = boost::asio;

const JsonRecord<ImapServerInput>& json_shape(const ImapServerInput*) {
  static const auto shape = JsonRecord<ImapServerInput>("struct ImapServerInput")
                                .field("host", &ImapServerInput::host)
                                .field("port", &ImapServerInput::port)
                                .field("username", &ImapServerInput::username);
  return shape;
}

index::MailAccountRow imap_account_row(std::string_view id, std::string_view address,
                                       const ImapServer& server) {
  index::MailAccountRow row =
      index::new_mail_account(id, "imap", address, "mail." + std::string(id));
  if (!index::is_gmail_host(server.host)) row.imap_server = to_json_text(server);
  return row;
}

asio::awaitable<Result<index::MailAccount>> imap_connect(
    std::shared_ptr<store::Index> index, std::string address, std::string app_password,
    std::optional<ImapServerInput> server_input) {
  // A closed store must stop the check before any server hears of it.
  KELM_CO_TRY(store::Store & store, index->get());
  const std::string trimmed = trim(address);

  ImapServer server = gmail_imap_server();
  if (server_input) {
    KELM_CO_TRY(server, parse_imap_server(server_input->host, server_input->port,
                                          server_input->username));
  }

  const std::string label = imap_server_label(server.host);
  const std::string sign_in_label = "sign in to " + label;
  const std::string login = server.username.value_or(trimmed);
  KELM_CO_TRY(ImapSessionPtr session,
              co_await imap_step(sign_in_label,
                                 imap_open_session(server, login, app_password, label)));

  // INBOX and LOGOUT get the sign-in's deadline too, so a server that stops answering after the
  // sign-in cannot hold the check forever. LOGOUT is sent whatever EXAMINE answered.
  auto inbox = co_await imap_step("open 'INBOX'", imap_examine(*session, "INBOX"));
  const std::string logout_label = "log out of " + label;
  auto logged_out = co_await imap_step(logout_label, imap_logout(*session));
  static_cast<void>(logged_out);  // a refused or failed logout does not change the answer
  session.reset();
  if (!inbox) co_return std::unexpected(std::move(inbox).error());

  // A mailbox is the login on its server: connected again (after a lost password, under another of
  // its addresses, or after it was removed with its mail kept) it keeps its account, its cursor,
  // its mail and the founder's decisions on its asks; only its password (and a changed login
  // name) is replaced. A second account would read the same mail again, and the first would fail
  // every pass without its password. The same login is looked for first, then the same address
  // with another login name (a corrected one), so that two mailboxes of one server never merge.
  auto on_server = [&server](const index::MailAccountRow& row) -> std::optional<ImapServer> {
    auto saved = imap_server_or_default(row.imap_server);
    if (!saved || ascii_lower(saved->host) != ascii_lower(server.host) ||
        saved->port != server.port)
      return std::nullopt;
    return std::move(*saved);
  };
  auto same_login = [&](const index::MailAccountRow& row) {
    auto saved = on_server(row);
    return saved && trim(saved->username.value_or(row.address)) == trim(login);
  };
  auto same_address = [&](const index::MailAccountRow& row) {
    return on_server(row) && index::same_mail_address(row.address, trimmed);
  };
  const std::function<bool(const index::MailAccountRow&)> tests[] = {same_login, same_address};
  // Looked for twice: before anything is written, and again as the new row goes in, in the same
  // transaction, since another program may have connected the same mailbox in between. That
  // program's account stands, the secret kept here for a row never written goes, and the mailbox
  // is taken up as a found one.
  std::optional<index::FoundMailbox> found;
  for (const auto& test : tests) {
    KELM_CO_TRY(found, runtime::run_blocking(
                           [&] { return index::find_mail_account(store, "imap", test); }));
    if (found) break;
  }
  if (!found) {
    // The entry first, then the row: a row never names a secret that was not kept.
    const index::MailAccountRow row = imap_account_row(new_uuid(), trimmed, server);
    auto save_secret = [&row, &app_password] {
      return platform::keychain_set(platform::keychain_mail_service(), row.auth_ref, app_password);
    };
    KELM_CO_TRY_VOID(runtime::run_blocking(save_secret));
    KELM_CO_TRY(found, runtime::run_blocking(
                           [&] { return index::insert_mail_account_unless_found(store, row, tests); }));
    if (!found) co_return index::mail_account_view(row);
    static_cast<void>(runtime::run_blocking([&] {
      return platform::keychain_delete(platform::keychain_mail_service(), row.auth_ref);
    }));
  }
  index::MailAccountRow row = std::move(found->row);
  KELM_CO_TRY_VOID(runtime::run_blocking([&] {
    return platform::keychain_set(platform::keychain_mail_service(), row.auth_ref, app_password);
  }));
  const std::optional<std::string> saved_server =
      imap_account_row(row.id, row.address, server).imap_server;
  if (found->removed) {
    row.imap_server = saved_server;
    KELM_CO_TRY_VOID(
        runtime::run_blocking([&] { return index::restore_mail_account(store, row); }));
  } else if (saved_server != row.imap_server) {
    KELM_CO_TRY_VOID(
        runtime::run_blocking([&] { return index::save_mail_server(store, row.id, saved_server); }));
    row.imap_server = saved_server;
  }
  co_return index::mail_account_view(row);
}

}  // namespace kelm::ingest
