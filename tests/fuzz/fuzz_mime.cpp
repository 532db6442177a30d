// Envelope and MIME reading on any message bytes: the header block as the envelope pass reads it
// (sender, dates, ids, list headers) and the whole message as a body fetch reads it (GMime), and
// the text readers behind it on the same bytes: plain text rendered as HTML, whose every link must
// open exactly the address it shows, and the bytes read as a declared HTML part.

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "ingest/imap_bodies.h"
#include "ingest/imap_envelope.h"
#include "mailtext/mail_text.h"
#include "mailtext/text_html.h"

namespace {

[[noreturn]] void fault(std::string_view what, std::string_view html) {
  std::fprintf(stderr, "%.*s in: %.*s\n", static_cast<int>(what.size()), what.data(),
               static_cast<int>(html.size()), html.data());
  std::abort();
}

// Whether the text after a link goes on with the address: a letter, digit or any character of a
// path, query or host right after it means the link stopped inside what reads as its address.
bool continues_address(std::string_view after) {
  if (after.empty()) return false;
  const char c = after.front();
  const bool alnum = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
  return alnum || std::string_view("/@%=#+").find(c) != std::string_view::npos ||
         after.starts_with("&amp;");
}

// "www." in any case, as the renderer finds it ("Www.acme.example" at the start of a sentence).
bool starts_with_www(std::string_view shown) {
  if (shown.size() < 4 || shown[3] != '.') return false;
  for (std::size_t k = 0; k < 3; ++k) {
    if (shown[k] != 'w' && shown[k] != 'W') return false;
  }
  return true;
}

// Aborts, so that the driver keeps the input, when a link's address differs from its text by
// more than the scheme put before a "www." or a bare mail address, or when the link covers only a
// part of the address as the text goes on.
void check_links(std::string_view html) {
  constexpr std::string_view kOpen = "<a href=\"";
  std::size_t at = 0;
  while ((at = html.find(kOpen, at)) != std::string_view::npos) {
    const std::size_t href = at + kOpen.size();
    const std::size_t href_end = html.find("\">", href);
    const std::size_t text_end =
        href_end == std::string_view::npos ? href_end : html.find("</a>", href_end);
    if (text_end == std::string_view::npos) fault("an unclosed link", html);
    const std::string_view address = html.substr(href, href_end - href);
    const std::string_view shown = html.substr(href_end + 2, text_end - href_end - 2);
    const bool same = address == shown ||
                      (address.starts_with("http://") && address.substr(7) == shown &&
                       starts_with_www(shown)) ||
                      (address.starts_with("mailto:") && address.substr(7) == shown);
    if (!same) fault("a link opens another address than it shows", html);
    if (continues_address(html.substr(text_end + 4))) fault("a link ends inside its address", html);
    at = text_end;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view raw(reinterpret_cast<const char*>(data), size);
  kelm::ingest::ImapEnvelope envelope;
  envelope.uid = 7;
  envelope.header_bytes = std::string(raw.substr(0, raw.find("\r\n\r\n")));
  envelope.received_at = "2024-03-01T09:30:00.000Z";
  (void)kelm::ingest::parse_header_fields(envelope);
  (void)kelm::ingest::bulk_level(envelope.header_bytes);
  (void)kelm::ingest::decode_header_text(envelope.header_bytes);
  // The rendering a plain-text message gets (its HTML part, when it has one, is the sender's).
  if (auto body = kelm::ingest::parse_message_body(std::string(raw), "imap:acct:INBOX:1:7"); body && body->text)
    check_links(kelm::mailtext::plain_text_to_html(*body->text));
  check_links(kelm::mailtext::plain_text_to_html(raw));
  (void)kelm::mailtext::mail_html_to_text(raw, kelm::mailtext::BodyKind::kHtml);
  return 0;
}
