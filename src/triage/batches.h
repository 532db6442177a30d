#pragma once
// A batch of a conversation's messages cut by a count, never splitting the messages that share
// the cut message's received time: the watermark moves to the batch's newest message and later
// reads take only what is strictly newer, so a split instant would skip mail for good.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "core/result.h"

namespace kelm::triage {

// `read(limit)` reads the oldest messages after the watermark, at most `limit`. Answers at most
// `limit` messages, fewer when the batch would end inside one instant; more only when every one
// of the first `limit` + 1 messages shares one instant (then all of that instant).
template <class M>
Result<std::vector<M>> read_whole_instants(const std::function<Result<std::vector<M>>(std::int64_t)>& read,
                                           std::size_t limit) {
  auto batch = read(static_cast<std::int64_t>(limit) + 1);
  if (!batch) return batch;
  if (batch->size() <= limit) return batch;
  const std::string cut = (*batch)[limit - 1].received_at;
  if ((*batch)[limit].received_at != cut) {
    batch->resize(limit);
    return batch;
  }
  std::size_t keep = limit;
  while (keep > 0 && (*batch)[keep - 1].received_at == cut) --keep;
  if (keep > 0) {
    batch->resize(keep);
    return batch;
  }
  auto all = read(10000);
  if (!all) return all;
  std::vector<M> same;
  for (auto& m : *all) {
    if (m.received_at != cut) break;
    same.push_back(std::move(m));
  }
  return same;
}

}  // namespace kelm::triage
