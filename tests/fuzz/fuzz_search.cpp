// Search text as the founder types it (the mailbox list's query, the assistant's message search)
// run against a real index file: every text must search, whatever it holds, so any failure of the
// query stops the target with its text.

#include <stdlib.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "core/text.h"
#include "index/mailbox.h"
#include "index/messages.h"
#include "index/search.h"
#include "store/store.h"

namespace {

// A store in a private temporary folder holding a few messages, made once per process; the folder
// goes when the process ends normally.
struct SearchIndex {
  std::filesystem::path folder;
  std::unique_ptr<kelm::store::Store> store;

  SearchIndex() {
    std::string pattern = (std::filesystem::temp_directory_path() / "kelm-fuzz-search-XXXXXX").string();
    if (mkdtemp(pattern.data()) == nullptr) std::abort();
    folder = pattern;
    auto opened = kelm::store::open_store(folder / "index.sqlite3");
    if (!opened) std::abort();
    store = std::move(*opened);
    std::vector<kelm::index::NewMessage> messages;
    const char* subjects[] = {"board pack for Q1", "Réunion budget", "x y", "trip to zanzibar"};
    int n = 0;
    for (const char* subject : subjects) {
      kelm::index::NewMessage m;
      m.id = "m" + std::to_string(++n);
      m.account = "acct";
      m.thread_id = m.id;
      m.subject = subject;
      m.snippet = subject;
      m.from_email = "ann@acme.com";
      m.received_at = "2026-03-0" + std::to_string(n) + "T09:00:00.000Z";
      messages.push_back(std::move(m));
    }
    if (!kelm::index::upsert_message(*store, messages)) std::abort();
  }
  ~SearchIndex() {
    store.reset();
    std::error_code ignored;
    std::filesystem::remove_all(folder, ignored);
  }
};

// Every text is answered: a page, or a bound's own refusal for a text longer than the bound
// (whose characters are never more than its bytes) or a phrase of more words than it.
void must_search(const char* what, const std::string& error, std::string_view text) {
  if (error == kelm::index::kSearchTooLong && text.size() > kelm::index::kMaxSearchChars) return;
  if (error == kelm::index::kSearchTooManyWords && kelm::word_count(text) > kelm::index::kMaxSearchWords) return;
  std::fprintf(stderr, "fuzz: %s failed on a query of %zu bytes: %s\n", what, text.size(),
               error.c_str());
  std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  static SearchIndex index;
  kelm::store::Store& store = *index.store;
  kelm::index::MailboxFilter filter;
  filter.query = text;
  auto page = kelm::index::mailbox_page(store, 50, std::nullopt, filter);
  if (!page) must_search("the mailbox list", page.error(), text);
  auto hits = kelm::index::search_messages(store, text, 20);
  if (!hits) must_search("the message search", hits.error(), text);
  return 0;
}
