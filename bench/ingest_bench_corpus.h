#pragma once
// The ingest benchmark's mailbox: the index benchmarks' synthetic mail written out as the RFC 5322
// files a mail server would hold (threaded with Message-ID, In-Reply-To and References, list and
// newsletter headers, encoded non-ASCII names and subjects, quoted-printable text, HTML
// alternatives, base64 attachments), beside the rows a bare insert of the same mail writes.
// Deterministic for a given count and seed.

#include <cstdint>
#include <string>
#include <vector>

#include "index/messages.h"

namespace kelm::bench {

struct BenchMail {
  std::string folder;       // "INBOX", or "Sent" for the founder's own mail
  std::string text;         // the whole message, LF line ends as Maildir files have them
  std::int64_t received{};  // INTERNALDATE, Unix seconds
  bool seen = false;
  bool flagged = false;
  index::NewMessage record;     // the listing a bare insert stores
  index::FetchedDetail detail;  // the body a bare insert stores with it
};

// `count` messages, oldest first.
std::vector<BenchMail> bench_mailbox(std::size_t count, std::uint32_t seed = 7);

}  // namespace kelm::bench
