/*
 * Draws a list of synthetic messages and turns each, in list order, into a complete mail file plus
 * the rows that describe the same mail. The small helpers encode text, dates and names for the
 * headers and bodies; bench_mailbox joins their output into one header block and one body. Maps
 * keyed by thread and by folder carry state from one message to the next, so a reply can cite the
 * messages before it and UIDs count up. A message must therefore be finished before the next
 * begins, and the random draws must keep their order for a seed to reproduce the same mailbox.
 */
#include "ingest_bench_corpus.h"

#include <time.h>

#include <array>
#include <cstdio>
#include <map>
#include <optional>
#include <random>
#include <string_view>

#include "mail_corpus.h"

namespace kelm::bench {
namespace {

constexpr std::string_view kFounder = "founder@mycompany.com";
constexpr char kBase64[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Packs three bytes into 24 bits and reads them back as four 6-bit indexes. Missing bytes at the
// end count as zero and their characters become '=': the single byte "M" (0x4D) gives indexes 19
// and 16, hence "TQ==".
std::string base64(std::string_view bytes) {
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  for (std::size_t i = 0; i < bytes.size(); i += 3) {
    const std::uint32_t a = static_cast<unsigned char>(bytes[i]);
    const std::uint32_t b = i + 1 < bytes.size() ? static_cast<unsigned char>(bytes[i + 1]) : 0;
    const std::uint32_t c = i + 2 < bytes.size() ? static_cast<unsigned char>(bytes[i + 2]) : 0;
    const std::uint32_t n = a << 16 | b << 8 | c;
    out += kBase64[n >> 18 & 63];
    out += kBase64[n >> 12 & 63];
    out += i + 1 < bytes.size() ? kBase64[n >> 6 & 63] : '=';
    out += i + 2 < bytes.size() ? kBase64[n & 63] : '=';
  }
  return out;
}

// Base64 in lines of 76, as mailers send attachments.
std::string base64_lines(std::string_view bytes) {
  const std::string flat = base64(bytes);
  std::string out;
  // The last, shorter line gets its line end too, so a boundary can be appended directly after the
  // result.
  for (std::size_t i = 0; i < flat.size(); i += 76) out += flat.substr(i, 76) + "\n";
  return out;
}

bool is_ascii(std::string_view text) {
  for (const char c : text)
    if (static_cast<unsigned char>(c) >= 0x80) return false;
  return true;
}

// RFC 2047 encoded words of at most 45 bytes of UTF-8 each, never splitting a character, folded
// onto continuation lines.
std::string encoded_words(std::string_view text) {
  if (is_ascii(text)) return std::string(text);
  std::string out;
  std::size_t start = 0;
  while (start < text.size()) {
    // 45 bytes become 60 base64 characters, and with 12 of framing the word has 72, within the 75
    // that RFC 2047 allows. The loop below backs up while the next word would start on a
    // continuation byte: a three-byte character at offset 44 moves the end from 45 to 44. This
    // relies on valid UTF-8.
    std::size_t end = std::min(text.size(), start + 45);
    while (end < text.size() && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
    // Decoders drop the white space between two adjacent encoded words, so this fold adds no space
    // to the decoded text.
    if (!out.empty()) out += "\n ";
    out += "=?UTF-8?B?" + base64(text.substr(start, end - start)) + "?=";
    start = end;
  }
  return out;
}

// Quoted-printable with soft breaks before 76 columns; line ends stay hard breaks.
std::string quoted_printable(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  std::size_t column = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c == '\n') {
      out += '\n';
      column = 0;
      continue;
    }
    std::string piece;
    // A space before a line end may be stripped in transit, so it is written as =20.
    const bool trailing_space = c == ' ' && (i + 1 == text.size() || text[i + 1] == '\n');
    if (c >= 0x80 || c == '=' || trailing_space) {
      piece = {'=', kHex[c >> 4], kHex[c & 15]};
    } else {
      piece = std::string(1, static_cast<char>(c));
    }
    // The escape is measured as a whole, so =C3 is never cut in two. At column 73 a
    // three-character piece would reach 76, so the break comes first; 75 characters plus the '='
    // make the longest line.
    if (column + piece.size() > 75) {
      out += "=\n";
      column = 0;
    }
    out += piece;
    column += piece.size();
  }
  return out;
}

std::string rfc5322_date(std::int64_t utc, int offset_minutes) {
  // Shifting the time first lets gmtime_r produce the sender's wall clock without the host's time
  // zone. UTC second 0 at -300 minutes prints as Wed, 31 Dec 1969 19:00:00 -0500.
  const time_t local = static_cast<time_t>(utc + offset_minutes * 60);
  tm parts{};
  gmtime_r(&local, &parts);
  char text[64];
  std::strftime(text, sizeof text, "%a, %d %b %Y %H:%M:%S", &parts);
  // Division and remainder both keep a minus sign, so the digits come from the magnitude and the
  // sign is printed once.
  const int magnitude = offset_minutes < 0 ? -offset_minutes : offset_minutes;
  char zone[16];
  std::snprintf(zone, sizeof zone, " %c%02d%02d", offset_minutes < 0 ? '-' : '+', magnitude / 60,
                magnitude % 60);
  return std::string(text) + zone;
}

std::int64_t unix_seconds(const std::string& rfc3339) {
  tm parts{};
  // Whatever follows the seconds is ignored, so the time is read as UTC; timegm below likewise
  // keeps the host's zone out of it.
  std::sscanf(rfc3339.c_str(), "%d-%d-%dT%d:%d:%d", &parts.tm_year, &parts.tm_mon, &parts.tm_mday,
              &parts.tm_hour, &parts.tm_min, &parts.tm_sec);
  parts.tm_year -= 1900;
  parts.tm_mon -= 1;
  return static_cast<std::int64_t>(timegm(&parts));
}

std::string domain_of(std::string_view address) {
  const auto at = address.find('@');
  return std::string(at == std::string_view::npos ? address : address.substr(at + 1));
}

// The corpus spells a few local parts with accents; addresses of that form (RFC 6532) are rare in
// a founder's mailbox, so the files carry their plain spelling and keep the accents in names.
std::string plain_address(std::string address) {
  const std::string accented = "chloé";
  if (const auto at = address.find(accented); at != std::string::npos)
    address.replace(at, accented.size(), "chloe");
  return address;
}

// The sender's first name as its address spells it (accents kept), and a surname.
std::string display_name(std::string_view address, std::size_t sender) {
  static constexpr std::array<std::string_view, 10> kLast = {
      "Müller", "Dubois", "Smith", "Иванов", "田中", "García", "Nowak", "O'Brien", "Rossi", "Kim"};
  std::string first(address.substr(0, address.find_first_of("0123456789@")));
  if (!first.empty() && first[0] >= 'a' && first[0] <= 'z')
    first[0] = static_cast<char>(first[0] - 32);
  return first + " " + std::string(kLast[sender % kLast.size()]);
}

// The corpus spreads its messages over many more threads than a mailbox of this size has; folding
// them onto half as many gives about every second message a place in a reply chain.
std::string folded_thread(const std::string& thread, std::size_t count) {
  const auto digits = thread.find_first_of("0123456789");
  const std::size_t number = digits == std::string::npos ? 0 : std::stoul(thread.substr(digits));
  // With a count of 1000, thread number 1203 becomes thread-203. The lower bound of 1 avoids a
  // remainder by zero when count is 0 or 1.
  return "thread-" + std::to_string(number % std::max<std::size_t>(1, count / 2));
}

std::string quoted_name(const std::string& name) {
  // Non-ASCII names are handled first because an encoded word may not stand inside a quoted
  // string.
  if (!is_ascii(name)) return encoded_words(name);
  if (name.find_first_of("'\".,") == std::string::npos) return name;
  return "\"" + name + "\"";
}

}  // namespace

std::vector<BenchMail> bench_mailbox(std::size_t count, std::uint32_t seed) {
  MailCorpus corpus(seed);
  MailCorpus bodies(seed + 4);
  // This engine is separate from the two corpora, so a changed draw here leaves listings and
  // bodies alone but shifts the later draws from this engine.
  std::mt19937 random(seed + 9);
  // Returns 0 to n - 1; n must be at least 1, or the upper bound wraps around.
  const auto pick = [&](std::size_t n) {
    return std::uniform_int_distribution<std::size_t>(0, n - 1)(random);
  };
  const auto listings = corpus.messages(count);

  std::map<std::string, std::vector<std::string>> thread_ids;  // thread -> its Message-IDs
  std::map<std::string, std::optional<std::string>> thread_subjects;
  std::map<std::string, std::uint32_t> uids;  // folder -> last UID given
  std::vector<BenchMail> mail;
  mail.reserve(count);
  for (std::size_t i = 0; i < listings.size(); ++i) {
    const index::NewMessage& listed = listings[i];
    BenchMail m;
    const bool outbound = listed.direction.has_value();
    m.folder = outbound ? "Sent" : "INBOX";
    m.received = unix_seconds(listed.received_at);
    m.seen = outbound || listed.is_read;
    m.flagged = listed.is_starred;
    // The number depends on the address alone, so a sender keeps one surname and stays a
    // newsletter sender or not across the mailbox.
    const std::size_t sender = std::hash<std::string>{}(listed.from_email) % 3000;
    const std::string from = plain_address(listed.from_email);
    const std::string name =
        outbound ? std::string("Founder") : display_name(listed.from_email, sender);
    const std::string thread = folded_thread(listed.thread_id, count);
    m.detail = bodies.detail(listed);
    // Outbound mail needs at least one recipient in the drawn detail.
    const std::string to = outbound ? plain_address(m.detail.to.front()) : std::string(kFounder);
    const bool cc = pick(6) == 0;
    const std::string cc_address = "colleague" + std::to_string(pick(30)) + "@mycompany.com";

    const std::string message_id =
        "<" + std::to_string(i + 1) + "." + thread + "@" + domain_of(from) + ">";
    // Stays empty for a thread's first message until the push at the end of the loop body; the
    // tests in between rely on that. References into a std::map survive later insertions.
    auto& earlier = thread_ids[thread];
    // A reply keeps its thread's subject behind a reply prefix, as mail clients write it.
    auto& first_subject = thread_subjects[thread];
    if (earlier.empty()) first_subject = listed.subject;
    // Without a subject on the thread's first message, a reply keeps its own listed one. If that
    // is absent too, no Subject line is written.
    std::optional<std::string> subject_header = listed.subject;
    if (!earlier.empty() && first_subject)
      subject_header = (pick(4) == 0 ? "RE: " : "Re: ") + *first_subject;
    const std::string subject = subject_header.value_or("");
    // Searching the final subject, prefix included, makes replies in a list thread list mail as
    // well.
    const bool list_mail = subject.find("[team-list]") != std::string::npos ||
                           subject.find("[ops]") != std::string::npos;
    const bool newsletter = !outbound && !list_mail && sender % 11 == 0;
    static constexpr int kOffsets[] = {0, 0, 60, 120, -300, -480, 330, 540};

    std::string head;
    head += "Return-Path: <" + from + ">\n";
    head += "Received: from mx.example.net by mail.mycompany.com; " + rfc5322_date(m.received, 0) +
            "\n";
    head += "Message-ID: " + message_id + "\n";
    // Sent 3 to 92 seconds before it was received.
    head += "Date: " +
            rfc5322_date(m.received - 3 - static_cast<std::int64_t>(pick(90)), kOffsets[pick(8)]) +
            "\n";
    head += "From: " + quoted_name(name) + " <" + from + ">\n";
    head += "To: " + to + "\n";
    if (cc) head += "Cc: " + cc_address + "\n";
    if (subject_header) head += "Subject: " + encoded_words(subject) + "\n";
    if (!earlier.empty()) {
      head += "In-Reply-To: " + earlier.back() + "\n";
      std::string references;
      // Keeps the latest ten IDs: with 12 earlier messages it starts at index 2, and the thread's
      // first message is no longer cited.
      const std::size_t first = earlier.size() > 10 ? earlier.size() - 10 : 0;
      for (std::size_t k = first; k < earlier.size(); ++k)
        references += (references.empty() ? "" : "\n ") + earlier[k];
      head += "References: " + references + "\n";
    }
    if (list_mail) {
      const std::string list = subject.find("[ops]") != std::string::npos ? "ops" : "team-list";
      head += "List-Id: <" + list + ".lists.mycompany.com>\n";
      head += "Precedence: list\n";
    }
    if (newsletter) {
      head += "List-Unsubscribe: <https://" + domain_of(from) +
              "/unsubscribe?u=" + std::to_string(sender) + ">\n";
      head += "Precedence: bulk\n";
    }
    head += "MIME-Version: 1.0\n";

    // Newsletters come as HTML alone; others as plain text, some with an HTML alternative or an
    // attachment.
    const std::string text = *m.detail.body;
    if (newsletter) {
      // Stored in the detail as well, so the row and the file carry the same HTML.
      m.detail.body_html = "<html><body><table><tr><td><h1>" + subject + "</h1><p>" + text +
                           "</p><a href=\"https://" + domain_of(from) +
                           "/unsubscribe\">Unsubscribe</a></td></tr></table></body></html>";
    }
    // Starts with its own Content-Type, so it can either complete the header block or serve as the
    // first part of a multipart/mixed message.
    std::string body_part;
    if (newsletter) {
      body_part =
          "Content-Type: text/html; charset=utf-8\nContent-Transfer-Encoding: "
          "quoted-printable\n\n" +
          quoted_printable(*m.detail.body_html) + "\n";
    } else if (m.detail.body_html) {
      const std::string boundary = "alt-" + std::to_string(i + 1);
      body_part = "Content-Type: multipart/alternative; boundary=\"" + boundary + "\"\n\n--" +
                  boundary +
                  "\nContent-Type: text/plain; charset=utf-8\nContent-Transfer-Encoding: "
                  "quoted-printable\n\n" +
                  quoted_printable(text) + "\n--" + boundary +
                  "\nContent-Type: text/html; charset=utf-8\nContent-Transfer-Encoding: "
                  "quoted-printable\n\n" +
                  quoted_printable(*m.detail.body_html) + "\n--" + boundary + "--\n";
    } else {
      body_part =
          "Content-Type: text/plain; charset=utf-8\nContent-Transfer-Encoding: "
          "quoted-printable\n\n" +
          quoted_printable(text) + "\n";
    }
    if (listed.has_attachments && !newsletter) {
      // Between 4096 and 64095 random bytes, one draw each, so the size also decides where the
      // next message's draws begin.
      std::string bytes(4096 + pick(60'000), '\0');
      for (auto& byte : bytes) byte = static_cast<char>(random() & 0xFF);
      const std::string boundary = "mixed-" + std::to_string(i + 1);
      m.text = head + "Content-Type: multipart/mixed; boundary=\"" + boundary + "\"\n\n--" +
               boundary + "\n" + body_part + "--" + boundary +
               "\nContent-Type: application/pdf; name=\"report-" + std::to_string(i + 1) +
               ".pdf\"\nContent-Disposition: attachment; filename=\"report-" +
               std::to_string(i + 1) + ".pdf\"\nContent-Transfer-Encoding: base64\n\n" +
               base64_lines(bytes) + "--" + boundary + "--\n";
    } else {
      m.text = head + body_part;
    }

    // The rows a bare insert writes: what the listing and the body fetch of this file store.
    const std::uint32_t uid = ++uids[m.folder];
    m.record = listed;
    m.record.account = "bench";
    // UIDs start at 1 in each folder and follow mailbox order, the same numbering newest_bodies
    // rebuilds. The fifth INBOX message gets imap:bench:INBOX:1:5.
    m.record.id = "imap:bench:" + m.folder + ":1:" + std::to_string(uid);
    // Names the direct parent, as In-Reply-To does: messages A, B and C of one thread get A, A and
    // B.
    m.record.thread_id = earlier.empty() ? message_id : earlier.back();
    m.record.from_email = from;
    m.record.from_name = name;
    m.record.subject = subject_header;
    m.record.is_read = m.seen;
    m.record.snippet = text.substr(0, std::min<std::size_t>(text.size(), 200));
    m.detail.id = m.record.id;
    // Replaces the drawn recipients with the single one in the To header.
    m.detail.to = {to};
    if (cc) m.detail.cc = {cc_address};
    // Must follow the last use of earlier, or the message would count as a reply to itself.
    earlier.push_back(message_id);
    mail.push_back(std::move(m));
  }
  return mail;
}

}  // namespace kelm::bench
