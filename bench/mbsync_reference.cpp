/*
 * Writes the mbsync configuration for a benchmark run and counts the messages in the resulting
 * Maildir tree.
 */
#include "mbsync_reference.h"

#include <fmt/format.h>

#include <system_error>

namespace kelm::bench {

namespace fs = std::filesystem;

// Placeholders fill by position, with `maildir` given twice; the blank lines end each section for
// mbsync.
std::string mbsync_config(const support::Dovecot& server, std::string_view user,
                          std::string_view password, const fs::path& maildir) {
  // The host is the certificate's name: mbsync does not match an address against its IP entries.
  return fmt::format(R"(IMAPAccount bench
Host localhost
Port {}
User {}
Pass {}
SSLType IMAPS
CertificateFile {}

IMAPStore bench-far
Account bench

MaildirStore bench-near
Path {}/
Inbox {}/INBOX

Channel bench
Far :bench-far:
Near :bench-near:
Patterns *
Create Near
)",
                     server.imaps_port(), user, password, server.certificate().string(),
                     maildir.string(), maildir.string());
}

std::size_t maildir_messages(const fs::path& root) {
  std::size_t count = 0;
  std::error_code error;
  // A missing root or a failed step ends the walk without throwing, leaving the count so far.
  for (auto it = fs::recursive_directory_iterator(root, error);
       !error && it != fs::recursive_directory_iterator(); it.increment(error)) {
    // Only the immediate parent's name decides: INBOX/cur/x counts, INBOX/tmp/x does not.
    if (it->is_regular_file()) {
      const auto parent = it->path().parent_path().filename();
      if (parent == "cur" || parent == "new") ++count;
    }
  }
  return count;
}

}  // namespace kelm::bench
