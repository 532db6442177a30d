#pragma once
// The page's commands of the chat and agent runs: `chat` runs one turn and streams its events on
// the call's channel; the stored conversations are listed, reopened, saved and deleted; an
// agent's output is saved into the attached folder; an agent the assistant created is approved.

#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "agents/agents_table.h"
#include "command/row.h"
#include "core/json_reader.h"
#include "harness/chat_store.h"
#include "model/records.h"

namespace kelm::harness {

struct ChatArgs {
  std::string model;
  std::vector<agents::ChatMessage> messages;
  std::optional<std::string> workspace;
  std::optional<std::string> claude_model;
  std::optional<std::string> agent;
  std::optional<model::Route> route;
  std::optional<std::string> run_id;
  std::optional<std::string> surface;
  std::optional<std::string> provider_model;
  command::Stream<nlohmann::ordered_json> on_event;
};
const JsonRecord<ChatArgs>& json_shape(const ChatArgs*);

struct ChatThreadsArgs {
  std::string account;
  std::string agent_id;
  // The newest this many; none: every thread. The page asks for one more than it shows, to know
  // whether older ones are left.
  std::optional<std::uint64_t> limit;
};
const JsonRecord<ChatThreadsArgs>& json_shape(const ChatThreadsArgs*);

struct ThreadIdArgs {
  std::string thread_id;
};
const JsonRecord<ThreadIdArgs>& json_shape(const ThreadIdArgs*);

struct ChatSaveArgs {
  ChatThread thread;
  std::vector<ChatTurn> turns;
};
const JsonRecord<ChatSaveArgs>& json_shape(const ChatSaveArgs*);

struct SaveDraftArgs {
  std::string path;
  std::string name;
  std::string content;
};
const JsonRecord<SaveDraftArgs>& json_shape(const SaveDraftArgs*);

struct AgentIdArgs {
  std::string id;
};
const JsonRecord<AgentIdArgs>& json_shape(const AgentIdArgs*);

std::vector<command::Row> commands();

}  // namespace kelm::harness
