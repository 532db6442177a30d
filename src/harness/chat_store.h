#pragma once
// The founder's conversations with agents, kept on this computer: one row per conversation in
// chat_threads, one per turn in chat_messages, in conversation order by rowid. The page owns the
// content of a turn; every field is stored and given back unchanged. A save replaces the whole
// conversation in one transaction, so a failed save leaves the stored one as it was.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json_writer.h"
#include "core/result.h"

namespace kelm::store {
class Store;
}

namespace kelm::harness {

struct ChatThread {
  std::string id;
  std::string account;
  std::string agent_id;
  std::string title;
  std::string created_at;
  std::string updated_at;  // read but not stored: a save sets its own
  std::int64_t turns = 0;  // read but not stored: the number of stored turns
};
const JsonFields<ChatThread>& json_fields(const ChatThread*);

struct ChatTurn {
  std::string role;
  std::string text;
  std::optional<std::string> model;
  std::optional<std::int64_t> ms;
  std::optional<std::string> tools;      // JSON text, never parsed here
  std::optional<std::string> proposals;  // JSON text, never parsed here
  bool error = false;
  bool stopped = false;
};
const JsonFields<ChatTurn>& json_fields(const ChatTurn*);

// The threads of one agent under one account, latest updated_at first: the newest `limit` of
// them, every one without a limit.
Result<std::vector<ChatThread>> list_chat_threads(store::Store& store, std::string_view account,
                                                  std::string_view agent_id,
                                                  std::optional<std::int64_t> limit = std::nullopt);
// The turns of a thread in conversation order; none for an unknown id.
Result<std::vector<ChatTurn>> chat_thread_turns(store::Store& store, std::string_view thread_id);
// Writes the thread (title, account, agent and creation instant only on its first save) and
// replaces its turns; every row written carries `now`.
Result<void> save_chat_thread(store::Store& store, const ChatThread& thread, const std::vector<ChatTurn>& turns,
                              std::string_view now);
// Deletes the thread and its turns; an unknown id changes nothing.
Result<void> delete_chat_thread(store::Store& store, std::string_view thread_id);

}  // namespace kelm::harness
