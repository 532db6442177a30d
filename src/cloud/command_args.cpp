/*
 * Puts the local-only check in front of api_call and builds the query part of paged list paths.
 */
#include "cloud/command_args.h"
#include "core/json_reader.h"


#include "cloud/endpoints.h"
#include "cloud/tokens.h"

namespace kelm::cloud {

boost::asio::awaitable<CloudResult<ApiReply>> account_call(AuthState& auth, ApiRequest request) {
  if (local_only()) co_return std::unexpected(local_only_refusal());
  co_return co_await api_call(auth, std::move(request));
}

std::string paging_query(const std::optional<std::string>& cursor, const std::optional<std::uint32_t>& limit) {
  std::string query;
  if (cursor) query = query_pair("cursor", *cursor);
  if (limit) {
    // The "&" goes in only after a cursor: a limit of 20 alone gives "limit=20", with a cursor c
    // "cursor=c&limit=20".
    if (!query.empty()) query += '&';
    query += query_pair("limit", std::to_string(*limit));
  }
  return query;
}

std::string with_query(std::string path, const std::string& query) {
  if (!query.empty()) path += "?" + query;
  return path;
}

}  // namespace kelm::cloud
