#include "cloud/command_args.h"
#include "core/json_reader.h"

#include <fmt/format.h>

#include "cloud/endpoints.h"
#include "cloud/tokens.h"

namespace kelm::cloud {

namespace {

const nlohmann::json* find_arg(const nlohmann::json& args, std::string_view name) {
  if (!args.is_object()) return nullptr;
  auto it = args.find(name);
  if (it == args.end() || it->is_null()) return nullptr;
  return &*it;
}

}  // namespace


Result<std::optional<std::string>> optional_text_arg(const nlohmann::json& args, std::string_view command,
                                                     std::string_view name) {
  const nlohmann::json* value = find_arg(args, name);
  if (value == nullptr) return std::optional<std::string>();
  if (!value->is_string()) {
    return fail(invalid_args(command, name, fmt::format("invalid type: {}, expected a string", describe_json_value(*value))));
  }
  return std::optional<std::string>(value->get<std::string>());
}

Result<std::optional<std::uint32_t>> optional_u32_arg(const nlohmann::json& args, std::string_view command,
                                                      std::string_view name) {
  const nlohmann::json* value = find_arg(args, name);
  if (value == nullptr) return std::optional<std::uint32_t>();
  if (value->is_number_unsigned()) {
    const auto number = value->get<std::uint64_t>();
    if (number <= 0xFFFFFFFFull) return std::optional<std::uint32_t>(static_cast<std::uint32_t>(number));
  } else if (value->is_number_integer()) {
    const auto number = value->get<std::int64_t>();
    if (number >= 0 && number <= 0xFFFFFFFFll) return std::optional<std::uint32_t>(static_cast<std::uint32_t>(number));
  }
  if (value->is_number_integer()) {
    return fail(invalid_args(command, name, fmt::format("invalid value: {}, expected u32", describe_json_value(*value))));
  }
  return fail(invalid_args(command, name, fmt::format("invalid type: {}, expected u32", describe_json_value(*value))));
}

Result<const nlohmann::json*> value_arg(const nlohmann::json& args, std::string_view command, std::string_view name) {
  const nlohmann::json* value = find_arg(args, name);
  if (value == nullptr) return fail(invalid_args(command, name, fmt::format("missing field `{}`", name)));
  return value;
}

Result<std::string> text_arg(const nlohmann::json& args, std::string_view command, std::string_view name) {
  KELM_TRY(const nlohmann::json* value, value_arg(args, command, name));
  if (!value->is_string()) {
    return fail(invalid_args(command, name, fmt::format("invalid type: {}, expected a string", describe_json_value(*value))));
  }
  return value->get<std::string>();
}

boost::asio::awaitable<CloudResult<ApiReply>> account_call(AuthState& auth, ApiRequest request) {
  if (local_only()) co_return std::unexpected(local_only_refusal());
  co_return co_await api_call(auth, std::move(request));
}

std::string paging_query(const std::optional<std::string>& cursor, const std::optional<std::uint32_t>& limit) {
  std::string query;
  if (cursor) query = query_pair("cursor", *cursor);
  if (limit) {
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
