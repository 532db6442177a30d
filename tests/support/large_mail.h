#pragma once
// One very large mail of a chosen shape and size, as a test or benchmark puts it into Dovecot: a
// long plain-text letter, a long HTML newsletter, or a short note with a big attachment. The words
// come from a fixed generator, so that every run gets the same mail, with a vocabulary shaped as
// real writing's (what the full-text index holds grows with the number of different words).

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace kelm::support {

enum class LargeBody : std::uint8_t { kPlainText, kHtml, kAttachment };

// The shape's name as the benchmark prints it.
inline std::string_view large_body_name(LargeBody kind) {
  switch (kind) {
    case LargeBody::kPlainText:
      return "text/plain";
    case LargeBody::kHtml:
      return "text/html";
    case LargeBody::kAttachment:
      return "attachment";
  }
  return "";
}

// Made-up words as writing uses words: a vocabulary of 30,000, the k-th most common drawn about
// 1/k as often as the first (Zipf's law), so that a long letter holds tens of thousands of
// different words, as real ones do. `next_line` gives about `width` characters of them.
class WordSource {
 public:
  std::string next_line(std::size_t width) {
    std::string line;
    while (line.size() < width) {
      if (!line.empty()) line += ' ';
      const double u = static_cast<double>(next() & 0xFFFFFF) / 16777216.0;
      const auto rank = static_cast<std::uint32_t>(std::pow(kVocabulary + 1.0, u)) - 1;
      append_word(line, std::min(rank, kVocabulary - 1));
    }
    return line;
  }

 private:
  static constexpr std::uint32_t kVocabulary = 30000;

  // The word of a rank: its base-36 digits as syllables, two at least.
  static void append_word(std::string& out, std::uint32_t rank) {
    static constexpr std::string_view kSyllables[36] = {
        "ka", "lo", "mer", "tan", "vi", "ro", "sel", "du", "bra", "nek", "fo", "gri",
        "ush", "pel", "ti", "zan", "mo", "rek", "ba", "lin", "dro", "sa", "vel", "kon",
        "ap", "ter", "qui", "no", "hal", "es", "tor", "mi", "cu", "ran", "el", "vos"};
    out += kSyllables[rank % 36];
    rank /= 36;
    do {
      out += kSyllables[rank % 36];
      rank /= 36;
    } while (rank > 0);
  }

  std::uint32_t next() {
    state_ = state_ * 1664525u + 1013904223u;
    return state_ >> 8;
  }
  std::uint32_t state_ = 12345;
};

// A whole RFC 5322 message of about `bytes` bytes (headers included) of the given shape, from
// founder@acme.example's correspondent, with the given subject. Text and HTML travel as 7bit
// lines; the attachment is base64 with a short plain-text note before it.
inline std::string large_message(LargeBody kind, std::size_t bytes, std::string_view subject) {
  std::string m;
  m.reserve(bytes + 4096);
  m += "From: Dana <dana@client.example>\r\nTo: founder@acme.example\r\nSubject: ";
  m += subject;
  m += "\r\nMessage-ID: <large-" + std::to_string(bytes) + "-" +
       std::to_string(static_cast<int>(kind)) + "@client.example>\r\nMIME-Version: 1.0\r\n";
  WordSource words;
  switch (kind) {
    case LargeBody::kPlainText:
      m += "Content-Type: text/plain; charset=utf-8\r\nContent-Transfer-Encoding: 7bit\r\n\r\n";
      while (m.size() < bytes) m += words.next_line(72) + "\r\n";
      break;
    case LargeBody::kHtml:
      m += "Content-Type: text/html; charset=utf-8\r\nContent-Transfer-Encoding: 7bit\r\n\r\n";
      m += "<html><body><table><tr><td>\r\n";
      while (m.size() < bytes) {
        m += "<div><p>" + words.next_line(48) + " <span>" + words.next_line(8) + "</span>";
        m += " &amp; <a href=\"https://acme.example/\">" + words.next_line(8) + "</a></p></div>\r\n";
      }
      m += "</td></tr></table></body></html>\r\n";
      break;
    case LargeBody::kAttachment: {
      m += "Content-Type: multipart/mixed; boundary=\"kelm-large\"\r\n\r\n";
      m += "--kelm-large\r\nContent-Type: text/plain; charset=utf-8\r\n\r\n";
      m += "The archive is attached.\r\n\r\n";
      m += "--kelm-large\r\nContent-Type: application/octet-stream; name=\"archive.bin\"\r\n";
      m += "Content-Disposition: attachment; filename=\"archive.bin\"\r\n";
      m += "Content-Transfer-Encoding: base64\r\n\r\n";
      static constexpr std::string_view kAlphabet =
          "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
      std::uint32_t state = 777;
      while (m.size() + 20 < bytes) {
        for (int i = 0; i < 76; ++i) {
          state = state * 1664525u + 1013904223u;
          m += kAlphabet[(state >> 10) % 64];
        }
        m += "\r\n";
      }
      m += "--kelm-large--\r\n";
      break;
    }
  }
  return m;
}

}  // namespace kelm::support
