// The IMAP response parser on any bytes from a server: framing, parsing, and a FETCH reply's
// envelope and header fields read as the mail pass reads them.

#include <cstdint>
#include <string_view>

#include "ingest/imap_client.h"
#include "ingest/imap_envelope.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view wire(reinterpret_cast<const char*>(data), size);
  // Every complete response in the bytes, as the client takes them off its buffer.
  while (!wire.empty()) {
    auto framed = kelm::ingest::frame_imap_response(wire);
    if (!framed || *framed == 0 || *framed > wire.size()) break;
    auto response = kelm::ingest::parse_imap_response(wire.substr(0, *framed));
    if (response && response->fetch) {
      if (auto envelope = kelm::ingest::parse_envelope(*response->fetch)) {
        (void)kelm::ingest::parse_header_fields(*envelope);
      }
    }
    wire.remove_prefix(*framed);
  }
  return 0;
}
