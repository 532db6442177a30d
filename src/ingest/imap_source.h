#pragma once
// The IMAP mailbox as a mail source: one value per mailbox pass, holding the mailbox's identity,
// its app password, its server and the one signed-in session its four operations share. Any
// operation that fails drops the session, so the next one signs in again. Dropping the source ends
// its pass: a session it still holds is kept for the mailbox's next pass while the running program
// keeps sessions (imap_kept.h), and closed otherwise.

#include <memory>
#include <string>

#include "ingest/imap_state.h"
#include "ingest/mail_source.h"

namespace kelm::ingest {

std::unique_ptr<MailSource> make_imap_source(std::string account, std::string address,
                                             std::string app_password, ImapServer server);

}  // namespace kelm::ingest
