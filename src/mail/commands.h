#pragma once
// The mailbox commands of the page's mail sheet: synchronise the connected mailboxes on request
// and connect an IMAP mailbox.

#include <memory>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "core/result.h"
#include "shell/call.h"

namespace kelm::runtime {
class Runtime;
}
namespace kelm::store {
class Index;
}

namespace kelm::mail {

// mail_sync_local: the local mailbox phase with the page's progress channel; answers the JSON
// array of the mailboxes' reports, or a sentence.
boost::asio::awaitable<Result<nlohmann::json>> mail_sync_local(
    runtime::Runtime& runtime, std::shared_ptr<store::Index> index,
    std::optional<shell::Channel> on_event);

// mail_connect_imap: checks the mailbox against its server, then saves its password and row;
// answers the new MailAccount record, or a sentence. `server` is the raw argument (absent/null: the
// Gmail server).
boost::asio::awaitable<Result<nlohmann::json>> mail_connect_imap(
    runtime::Runtime& runtime, std::shared_ptr<store::Index> index, std::string address,
    std::string app_password, nlohmann::json server);

}  // namespace kelm::mail
