// Envelope and MIME reading on any message bytes: the header block as the envelope pass reads it
// (sender, dates, ids, list headers) and the whole message as a body fetch reads it (GMime).

#include <cstdint>
#include <string>
#include <string_view>

#include "ingest/imap_bodies.h"
#include "ingest/imap_envelope.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view raw(reinterpret_cast<const char*>(data), size);
  kelm::ingest::ImapEnvelope envelope;
  envelope.uid = 7;
  envelope.header_bytes = std::string(raw.substr(0, raw.find("\r\n\r\n")));
  envelope.received_at = "2024-03-01T09:30:00.000Z";
  (void)kelm::ingest::parse_header_fields(envelope);
  (void)kelm::ingest::bulk_level(envelope.header_bytes);
  (void)kelm::ingest::decode_header_text(envelope.header_bytes);
  (void)kelm::ingest::parse_message_body(raw, "imap:acct:INBOX:1:7");
  return 0;
}
