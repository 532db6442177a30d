#pragma once
// The query of a message document's address (?id=…&images=0|1, serve mode's cap=… beside
// them), read the same way by both shells.

#include <optional>
#include <string>
#include <string_view>

#include "shell/page.h"

namespace kelm::shell {

// The request the query names; none when it names no id, or an id or image choice that is not
// well formed (an escape that is not two hex digits, an images value other than 0 or 1).
std::optional<MessageRequest> read_message_query(std::string_view query);

// The value of one key of a query, percent-decoded ("+" is a space); none when the key is
// missing or its escapes are not well formed.
std::optional<std::string> query_parameter(std::string_view query, std::string_view key);

}  // namespace kelm::shell
