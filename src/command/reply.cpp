/*
 * Builds account-service errors and shapes failures for the page: a set kind_ travels inside
 * to_json(), otherwise wire_kind() names local_kind_ unless that is kOther.
 */
#include "command/reply.h"

#include <nlohmann/json.hpp>

#include "core/trouble.h"

namespace kelm::command {

CommandError CommandError::with_kind(std::string kind, std::string message) {
  CommandError error(std::move(message));
  error.kind_ = std::move(kind);
  return error;
}

std::string_view CommandError::wire_kind() const {
  if (kind_ || local_kind_ == ErrorKind::kOther) return {};
  return to_string(local_kind_);
}

Json CommandError::to_json() const {
  if (!kind_) return Json(message_);
  Json out = Json::object();
  out["kind"] = *kind_;
  out["message"] = message_;
  return out;
}

}  // namespace kelm::command
