#pragma once
// How the account-service commands read the page's argument object, with the shell's refusal
// wording (invalid args `NAME` for command `CMD`: REASON, the reason in serde's words), and the
// shared ends of every command: a refusal or CloudError as the page's error.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "cloud/api_call.h"
#include "cloud/cloud_error.h"
#include "cloud/commands.h"
#include "core/json_reader.h"
#include "core/result.h"

namespace kelm::cloud {

// Absent and null are none.
Result<std::optional<std::string>> optional_text_arg(const nlohmann::json& args, std::string_view command,
                                                     std::string_view name);
Result<std::optional<std::uint32_t>> optional_u32_arg(const nlohmann::json& args, std::string_view command,
                                                      std::string_view name);
// Absent and null are missing.
Result<std::string> text_arg(const nlohmann::json& args, std::string_view command, std::string_view name);
Result<const nlohmann::json*> value_arg(const nlohmann::json& args, std::string_view command, std::string_view name);

inline std::unexpected<nlohmann::ordered_json> refuse_argument(std::string sentence) {
  return std::unexpected(nlohmann::ordered_json(std::move(sentence)));
}
inline std::unexpected<nlohmann::ordered_json> refuse_cloud(const CloudError& error) {
  return std::unexpected(to_json(error));
}

// The account-service call, refused before any session is loaded in local-only mode.
boost::asio::awaitable<CloudResult<ApiReply>> account_call(AuthState& auth, ApiRequest request);

// "cursor=C&limit=L" of the pairs given, each form-encoded; "" when none.
std::string paging_query(const std::optional<std::string>& cursor, const std::optional<std::uint32_t>& limit);
// The path with "?" + query when the query is not empty.
std::string with_query(std::string path, const std::string& query);

}  // namespace kelm::cloud
