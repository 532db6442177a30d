/*
 * Stores chats in SQLite and reads them back, with the thread row and its turns in separate tables
 * joined by thread id. The functions that take a store lock it first and prepare their statements
 * on the locked connection. Reads step a statement to its end and copy each row into a struct by
 * column position. Writes run inside one transaction and commit as their last step, so an early
 * return on error skips the commit.
 */
#include "harness/chat_store.h"

#include "store/sqlite.h"
#include "store/store.h"

namespace kelm::harness {

namespace {

using store::Statement;

// Expects a statement that is already bound and selects the seven columns of kListChatThreads in
// that order, since fields are filled by position. No rows gives an empty vector; a failing step
// drops the rows read so far and returns the error.
Result<std::vector<ChatThread>> read_threads(Statement& statement) {
  std::vector<ChatThread> out;
  while (true) {
    KELM_TRY(bool row, statement.step());
    if (!row) break;
    ChatThread thread;
    thread.id = statement.text(0);
    thread.account = statement.text(1);
    thread.agent_id = statement.text(2);
    thread.title = statement.text(3);
    thread.created_at = statement.text(4);
    thread.updated_at = statement.text(5);
    thread.turns = statement.int64(6);
    out.push_back(std::move(thread));
  }
  return out;
}

// Reads the row the statement stands on, so step must have just reported one. The indexes follow
// the column order of kChatThreadTurns: a column added or moved there has to be changed here too.
// The two flags are stored as integers, and non-zero counts as true.
ChatTurn chat_turn_row(const Statement& statement) {
  ChatTurn turn;
  turn.role = statement.text(0);
  turn.text = statement.text(1);
  turn.model = statement.optional_text(2);
  turn.ms = statement.optional_int64(3);
  turn.tools = statement.optional_text(4);
  turn.proposals = statement.optional_text(5);
  turn.error = statement.int64(6) != 0;
  turn.stopped = statement.int64(7) != 0;
  return turn;
}

}  // namespace

// The pointer only selects the overload by type and is never read. The table is built on the first
// call and shared afterwards.
const JsonFields<ChatThread>& json_fields(const ChatThread*) {
  static const auto fields = JsonFields<ChatThread>("ChatThread")
                                 .field("id", &ChatThread::id)
                                 .field("account", &ChatThread::account)
                                 .field("agentId", &ChatThread::agent_id)
                                 .field("title", &ChatThread::title)
                                 .field("createdAt", &ChatThread::created_at)
                                 .field("updatedAt", &ChatThread::updated_at)
                                 .field("turns", &ChatThread::turns, {.defaulted = true});
  return fields;
}

const JsonFields<ChatTurn>& json_fields(const ChatTurn*) {
  static const auto fields = JsonFields<ChatTurn>("ChatTurn")
                                 .field("role", &ChatTurn::role)
                                 .field("text", &ChatTurn::text)
                                 .field("model", &ChatTurn::model)
                                 .field("ms", &ChatTurn::ms)
                                 .field("tools", &ChatTurn::tools)
                                 .field("proposals", &ChatTurn::proposals)
                                 .field("error", &ChatTurn::error)
                                 .field("stopped", &ChatTurn::stopped);
  return fields;
}

// Counting in a subquery keeps a thread without messages in the list, with a count of 0. Sorting
// compares stored updated_at values, so the `now` strings given to saves must sort in time order.
constexpr std::string_view kListChatThreads = R"sql(
  SELECT t.id, t.account, t.agent_id, t.title, t.created_at, t.updated_at,
         (SELECT COUNT(*) FROM chat_messages m WHERE m.thread_id = t.id)
  FROM chat_threads t WHERE t.account = ?1 AND t.agent_id = ?2
  ORDER BY t.updated_at DESC LIMIT ?3
)sql";

Result<std::vector<ChatThread>> list_chat_threads(store::Store& store, std::string_view account,
                                                  std::string_view agent_id, std::optional<std::int64_t> limit) {
  // Declared before the statement, so the lock is released only after the statement is destroyed
  // and the rows are copied out.
  KELM_TRY(auto lock, store::lock_store(store));
  KELM_TRY(auto statement, lock->prepare_cached(kListChatThreads));
  // SQLite reads a negative limit as none.
  KELM_TRY_VOID(statement.bind_all(account, agent_id, limit.value_or(-1)));
  return read_threads(statement);
}

