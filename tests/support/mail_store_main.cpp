// kelm_mail_store: fills a store file that the kelm program made with generated mail (the
// benchmarks' corpus), through the index's own writes: the messages, the bodies a read brings for
// every third one, and the chains. For the end-to-end tests and page benchmarks that need far
// more mail than a Dovecot read gives in reasonable time.
//
//   kelm_mail_store STORE_FILE COUNT

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "index/chains.h"
#include "index/messages.h"
#include "mail_corpus.h"
#include "store/store.h"

namespace {

int fail_with(const std::string& why) {
  std::fprintf(stderr, "kelm_mail_store: %s\n", why.c_str());
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) return fail_with("usage: kelm_mail_store STORE_FILE COUNT");
  char* end = nullptr;
  const long long count = std::strtoll(argv[2], &end, 10);
  if (end == argv[2] || *end != '\0' || count < 1) return fail_with("the count is not a positive number");
  auto opened = kelm::store::open_store(argv[1]);
  if (!opened) return fail_with("cannot open the store: " + opened.error());
  auto& store = **opened;

  const auto messages = kelm::bench::MailCorpus().messages(static_cast<std::size_t>(count));
  constexpr std::size_t kBatch = 1000;
  for (std::size_t start = 0; start < messages.size(); start += kBatch) {
    const auto stop = std::min(messages.size(), start + kBatch);
    std::vector<kelm::index::NewMessage> batch(messages.begin() + static_cast<std::ptrdiff_t>(start),
                                               messages.begin() + static_cast<std::ptrdiff_t>(stop));
    if (auto done = kelm::index::upsert_message(store, batch); !done) return fail_with(done.error());
  }
  kelm::bench::MailCorpus bodies(11);
  for (std::size_t i = 0; i < messages.size(); i += 3) {
    if (auto done = kelm::index::record_message_detail(store, bodies.detail(messages[i])); !done) {
      return fail_with(done.error());
    }
  }
  if (auto done = kelm::index::assign_chains(store); !done) return fail_with(done.error());
  std::printf("%lld messages\n", count);
  return 0;
}
