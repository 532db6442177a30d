/*
 * Checks the survival order of re-keyed obligations on five bare rows, without opening a store.
 */
#include "store/rows.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "support/test_store.h"

namespace kelm::store {
namespace {

using fixture::TestStore;

TEST(RekeyOrder, NewestLastSeenFirstThenOldestFirstSeenThenId) {
  // y has the newest last_seen_at and z the oldest; a, b and c tie on it, so first_seen_at puts c
  // behind and the id puts a before b.
  std::vector<RekeyRow> rows = {
      {"c", "ch", "a", "2026-01-02", "2026-03-01", std::nullopt, std::nullopt},
      {"b", "ch", "a", "2026-01-01", "2026-03-01", std::nullopt, std::nullopt},
      {"a", "ch", "a", "2026-01-01", "2026-03-01", std::nullopt, std::nullopt},
      {"z", "ch", "a", "2025-12-01", "2026-02-01", std::nullopt, std::nullopt},
      {"y", "ch", "a", "2026-01-05", "2026-03-02", std::nullopt, std::nullopt},
  };
  std::ranges::sort(rows, rekey_order);
  std::string order;
  for (const auto& row : rows) order += row.id;
  EXPECT_EQ(order, "yabcz");
}

class RowReaders : public TestStore {};

}  // namespace
}  // namespace kelm::store
