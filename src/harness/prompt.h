#pragma once
// The system messages every model-loop turn (and every helper turn) puts ahead of the
// conversation: whether the model can see the founder's data at all, who it is, how to read
// outside text, and, when the memory tools are offered, what the founder has told it.

#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "memory/memory.h"
#include "tools/tool_table.h"

namespace kelm::store {
class Store;
}

namespace kelm::harness {

// Who the model is, and how it reads outside text: the first system messages of every turn, a
// model's own or a command-line agent's.
extern const std::string_view kIdentityRule;
extern const std::string_view kOutsideTextRule;

// True when the set offers a tool other than now, fetch_url, search_web and create_agent.
bool has_data_tools(const tools::ToolSet& tools);

// The memory header, then the entries grouped by namespace (you, people, areas, preferences).
std::string memory_digest(const std::vector<memory::MemoryEntry>& entries);

// Inserts the access rule, the identity line, the outside-text rule and (when `remember` is
// offered) the memory digest of the account after the conversation's leading system messages.
// Never fails: a store that cannot be read gives the digest without entries.
void system_prompt(nlohmann::json& conversation, const tools::ToolSet& tools, store::Store* store,
                   std::string_view account);

}  // namespace kelm::harness
