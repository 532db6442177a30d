#pragma once
// The reference client of the mail benchmarks: mbsync (isync) with its default settings fetching
// a Dovecot user's whole mailbox over IMAPS into an empty Maildir.

#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>

#include "support/dovecot.h"

namespace kelm::bench {

// The mbsyncrc for the user's mailbox into `maildir`: only what the account needs; everything
// else (sync operations, TLS versions, state files in the home folder) stays at mbsync's defaults.
std::string mbsync_config(const support::Dovecot& server, std::string_view user,
                          std::string_view password, const std::filesystem::path& maildir);

// The messages a Maildir tree holds: the files in its cur and new folders.
std::size_t maildir_messages(const std::filesystem::path& root);

}  // namespace kelm::bench
