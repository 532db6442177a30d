#pragma once
// A generator of realistic synthetic mail for the index benchmarks: many senders at company
// domains and personal addresses, threads with reply chains in several languages, mailing-list
// tags, the founder's own sent mail, short and long bodies with non-ASCII text, Gmail tabs,
// classes and flags. Deterministic for a given seed.

#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "index/messages.h"

namespace kelm::bench {

class MailCorpus {
 public:
  explicit MailCorpus(std::uint32_t seed = 7) : random_(seed) {}

  // `count` messages of account "acct", one every 40 seconds from 2025-01-01.
  std::vector<index::NewMessage> messages(std::size_t count) {
    std::vector<index::NewMessage> out;
    out.reserve(count);
    for (std::size_t i = 0; i < count; ++i) out.push_back(next(i));
    return out;
  }

  // What a body fetch of the message brings: recipients, a short or long body (some HTML).
  index::FetchedDetail detail(const index::NewMessage& m) {
    index::FetchedDetail d;
    d.id = m.id;
    d.to = {m.direction ? "client@company" + std::to_string(pick(400)) + ".com"
                        : std::string("founder@mycompany.com")};
    d.server_body_state = "available";
    d.body = words(pick(4) == 0 ? 400 : 40) + "\n\nOn Mon, someone wrote:\n> " + words(20);
    if (pick(5) == 0) d.body_html = "<div><p>" + *d.body + "</p></div>";
    return d;
  }

  // The classes and tabs the later stages would have written, as one UPDATE per message row.
  static constexpr const char* kClasses[] = {"human", "human", "human", "transactional",
                                             "notification", "marketing", "calendar"};
  static constexpr const char* kTabs[] = {"primary", "primary", "primary", "updates",
                                          "promotions", "social", "forums"};

 private:
  std::size_t pick(std::size_t n) { return std::uniform_int_distribution<std::size_t>(0, n - 1)(random_); }

  static std::string instant(std::size_t i) {
    const std::int64_t seconds = static_cast<std::int64_t>(i) * 40;
    const std::int64_t day = seconds / 86400;
    const std::int64_t rest = seconds % 86400;
    char text[40];
    std::snprintf(text, sizeof text, "%04lld-%02lld-%02lldT%02lld:%02lld:%02lld.000Z",
                  static_cast<long long>(2025 + day / 336), static_cast<long long>(day / 28 % 12 + 1),
                  static_cast<long long>(day % 28 + 1), static_cast<long long>(rest / 3600),
                  static_cast<long long>(rest / 60 % 60), static_cast<long long>(rest % 60));
    return text;
  }

  std::string sender(std::size_t s) {
    static const char* kPersonal[] = {"gmail.com", "outlook.com", "icloud.com", "yahoo.com"};
    static const char* kFirst[] = {"ann", "bob", "chloé", "dmitri", "eva", "fatima", "georg",
                                   "hana", "ivan", "jules", "kenji", "lena", "marta", "noah"};
    const std::string name = std::string(kFirst[s % 14]) + std::to_string(s);
    if (s % 7 == 0) return name + "@" + kPersonal[s % 4];
    const std::size_t company = s % 400;
    const char* tld = company % 5 == 0 ? "co.uk" : company % 3 == 0 ? "de" : "com";
    return name + "@mail.company" + std::to_string(company) + "." + tld;
  }

  std::string words(std::size_t n) {
    static const char* kWords[] = {
        "budget", "invoice", "contract", "launch", "hiring", "review", "roadmap", "pricing",
        "réunion", "größe", "café", "naïve", "プロジェクト", "договор", "schedule", "deadline",
        "proposal", "partnership", "quarterly", "feedback", "design", "release", "support",
        "customer", "renewal", "shipment", "agenda", "minutes", "offsite", "travel"};
    std::string text;
    for (std::size_t i = 0; i < n; ++i) {
      if (i) text += i % 12 == 11 ? ".\n" : " ";
      text += kWords[pick(30)];
      if (pick(40) == 0) text += " zyxquartz" + std::to_string(pick(50));  // rare words
    }
    return text;
  }

  index::NewMessage next(std::size_t i) {
    static const char* kPrefixes[] = {"", "", "Re: ", "RE: Re: ", "Fwd: ", "AW: ", "TR: ",
                                      "[team-list] ", "Re: [ops] "};
    index::NewMessage m;
    const std::size_t thread = pick(20'000);
    m.id = (i % 3 == 0 ? "imap:acct:INBOX:1:" : "graph:") + std::to_string(i);
    m.account = "acct";
    m.thread_id = "thread-" + std::to_string(thread);
    const std::size_t s = thread % 3000;
    const bool outbound = pick(10) == 0;
    m.from_email = outbound ? "founder@mycompany.com" : sender(s);
    m.from_name = "Sender " + std::to_string(s);
    m.direction = outbound ? std::optional<std::string>("out") : std::nullopt;
    m.subject = std::string(kPrefixes[pick(9)]) + words(2 + thread % 4);
    if (pick(50) == 0) m.subject.reset();
    m.received_at = instant(i);
    m.snippet = words(12);
    m.is_read = pick(3) != 0;
    m.is_starred = pick(20) == 0;
    m.has_attachments = pick(8) == 0;
    if (pick(4) == 0) m.intent = "ask";
    return m;
  }

  std::mt19937 random_;
};

}  // namespace kelm::bench
