#include "tools/tool_table.h"

#include <gtest/gtest.h>

#include "model/agent_paths.h"
#include "platform/keychain.h"
#include "platform/keychain_memory.h"
#include "support/fake_program.h"
#include "support/temp_dir.h"

namespace kelm::tools {
namespace {

using nlohmann::json;

// No search key and no `claude` unless a test puts them there.
class ToolSetTest : public ::testing::Test {
 protected:
  void SetUp() override { model::set_claude_bin_override((dir_ / "no-claude").string()); }
  void TearDown() override { model::set_claude_bin_override(std::nullopt); }

  void with_claude() {
    claude_.emplace(dir_ / "bin", "claude");
    model::set_claude_bin_override((dir_ / "bin" / "claude").string());
  }
  void save_key(std::string_view key) { keyring_.put_raw(platform::keychain_service(), "brave-search", std::string(key)); }

  support::TempDir dir_;
  std::optional<support::FakeProgram> claude_;
  platform::MemoryKeychain keyring_;
  platform::KeychainBackendScope keyring_scope_{keyring_};
  // Any non-null pointer: the table only asks whether the store and the session are there.
  store::Store* store_ = reinterpret_cast<store::Store*>(0x1);
  cloud::AuthState* session_ = reinterpret_cast<cloud::AuthState*>(0x1);
};

std::string names_of(const ToolSet& set) {
  std::string joined;
  for (const auto& name : set.names) joined += (joined.empty() ? "" : " ") + name;
  return joined;
}

TEST_F(ToolSetTest, OffersWhatTheTierAndTheMachineAllowInTableOrder) {
  const std::string mail = "list_mail read_mail search_mail list_chains read_chain history_with";
  const std::string folder = "list_files read_file write_doc read_doc list_docs";
  struct Case {
    std::string_view name;
    Tier tier;
    bool store, session, folder;
    std::vector<std::string> scopes;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"corpus, store only", Tier::kCorpus, true, false, false, {}, mail},
      {"no store: no mail tools", Tier::kCorpus, false, false, false, {}, ""},
      {"scopes without a session", Tier::kCorpus, false, false, false, {"kelm.tasks.read", "kelm.calendar.read"}, ""},
      {"a session without scopes", Tier::kCorpus, false, true, false, {}, ""},
      {"write scope alone", Tier::kCorpus, false, true, false, {"kelm.tasks.write"}, "create_task update_task"},
      {"read scope alone", Tier::kCorpus, false, true, false, {"kelm.tasks.read"}, "list_tasks read_task"},
      {"scopes compared exactly", Tier::kCorpus, false, true, false, {"Kelm.Tasks.Read", "kelm.brief.read "}, ""},
      {"brief and calendar", Tier::kCorpus, false, true, false, {"kelm.calendar.read", "kelm.brief.read"},
       "read_brief list_events"},
      {"reach without key or claude", Tier::kReach, true, false, false, {}, mail + " fetch_url"},
      {"reach with a folder: no folder tools", Tier::kReach, false, false, true, {}, "fetch_url"},
      {"pipeline with a folder, no claude", Tier::kPipeline, false, false, true, {}, "fetch_url " + folder},
      {"corpus with a folder", Tier::kCorpus, false, false, true, {}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ToolContext context;
    context.store = c.store ? store_ : nullptr;
    context.session = c.session ? session_ : nullptr;
    context.granted_scopes = c.scopes;
    if (c.folder) context.folder = dir_.path();
    const ToolSet set = build_tool_set(c.tier, context);
    EXPECT_EQ(names_of(set), c.want);
    EXPECT_EQ(set.tier, c.tier);
    ASSERT_EQ(set.definitions.size(), set.names.size());
  }
}

TEST_F(ToolSetTest, SearchNeedsAKeyOrClaudeAndAskClaudeNeedsBoth) {
  ToolContext context;
  context.folder = dir_.path();
  EXPECT_EQ(names_of(build_tool_set(Tier::kPipeline, context)),
            "fetch_url list_files read_file write_doc read_doc list_docs");
  save_key("   ");  // blank counts as none
  EXPECT_EQ(build_tool_set(Tier::kReach, context).names, std::vector<std::string>{"fetch_url"});
  save_key("  key-1 ");
  EXPECT_EQ(names_of(build_tool_set(Tier::kReach, context)), "search_web fetch_url");
  EXPECT_EQ(search_key(), "key-1");
  keyring_.put_raw(platform::keychain_service(), "brave-search", "");
  with_claude();
  EXPECT_EQ(names_of(build_tool_set(Tier::kPipeline, context)),
            "search_web fetch_url list_files read_file write_doc read_doc list_docs ask_claude");
  context.folder.reset();
  EXPECT_EQ(names_of(build_tool_set(Tier::kPipeline, context)), "search_web fetch_url");
}

TEST_F(ToolSetTest, DefinitionsCarryNameDescriptionAndSchemaWithSortedKeys) {
  ToolContext context;
  context.store = store_;
  const ToolSet set = build_tool_set(Tier::kCorpus, context);
  ASSERT_FALSE(set.definitions.empty());
  EXPECT_EQ(set.definitions[0].dump(),
            R"({"function":{"description":"List the founder's messages, newest first. Set preview=true to get the first lines of each body too \u2014 use that to triage, instead of opening messages one by one.","name":"list_mail","parameters":{"properties":{"limit":{"description":"Max messages. Default 10.","type":"integer"},"preview":{"description":"Include the start of each body.","type":"boolean"},"unread_only":{"description":"Only unread.","type":"boolean"}},"type":"object"}},"type":"function"})"_json.dump());
}

TEST(ToolParameters, SchemasAsTheModelReadsThem) {
  struct Case {
    std::string_view tool;
    std::string_view want;
  };
  const Case cases[] = {
      {"read_brief", R"({"properties":{},"type":"object"})"},
      {"list_docs", R"({"properties":{},"type":"object"})"},
      {"delegate", R"({"properties":{},"type":"object"})"},
      {"List_mail", R"({"properties":{},"type":"object"})"},
      {"read_mail", R"({"properties":{"id":{"type":"string"}},"required":["id"],"type":"object"})"},
      {"update_task",
       R"({"properties":{"due_date":{"description":"A day, YYYY-MM-DD.","type":"string"},"id":{"type":"string"},"priority":{"enum":["low","normal","high"],"type":"string"},"state":{"enum":["todo","doing","done"],"type":"string"}},"required":["id"],"type":"object"})"},
      {"create_task",
       R"({"properties":{"description":{"description":"What it actually means.","type":"string"},"due_date":{"description":"A day, YYYY-MM-DD.","type":"string"},"priority":{"description":"Default normal.","enum":["low","normal","high"],"type":"string"},"title":{"description":"The next physical, visible action. Not `Follow up with Theo`.","type":"string"}},"required":["title"],"type":"object"})"},
      {"write_doc",
       R"({"properties":{"content":{"type":"string"},"name":{"description":"Filename, e.g. chase-invoice.md","type":"string"}},"required":["name","content"],"type":"object"})"},
      {"history_with",
       R"({"properties":{"email":{"description":"Their address.","type":"string"},"limit":{"description":"Max messages. Default 15.","type":"integer"}},"required":["email"],"type":"object"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.tool);
    EXPECT_EQ(tool_parameters(c.tool).dump(), json::parse(c.want).dump());
  }
}

TEST(ToolTable, OutsideKindsFenceOthersText) {
  EXPECT_EQ(tool_outside_kind("read_mail"), OutsideKind::Mail);
  EXPECT_EQ(tool_outside_kind("list_events"), OutsideKind::Calendar);
  EXPECT_EQ(tool_outside_kind("fetch_url"), OutsideKind::Web);
  EXPECT_EQ(tool_outside_kind("read_file"), OutsideKind::File);
  EXPECT_EQ(tool_outside_kind("ask_claude"), OutsideKind::Model);
  EXPECT_EQ(tool_outside_kind("read_doc"), std::nullopt);
  EXPECT_EQ(tool_outside_kind("list_tasks"), std::nullopt);
  EXPECT_EQ(tool_outside_kind("no_such_tool"), std::nullopt);
}

}  // namespace
}  // namespace kelm::tools
