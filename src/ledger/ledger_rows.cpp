#include "ledger/ledger_rows.h"

#include <memory>

namespace kelm::ledger {

namespace ledger_rows {

namespace {

bool chain_key_before(const ChainKey& a, const ChainKey& b) {
  if (a.head != b.head) return a.head < b.head;
  if (a.chain_id != b.chain_id) return a.chain_id < b.chain_id;
  return a.entry < b.entry;
}

}  // namespace

void sort_chain_keys(std::vector<ChainKey>& keys) {
  if (keys.empty()) return;
  const std::string_view first = keys.front().chain_id;
  std::size_t shared = first.size();
  for (const auto& key : keys) {
    const std::size_t most = std::min(shared, key.chain_id.size());
    std::size_t i = 0;
    while (i < most && first[i] == key.chain_id[i]) ++i;
    shared = i;
  }
  for (auto& key : keys) {
    // Missing bytes count as zero, which sorts a prefix first; a real zero byte ties and the ids
    // themselves decide.
    std::uint64_t head = 0;
    for (std::size_t i = 0; i < 8; ++i) {
      const std::size_t at = shared + i;
      const auto byte = at < key.chain_id.size() ? static_cast<unsigned char>(key.chain_id[at]) : 0;
      head = (head << 8) | byte;
    }
    key.head = head;
  }
  std::sort(keys.begin(), keys.end(), chain_key_before);
}

}  // namespace ledger_rows

std::string_view TextArena::keep(std::string_view text) {
  if (text.empty()) return {};
  if (size_ - used_ < text.size()) {
    // Large enough for a few hundred rows' texts, or for one longer text.
    size_ = std::max<std::size_t>(std::size_t{1} << 16, text.size());
    blocks_.push_back(std::make_unique_for_overwrite<char[]>(size_));
    used_ = 0;
  }
  char* at = blocks_.back().get() + used_;
  std::copy(text.begin(), text.end(), at);
  used_ += text.size();
  return {at, text.size()};
}

}  // namespace kelm::ledger
