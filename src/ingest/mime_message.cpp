#include "ingest/mime_message.h"

#include <mutex>

namespace kelm::ingest {

void ensure_mime_ready() {
  // g_mime_init itself is not safe to race; everything after it works on separate objects.
  static std::once_flag once;
  std::call_once(once, [] { g_mime_init(); });
}

GObjectPtr<GMimeMessage> parse_mime_message(std::string_view raw) {
  ensure_mime_ready();
  GObjectPtr<GMimeStream> stream(g_mime_stream_mem_new_with_buffer(raw.data(), raw.size()));
  GObjectPtr<GMimeParser> parser(g_mime_parser_new_with_stream(stream.get()));
  return GObjectPtr<GMimeMessage>(g_mime_parser_construct_message(parser.get(), nullptr));
}

}  // namespace kelm::ingest
