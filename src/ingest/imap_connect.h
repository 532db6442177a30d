#pragma once
// Connecting an IMAP mailbox: the address, app password and server are proved against the real
// server (sign in, open INBOX read-only, log out) before anything is kept; only then is the app
// password put in the system keyring and the mailbox row written. A failed check leaves nothing.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "core/json_reader.h"
#include "core/result.h"
#include "index/records.h"
#include "ingest/imap_state.h"

namespace kelm::store {
class Index;
}

namespace kelm::ingest {

// The server the founder typed in; read from an object or from an array [host, port, username].
struct ImapServerInput {
  std::string host;
  std::optional<std::uint16_t> port;
  std::optional<std::string> username;
};
const JsonRecord<ImapServerInput>& json_shape(const ImapServerInput*);

// The row of a newly checked mailbox: provider "imap", auth_ref "mail." + id, and the server
// record unless the host is Gmail's (whose default the mail pass supplies again).
index::MailAccountRow imap_account_row(std::string_view id, std::string_view address,
                                       const ImapServer& server);

// Answers the new mailbox as the page's MailAccount record, or the sentence of the step that
// failed: the store's open error, the server check, the sign-in (under its 60-second deadline),
// "could not open 'INBOX': …", the keyring's or the row insert's. No server means Gmail's.
boost::asio::awaitable<Result<index::MailAccount>> imap_connect(
    std::shared_ptr<store::Index> index, std::string address, std::string app_password,
    std::optional<ImapServerInput> server);

}  // namespace kelm::ingest
