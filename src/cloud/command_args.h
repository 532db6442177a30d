#pragma once
// What the account-service operations share: the call refused in local-only mode and the paging
// query of list reads.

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

// The account-service call, refused before any session is loaded in local-only mode.
boost::asio::awaitable<CloudResult<ApiReply>> account_call(AuthState& auth, ApiRequest request);

// "cursor=C&limit=L" of the pairs given, each form-encoded; "" when none.
std::string paging_query(const std::optional<std::string>& cursor, const std::optional<std::uint32_t>& limit);
// The path with "?" + query when the query is not empty.
std::string with_query(std::string path, const std::string& query);

}  // namespace kelm::cloud
