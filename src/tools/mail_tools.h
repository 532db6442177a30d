#pragma once
// The tools over the local mail index: the newest messages, one message whole, the full-text
// search, the conversations and the history with one address. They only read; each store call
// takes the store's lock for its own length. Their text is someone else's and is fenced as mail by
// the caller.

#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "index/records.h"
#include "tools/tool_result.h"

namespace kelm::store {
class Store;
}

namespace kelm::tools {

ToolResult list_mail(store::Store& store, const nlohmann::json& args);
ToolResult read_mail(store::Store& store, const nlohmann::json& args);
ToolResult search_mail(store::Store& store, const nlohmann::json& args);
ToolResult list_chains(store::Store& store, const nlohmann::json& args);
ToolResult read_chain(store::Store& store, const nlohmann::json& args);
ToolResult history_with(store::Store& store, const nlohmann::json& args);

// The body; else the snippet; else the placeholder that says why the message has no text here.
std::string message_text_for_model(const index::IndexedMessage& message);
// The text on one line (white space runs collapsed, ends trimmed), its first 220 characters.
std::string preview_line(std::string_view text);

}  // namespace kelm::tools