// Ordering by rowid gives conversation order because a save deletes the old messages and inserts
// the new ones in vector order.
constexpr std::string_view kChatThreadTurns = R"sql(
  SELECT role, text, model, ms, tools, proposals, error, stopped
  FROM chat_messages WHERE thread_id = ?1 ORDER BY rowid ASC
)sql";

Result<std::vector<ChatTurn>> chat_thread_turns(store::Store& store, std::string_view thread_id) {
  KELM_TRY(auto lock, store::lock_store(store));
  KELM_TRY(auto statement, lock->prepare_cached(kChatThreadTurns));
  KELM_TRY_VOID(statement.bind(1, thread_id));
  std::vector<ChatTurn> out;
  while (true) {
    KELM_TRY(bool row, statement.step());
    if (!row) break;
    out.push_back(chat_turn_row(statement));
  }
  return out;
}

// On a known id only updated_at changes; the other values bound for the insert are discarded.
constexpr std::string_view kUpsertChatThread = R"sql(
  INSERT INTO chat_threads (id, account, agent_id, title, created_at, updated_at)
  VALUES (?1, ?2, ?3, ?4, ?5, ?6)
  ON CONFLICT(id) DO UPDATE SET updated_at = excluded.updated_at
)sql";
constexpr std::string_view kDeleteChatMessages = "DELETE FROM chat_messages WHERE thread_id = ?1";
constexpr std::string_view kInsertChatMessage = R"sql(
  INSERT INTO chat_messages (thread_id, role, text, model, ms, tools, proposals, error, stopped, at)
  VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10)
)sql";

// Saving two turns over a stored three deletes all three and inserts two, so the next listing
// counts 2. Turns are not merged: the caller must pass the whole conversation, and an empty vector
// leaves the thread with none.
Result<void> save_chat_thread(store::Store& store, const ChatThread& thread, const std::vector<ChatTurn>& turns,
                              std::string_view now) {
  KELM_TRY(auto lock, store::lock_store(store));
  KELM_TRY(auto transaction, store::Transaction::begin(lock.connection()));
  {
    KELM_TRY(auto upsert, lock->prepare(kUpsertChatThread));
    KELM_TRY_VOID(upsert.bind_all(thread.id, thread.account, thread.agent_id, thread.title, thread.created_at, now));
    KELM_TRY_VOID(upsert.run());
  }
  {
    KELM_TRY(auto remove, lock->prepare(kDeleteChatMessages));
    KELM_TRY_VOID(remove.bind(1, thread.id));
    KELM_TRY_VOID(remove.run());
  }
  // Prepared once and reused for each turn.
  KELM_TRY(auto insert, lock->prepare(kInsertChatMessage));
  for (const auto& turn : turns) {
    // SQLite refuses new bindings on a statement that was stepped and not reset, so the reset
    // precedes the binding.
    KELM_TRY_VOID(insert.reset());
    KELM_TRY_VOID(insert.bind_all(thread.id, turn.role, turn.text, turn.model, turn.ms, turn.tools, turn.proposals,
                                  turn.error, turn.stopped, now));
    KELM_TRY_VOID(insert.run());
  }
  return transaction.commit();
}

constexpr std::string_view kDeleteChatThread = "DELETE FROM chat_threads WHERE id = ?1";

Result<void> delete_chat_thread(store::Store& store, std::string_view thread_id) {
  KELM_TRY(auto lock, store::lock_store(store));
  KELM_TRY(auto transaction, store::Transaction::begin(lock.connection()));
  // Messages go first, so the thread row is never removed ahead of them. An unknown id matches no
  // rows in either table and still commits.
  for (std::string_view sql : {kDeleteChatMessages, kDeleteChatThread}) {
    KELM_TRY(auto statement, lock->prepare(sql));
    KELM_TRY_VOID(statement.bind(1, thread_id));
    KELM_TRY_VOID(statement.run());
  }
  return transaction.commit();
}

}  // namespace kelm::harness
