/*
 * Exercises the chat store against the database of the TestStore fixture. The tests write through
 * the public save and delete functions and check the result through the public reads. Raw SQL
 * appears only where those functions cannot reach: to read the message timestamps and to force an
 * insert to fail. Most data comes from two helpers that fix the id, account and agent, so repeated
 * saves land on one thread unless a test changes the id.
 */
#include "harness/chat_store.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "support/test_store.h"

namespace kelm::harness {
namespace {

class ChatStore : public store::fixture::TestStore {
 protected:
  // The last two values, "ignored" and 99, must not come back from a read: updated_at comes from
  // the save's `now` and turns from a count.
  static ChatThread thread(std::string title, std::string created) {
    return {"t1", "acct", "agent-1", std::move(title), std::move(created), "ignored", 99};
  }
  static ChatTurn turn(std::string role, std::string text) {
    return {std::move(role), std::move(text), std::nullopt, std::nullopt, std::nullopt, std::nullopt, false, false};
  }
};

TEST_F(ChatStore, ASecondSaveKeepsTheFirstTitleAndReplacesTheTurns) {
  ChatTurn reply = turn("assistant", "hello");
  reply.model = "qwen3:8b";
  reply.ms = 120;
  // Deliberately invalid JSON: it must come back unchanged, which shows the store does not parse
  // it.
  reply.tools = "not json";
  ASSERT_TRUE(save_chat_thread(store(), thread("First", "2026-01-01T00:00:00.000Z"),
                               {turn("user", "hi"), reply, turn("user", "more")}, "2026-01-02T00:00:00.000Z"));
  // Same id with a different title and creation time, and one turn fewer, so both the kept fields
  // and the replaced turns are visible.
  ASSERT_TRUE(save_chat_thread(store(), thread("Second", "2027-01-01T00:00:00.000Z"), {turn("user", "hi"), reply},
                               "2026-01-03T00:00:00.000Z"));
  auto threads = list_chat_threads(store(), "acct", "agent-1");
  ASSERT_TRUE(threads) << threads.error();
  ASSERT_EQ(threads->size(), 1u);
  EXPECT_EQ((*threads)[0].title, "First");
  EXPECT_EQ((*threads)[0].created_at, "2026-01-01T00:00:00.000Z");
  EXPECT_EQ((*threads)[0].updated_at, "2026-01-03T00:00:00.000Z");
  // Three turns were saved first and two now; appending would give 5.
  EXPECT_EQ((*threads)[0].turns, 2);
  auto turns = chat_thread_turns(store(), "t1");
  ASSERT_TRUE(turns);
  ASSERT_EQ(turns->size(), 2u);
  EXPECT_EQ((*turns)[1].tools, "not json");
  EXPECT_EQ((*turns)[1].ms, 120);
  EXPECT_EQ((*turns)[0].model, std::nullopt);
  // One distinct value means both remaining rows carry the second save's time.
  EXPECT_EQ(store::fixture::first_value(store(), "SELECT COUNT(DISTINCT at) FROM chat_messages"), "1");
}

TEST_F(ChatStore, ThreadsOfAnotherAgentOrAccountAreNotListed) {
  ASSERT_TRUE(save_chat_thread(store(), thread("T", "2026-01-01T00:00:00.000Z"), {}, "2026-01-01T00:00:00.000Z"));
  EXPECT_TRUE(list_chat_threads(store(), "acct", "agent-2")->empty());
  EXPECT_TRUE(list_chat_threads(store(), "other", "agent-1")->empty());
  // No turns were saved, so the count is 0 and not the 99 from the helper.
  EXPECT_EQ((*list_chat_threads(store(), "acct", "agent-1"))[0].turns, 0);
}

TEST_F(ChatStore, ALimitKeepsTheNewestThreads) {
  for (int i = 1; i <= 5; ++i) {
    ChatThread saved = thread("T", "c");
    // Separate ids make five threads; with the helper's "t1" each save would update the same row.
    saved.id = "t" + std::to_string(i);
    // The digit is appended after a zero, so the dates are well formed and ascending only while i
    // stays below 10.
    ASSERT_TRUE(save_chat_thread(store(), saved, {}, "2026-01-0" + std::to_string(i) + "T00:00:00.000Z"));
  }
  struct Case {
    std::optional<std::int64_t> limit;
    std::vector<std::string> ids;
  };
  // Covers no limit, one below the five threads, zero, which returns nothing, and one above five,
  // which returns them all.
  for (const Case& c : std::vector<Case>{{std::nullopt, {"t5", "t4", "t3", "t2", "t1"}},
                                         {2, {"t5", "t4"}},
                                         {0, {}},
                                         {9, {"t5", "t4", "t3", "t2", "t1"}}}) {
    auto threads = list_chat_threads(store(), "acct", "agent-1", c.limit);
    ASSERT_TRUE(threads) << threads.error();
    std::vector<std::string> ids;
    for (const auto& t : *threads) ids.push_back(t.id);
    EXPECT_EQ(ids, c.ids) << "limit " << c.limit.value_or(-1);
  }
}

TEST_F(ChatStore, AFailedSaveLeavesTheStoredConversation) {
  ASSERT_TRUE(save_chat_thread(store(), thread("T", "c"), {turn("user", "kept")}, "2026-01-01T00:00:00.000Z"));
  // The trigger rejects only the text 'bad', so the save fails after the thread update, the delete
  // and two inserts have already run. All of that has to be undone.
  exec(R"sql(CREATE TRIGGER third_fails BEFORE INSERT ON chat_messages
             WHEN NEW.text = 'bad' BEGIN SELECT RAISE(ABORT, 'third insert refused'); END)sql");
  auto saved = save_chat_thread(store(), thread("T", "c"), {turn("user", "a"), turn("user", "b"), turn("user", "bad")},
                                "2026-01-02T00:00:00.000Z");
  ASSERT_FALSE(saved);
  EXPECT_EQ(saved.error(), "third insert refused");
  auto turns = chat_thread_turns(store(), "t1");
  ASSERT_EQ(turns->size(), 1u);
  EXPECT_EQ((*turns)[0].text, "kept");
  // The old time shows that the thread row was rolled back along with the messages.
  EXPECT_EQ((*list_chat_threads(store(), "acct", "agent-1"))[0].updated_at, "2026-01-01T00:00:00.000Z");
}

TEST_F(ChatStore, DeletingRemovesTheThreadAndItsTurns) {
  ASSERT_TRUE(save_chat_thread(store(), thread("T", "c"), {turn("user", "x")}, "2026-01-01T00:00:00.000Z"));
  ASSERT_TRUE(delete_chat_thread(store(), "t1"));
  // An id that was never stored is a success, not an error.
  ASSERT_TRUE(delete_chat_thread(store(), "nothing"));
  EXPECT_TRUE(chat_thread_turns(store(), "t1")->empty());
  EXPECT_TRUE(list_chat_threads(store(), "acct", "agent-1")->empty());
}

}  // namespace
}  // namespace kelm::harness
