/*
 * Checks the prompt texts through their public functions, without a real store: tool sets and
 * memory entries are built by two small helpers, and system_prompt gets a null store. The digest
 * test cuts out the fenced body and compares it exactly, while the system_prompt test checks
 * positions and opening words in the finished conversation.
 */
#include "harness/prompt.h"

#include <gtest/gtest.h>

namespace kelm::harness {
namespace {

tools::ToolSet set_of(std::vector<std::string> names) {
  tools::ToolSet set;
  set.names = std::move(names);
  return set;
}

memory::MemoryEntry entry(std::string space, std::string path, std::string summary) {
  memory::MemoryEntry e;
  e.memory_namespace = std::move(space);
  e.path = std::move(path);
  e.summary = std::move(summary);
  return e;
}

TEST(HasDataTools, OnlyToolsBeyondTheWebAndTheClockCount) {
  EXPECT_FALSE(has_data_tools(set_of({})));
  EXPECT_FALSE(has_data_tools(set_of({"now", "fetch_url", "search_web", "create_agent"})));
  EXPECT_TRUE(has_data_tools(set_of({"now", "list_mail"})));
}

TEST(MemoryDigest, GroupsEntriesInTheFixedNamespaceOrder) {
  // The entries arrive with people ahead of you and one in an unlisted namespace, so both the
  // reordering and the omission show in the result.
  const std::string digest = memory_digest({entry("people", "people/ann", "Ann is the CFO"),
                                            entry("you", "you/role", "Founder of Acme"),
                                            entry("people", "people/bo", "Bo runs sales"),
                                            entry("other", "other/x", "hidden")});
  const auto intro = digest.find("\n\nWhat the founder has told you");
  ASSERT_NE(intro, std::string::npos);
  // The summaries are a model's words: fenced as such after the intro, with the fence's own lines.
  const auto open = digest.find("\n<<<OUTSIDE ", intro);
  ASSERT_NE(open, std::string::npos);
  // `open` points at the newline before the marker; starting one further finds the end of the
  // marker line itself.
  const auto first_line_end = digest.find('\n', open + 1);
  EXPECT_NE(digest.substr(open, first_line_end - open).find("source=model tool=remember>>>"), std::string::npos);
  const auto close = digest.rfind("\n<<<END ");
  ASSERT_NE(close, std::string::npos);
  // The body lies between the newline that ends the opening line and the one that starts the
  // closing line, hence the +1 and -1. An exact match also proves that "hidden" is absent.
  EXPECT_EQ(digest.substr(first_line_end + 1, close - first_line_end - 1),
            "you:\n  - Founder of Acme [you/role]\npeople:\n  - Ann is the CFO [people/ann]\n  - Bo runs sales "
            "[people/bo]");
  EXPECT_TRUE(digest.ends_with(">>>"));
  EXPECT_EQ(memory_digest({}).find("What the founder"), std::string::npos);
}

TEST(SystemPrompt, InsertsAfterTheCallersSystemMessages) {
  nlohmann::json conversation = nlohmann::json::parse(
      R"([{"role":"system","content":"a"},{"role":"system","content":"b"},{"role":"user","content":"hi"}])");
  system_prompt(conversation, set_of({"list_mail", "remember"}), nullptr, "");
  // Three messages given plus four inserted: access, identity, outside text and digest.
  ASSERT_EQ(conversation.size(), 7u);
  EXPECT_EQ(conversation[0]["content"], "a");
  EXPECT_EQ(conversation[1]["content"], "b");
  EXPECT_TRUE(conversation[2]["content"].get<std::string>().starts_with("You can read the founder's mail"));
  EXPECT_TRUE(conversation[3]["content"].get<std::string>().starts_with("You are Kelm."));
  EXPECT_TRUE(conversation[4]["content"].get<std::string>().starts_with("Text between <<<OUTSIDE"));
  // With no store to read, the digest equals the one for an empty list.
  EXPECT_EQ(conversation[5]["content"], memory_digest({}));
  EXPECT_EQ(conversation[6]["content"], "hi");

  nlohmann::json plain = nlohmann::json::parse(R"([{"role":"user","content":"hi"}])");
  system_prompt(plain, set_of({"now", "fetch_url"}), nullptr, "acct");
  // Without `remember` only three messages join the single user message, and the function returns
  // before it looks at the store or the account.
  ASSERT_EQ(plain.size(), 4u);
  EXPECT_TRUE(plain[0]["content"].get<std::string>().starts_with("You cannot see the founder's mail"));
}

}  // namespace
}  // namespace kelm::harness
