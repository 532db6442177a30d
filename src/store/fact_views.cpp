/*
 * Reads the table `facts` in two ways, as single rows and as groups, and gives both result types
 * the JSON shape they are written in. Both reads take the store lock, prepare a cached statement,
 * bind its one parameter and step until no row is left; a failure at any step returns at once,
 * without the rows gathered so far. Columns are fetched by position, so a change to a SELECT list
 * must be matched in the numbered reads of its loop.
 */
#include "store/fact_views.h"

#include "store/sqlite.h"

namespace kelm::store {

namespace {

constexpr std::string_view kRecentFacts = R"sql(
  SELECT event, name, n, ms, at, trace_id, span_id, parent_id, tokens_in, tokens_out,
         exported_at IS NOT NULL
  FROM facts ORDER BY rowid DESC LIMIT ?1
)sql";

// Grouping is by the alias, not the column `name`, which would put null and empty names in
// separate groups. SUM over nothing but nulls is null, hence the COALESCE to 0, while AVG and MAX
// skip null durations and stay null if there are none. Groups of equal size come in no fixed
// order.
constexpr std::string_view kSummariseFacts = R"sql(
  SELECT event, COALESCE(name, '') AS group_name, COUNT(*), COALESCE(SUM(n), 0), AVG(ms), MAX(ms)
  FROM facts WHERE at >= ?1
  GROUP BY event, group_name ORDER BY COUNT(*) DESC
)sql";

}  // namespace

// The unnamed pointer only selects the overload. The shape is built on the first call and lives
// on, so the reference stays valid.
const JsonOut<Fact>& json_out(const Fact*) {
  static const auto shape = JsonOut<Fact>("Fact")
                                .field("event", &Fact::event)
                                .field("name", &Fact::name)
                                .field("n", &Fact::n)
                                .field("ms", &Fact::ms)
                                .field("at", &Fact::at)
                                .field("traceId", &Fact::trace_id)
                                .field("spanId", &Fact::span_id)
                                .field("parentId", &Fact::parent_id)
                                .field("tokensIn", &Fact::tokens_in)
                                .field("tokensOut", &Fact::tokens_out)
                                .field("exported", &Fact::exported);
  return shape;
}

const JsonOut<FactSummary>& json_out(const FactSummary*) {
  static const auto shape = JsonOut<FactSummary>("FactSummary")
                                .field("event", &FactSummary::event)
                                .field("name", &FactSummary::name)
                                .field("times", &FactSummary::times)
                                .field("counted", &FactSummary::counted)
                                .field("averageMs", &FactSummary::average_ms)
                                .field("slowestMs", &FactSummary::slowest_ms);
  return shape;
}

Result<std::vector<Fact>> recent_facts(Store& store, std::int64_t limit) {
  KELM_TRY(auto lock, lock_store(store));
  KELM_TRY(auto statement, lock->prepare_cached(kRecentFacts));
  KELM_TRY_VOID(statement.bind(1, limit));
  std::vector<Fact> facts;
  for (;;) {
    KELM_TRY(const bool more, statement.step());
    if (!more) break;
    Fact fact;
    fact.event = statement.text(0);
    fact.name = statement.optional_text(1);
    fact.n = statement.optional_int64(2);
    fact.ms = statement.optional_int64(3);
    fact.at = statement.text(4);
    fact.trace_id = statement.optional_text(5);
    fact.span_id = statement.optional_text(6);
    fact.parent_id = statement.optional_text(7);
    fact.tokens_in = statement.optional_int64(8);
    fact.tokens_out = statement.optional_int64(9);
    fact.exported = statement.int64(10) != 0;
    facts.push_back(std::move(fact));
  }
  return facts;
}

Result<std::vector<FactSummary>> summarise_facts(Store& store, std::string_view since) {
  KELM_TRY(auto lock, lock_store(store));
  KELM_TRY(auto statement, lock->prepare_cached(kSummariseFacts));
  // The comparison is textual, so `since` needs the same form as the stored instants: "00:00:00Z"
  // sorts after "00:00:00.000Z" and would leave that row out.
  KELM_TRY_VOID(statement.bind(1, since));
  std::vector<FactSummary> groups;
  for (;;) {
    KELM_TRY(const bool more, statement.step());
    if (!more) break;
    FactSummary group;
    group.event = statement.text(0);
    group.name = statement.text(1);
    group.times = statement.int64(2);
    group.counted = statement.int64(3);
    // A group without durations keeps average_ms empty, so it can't be mistaken for an average of
    // 0.
    if (!statement.is_null(4)) group.average_ms = statement.real(4);
    group.slowest_ms = statement.optional_int64(5);
    groups.push_back(std::move(group));
  }
  return groups;
}

}  // namespace kelm::store
