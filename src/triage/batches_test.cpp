/*
 * Runs read_whole_instants against an in-memory list and checks which rows a batch keeps when the
 * limit falls between instants, inside one, or within a single long one. The rows are listed
 * oldest first, since the function compares neighbours and does not sort.
 */
#include "triage/batches.h"

#include <gtest/gtest.h>

namespace kelm::triage {
namespace {

// The template needs just received_at from its message type; id is there so that results can be
// compared by name.
struct Row {
  std::string id;
  std::string received_at;
};

// Reads the oldest `limit` rows of the list, as the store's reads after a watermark do.
std::function<Result<std::vector<Row>>(std::int64_t)> reader(std::vector<Row> rows, int& reads) {
  return [rows = std::move(rows), &reads](std::int64_t limit) -> Result<std::vector<Row>> {
    ++reads;
    // Clamped to the list's size, because the function asks for limit + 1 rows and later for
    // 10000, far more than the list holds.
    std::vector<Row> out(rows.begin(), rows.begin() + std::min<std::size_t>(rows.size(), limit));
    return out;
  };
}

std::vector<std::string> ids(const std::vector<Row>& rows) {
  std::vector<std::string> out;
  for (const auto& r : rows) out.push_back(r.id);
  return out;
}

TEST(Batches, ACountNeverSplitsAnInstant) {
  int reads = 0;
  struct Case {
    std::string_view name;
    std::vector<Row> rows;
    std::vector<std::string> want;
  };
  const Case cases[] = {
      {"fewer than the limit", {{"a", "1"}, {"b", "2"}}, {"a", "b"}},
      {"cut between instants", {{"a", "1"}, {"b", "2"}, {"c", "3"}, {"d", "4"}}, {"a", "b", "c"}},
      {"cut inside an instant goes before it",
       {{"a", "1"}, {"b", "2"}, {"c", "2"}, {"d", "2"}},
       {"a"}},
      {"one instant throughout is taken whole",
       {{"a", "5"}, {"b", "5"}, {"c", "5"}, {"d", "5"}, {"e", "6"}},
       {"a", "b", "c", "d"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // With limit 3 the first read asks for 4 rows. For times 1, 2, 2, 2 the third and fourth
    // agree, so the batch shrinks back to the first row. For 5, 5, 5, 5, 6 nothing would remain,
    // so a second read takes rows until the 6.
    auto batch = read_whole_instants<Row>(reader(c.rows, reads), 3);
    ASSERT_TRUE(batch);
    EXPECT_EQ(ids(*batch), c.want);
  }
  std::function<Result<std::vector<Row>>(std::int64_t)> failing = [](std::int64_t) -> Result<std::vector<Row>> {
    return fail("index lock poisoned");
  };
  // A failed first read comes back with its error unchanged.
  EXPECT_EQ(read_whole_instants<Row>(failing, 3).error(), "index lock poisoned");
}

}  // namespace
}  // namespace kelm::triage
