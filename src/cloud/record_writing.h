#pragma once
// Small helpers shared by the writers of the account service's records: compact JSON text.

#include <nlohmann/json.hpp>
#include <optional>
#include <string>

namespace kelm::cloud {

// Compact JSON text. Texts read by the strict reader are valid UTF-8; replacing invalid bytes
// keeps dump() from throwing on anything built elsewhere.
inline std::string compact_json(const nlohmann::ordered_json& value) {
  return value.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

}  // namespace kelm::cloud
