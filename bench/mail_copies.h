#pragma once
// The same synthetic mail twice, for the benchmarks that time a whole kelm process beside
// notmuch: into the store file the kelm program opens, with the bodies a read brings and the
// chains, and as one maildir file per message for `notmuch new`.

#include <fmt/format.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "index/chains.h"
#include "index/messages.h"
#include "mail_corpus.h"
#include "store/store.h"
#include "whole_process.h"

namespace kelm::bench {

inline std::string read_text(const fs::path& path) {
  std::ifstream in(path);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// "2025-01-01T00:00:40.000Z" as a mail Date header.
inline std::string mail_date(std::string_view instant) {
  static const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                  "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  const int month = std::stoi(std::string(instant.substr(5, 2)));
  return fmt::format("{} {} {} {} +0000", instant.substr(8, 2), kMonths[month - 1],
                     instant.substr(0, 4), instant.substr(11, 8));
}

// The same mail twice: into the store file the kelm program opens, with the bodies a read brings
// and the chains, and as one maildir file per message for notmuch.
inline void write_mail(const fs::path& store_path, const fs::path& maildir, std::size_t count) {
  const auto messages = MailCorpus().messages(count);
  MailCorpus bodies(11);
  std::vector<std::optional<std::string>> body_of(messages.size());
  auto opened = kelm::store::open_store(store_path);
  if (!opened) die("cannot open the store: " + opened.error());
  auto& store = **opened;
  constexpr std::size_t kBatch = 1000;
  for (std::size_t start = 0; start < messages.size(); start += kBatch) {
    const auto end = std::min(messages.size(), start + kBatch);
    std::vector<kelm::index::NewMessage> batch(messages.begin() + static_cast<std::ptrdiff_t>(start),
                                               messages.begin() + static_cast<std::ptrdiff_t>(end));
    if (auto done = kelm::index::upsert_message(store, batch); !done) die(done.error());
  }
  for (std::size_t i = 0; i < messages.size(); i += 3) {
    auto detail = bodies.detail(messages[i]);
    body_of[i] = detail.body;
    if (auto done = kelm::index::record_message_detail(store, detail); !done) die(done.error());
  }
  {
    auto lock = kelm::store::lock_store(store);
    if (!lock) die(lock.error());
    auto done = (*lock)->exec(
        "INSERT OR REPLACE INTO sync_state (key, value, updated_at) VALUES ('account.id', 'acct', "
        "'x'); ANALYZE;");
    if (!done) die(done.error());
  }
  if (auto done = kelm::index::assign_chains(store); !done) die(done.error());

  for (std::size_t i = 0; i < messages.size(); ++i) {
    const auto& m = messages[i];
    std::ofstream out(maildir / "cur" / fmt::format("{}.bench:2,S", i));
    out << "From: " << m.from_name.value_or("") << " <" << m.from_email << ">\n"
        << "To: founder@mycompany.com\n"
        << "Subject: " << m.subject.value_or("") << "\n"
        << "Date: " << mail_date(m.received_at) << "\n"
        << "Message-ID: <" << i << "@bench.kelm>\n"
        << "MIME-Version: 1.0\nContent-Type: text/plain; charset=utf-8\n\n"
        << m.snippet.value_or("") << "\n\n"
        << body_of[i].value_or("") << "\n";
  }
}

}  // namespace kelm::bench
