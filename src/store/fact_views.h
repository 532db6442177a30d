#pragma once
// The telemetry facts as the founder's activity panel reads them: the newest rows, and the rows of
// a recent window grouped by event and name. Each read holds the store lock for its one query and
// answers the lock's or SQLite's error text unchanged.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json_writer.h"
#include "core/result.h"
#include "store/store.h"

namespace kelm::store {

struct Fact {
  std::string event;
  std::optional<std::string> name;
  std::optional<std::int64_t> n;
  std::optional<std::int64_t> ms;
  std::string at;
  std::optional<std::string> trace_id;
  std::optional<std::string> span_id;
  std::optional<std::string> parent_id;
  std::optional<std::int64_t> tokens_in;
  std::optional<std::int64_t> tokens_out;
  bool exported = false;
};
const JsonOut<Fact>& json_out(const Fact*);

// One (event, name) group; rows without a name and with an empty one share a group.
struct FactSummary {
  std::string event;
  std::string name;
  std::int64_t times = 0;
  std::int64_t counted = 0;          // sum of n, a missing n as 0
  std::optional<double> average_ms;  // mean of the rows that have a duration
  std::optional<std::int64_t> slowest_ms;
};
const JsonOut<FactSummary>& json_out(const FactSummary*);

// At most `limit` rows, the last inserted first (not ordered by their instants).
Result<std::vector<Fact>> recent_facts(Store& store, std::int64_t limit);
// The groups of the rows at or after `since` (RFC 3339 text, compared as text), largest first.
Result<std::vector<FactSummary>> summarise_facts(Store& store, std::string_view since);

}  // namespace kelm::store
