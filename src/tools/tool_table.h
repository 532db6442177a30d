#pragma once
// The one static table of the agents' tools, and the tool set one agent turn may use: the tools
// its tier allows and this machine can serve at that moment (an open index, a session with the
// right scope, an attached folder, a saved search key or the `claude` command-line agent), with
// the definitions a model receives. Nothing here keeps state; a set is built afresh per turn.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// The full header: a set holds its definitions as JSON values.
#include <nlohmann/json.hpp>

#include "agents/agent_queries.h"
#include "core/fence.h"

namespace kelm::store {
class Store;
}
namespace kelm::cloud {
class AuthState;
}

namespace kelm::tools {

using agents::Tier;

// The availability rule of a table entry.
enum class ToolGroup : std::uint8_t {
  kAlways,
  kSearchBackend,
  kIndex,
  kAccountScope,
  kCalendarScope,
  kFolder,
  kFolderAndClaude,
  kAgentCreation,
};

struct ToolSpec {
  std::string_view name;
  std::string_view description;
  ToolGroup group;
  std::string_view scope;  // the account-service scope of kAccountScope entries; empty otherwise
  Tier minimum_tier;
  // Present when a successful result carries someone else's text, fenced under this kind.
  std::optional<OutsideKind> outside_kind;
};

// The entries in the order their definitions are offered.
const std::vector<ToolSpec>& tool_table();

// What a caller knows about the turn. The pointers are borrowed for the length of the turn.
struct ToolContext {
  std::string account;
  std::vector<std::string> granted_scopes;
  std::vector<std::string> founders_words;  // the founder's own messages, oldest first
  std::optional<std::filesystem::path> folder;  // the attached folder, canonical (open_workspace)
  store::Store* store = nullptr;          // none when the index could not be opened
  cloud::AuthState* session = nullptr;    // none when no one is signed in
  std::optional<agents::Agent> acting_agent;
  std::optional<std::string> claude_model;  // passed on by ask_claude
};

struct ToolSet {
  std::vector<std::string> names;  // the allow-list of run_tool, in table order
  std::vector<nlohmann::json> definitions;
  Tier tier = Tier::kCorpus;
};

// Never fails: a credential store that cannot be read counts as no key, and each rule that does
// not hold only leaves its entry out. At most one credential-store read per set.
ToolSet build_tool_set(Tier tier, const ToolContext& context);

// The parameter schema of a tool; a name outside the table gets the schema without parameters.
nlohmann::json tool_parameters(std::string_view name);

// The kind a tool's successful result is fenced under; none for an unknown name.
std::optional<OutsideKind> tool_outside_kind(std::string_view name);

// The tools that act for the founder: keep something as their own words (remember), carry text
// off the machine to an address (fetch_url), or change their account (create_task, update_task).
// Once a turn or a run has taken in outside text, such a call waits for the founder's approval.
bool acts_for_the_founder(std::string_view name);

// True when the context has a session and the scope is granted exactly (byte for byte).
bool has_scope(const ToolContext& context, std::string_view scope);

// The saved web-search key, trimmed; none when nothing usable is saved or the store cannot be read.
// Its value never enters a definition or a result.
std::optional<std::string> search_key();

}  // namespace kelm::tools
