/*
 * Checks which tools a turn is offered, how they are described to the model and which results are
 * fenced. The fixture tests run build_tool_set against a controlled machine: an in-memory
 * keychain, a path override for the command-line agent and a temporary folder, with pointers that
 * only have to be non-null. The plain tests need none of that, since they read the static table
 * and the schemas alone. Expected names, texts and schemas are written out in full, so a change to
 * an entry in the table has to be repeated here. Order is part of what is checked, both between
 * tools and between the keys of a schema.
 */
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
  // Points the lookup at a path in the temporary folder where nothing is created, so a real
  // program installed on the machine that runs the tests cannot change the offered tools.
  void SetUp() override { model::set_claude_bin_override((dir_ / "no-claude").string()); }
  // The override is set through a free function and would outlive the fixture object; clearing it
  // keeps it from reaching later tests.
  void TearDown() override { model::set_claude_bin_override(std::nullopt); }

  // Has to be called from a test body, after SetUp, which would otherwise replace this override
  // with the missing path. It makes ask_claude possible when a folder is attached, and search_web
  // even without a key.
  void with_claude() {
    claude_.emplace(dir_ / "bin", "claude");
    model::set_claude_bin_override((dir_ / "bin" / "claude").string());
  }
  // Writes under the same service and account that search_key reads. The account name is repeated
  // as a literal because the constant in the source file has internal linkage.
  void save_key(std::string_view key) { keyring_.put_raw(platform::keychain_service(), "brave-search", std::string(key)); }

  // Declared first and so destroyed last: the fake program placed inside this folder goes away
  // before the folder does.
  support::TempDir dir_;
  // Empty until with_claude fills it, and held as a member so that the fake program lasts until
  // the end of the test.
  std::optional<support::FakeProgram> claude_;
  platform::MemoryKeychain keyring_;
  // Built from keyring_, so it has to be declared after it. Members are destroyed in reverse
  // order, which ends the scope while the keychain still exists.
  platform::KeychainBackendScope keyring_scope_{keyring_};
  // Any non-null pointer: the table only asks whether the store and the session are there.
  store::Store* store_ = reinterpret_cast<store::Store*>(0x1);
  // Must not be dereferenced. has_scope compares it with null and then looks only at the granted
  // scopes.
  cloud::AuthState* session_ = reinterpret_cast<cloud::AuthState*>(0x1);
};

// Joins the names with single spaces, for example "now fetch_url", so one comparison covers
// content, order and count, and a failure prints the whole list. An empty set gives an empty
// string.
std::string names_of(const ToolSet& set) {
  std::string joined;
  for (const auto& name : set.names) joined += (joined.empty() ? "" : " ") + name;
  return joined;
}

// Runs one context per case and compares the full list of names, so an extra tool fails as surely
// as a missing or misplaced one.
TEST_F(ToolSetTest, OffersWhatTheTierAndTheMachineAllowInTableOrder) {
  const std::string chains = "list_mail read_mail search_mail list_chains read_chain history_with";
  // now needs no store, yet it stands between history_with and read_memory because the table lists
  // it there; a set follows the table and does not group tools by rule.
  const std::string store_tools = chains + " now read_memory remember";
  // ask_claude is absent although it needs a folder too: these cases run without the command-line
  // agent.
  const std::string folder = "list_files read_file write_doc read_doc list_docs";
  struct Case {
    std::string_view name;
    Tier tier;
    // Whether the context gets a store pointer, a session pointer and an attached folder.
    bool store, session, folder;
    std::vector<std::string> scopes;
    std::string want;
  };
  // The cases vary one condition at a time where they can. With reach and a store but no key and
  // no agent, fetch_url passes as always available while search_web drops out. A folder adds
  // nothing below the pipeline tier. In the case with every scope, the scopes are granted in a
  // different order from the table, and the result still follows the table.
  const std::vector<Case> cases = {
      {"corpus, store only", Tier::kCorpus, true, false, false, {}, store_tools},
      {"no store: only the clock", Tier::kCorpus, false, false, false, {}, "now"},
      {"scopes without a session", Tier::kCorpus, false, false, false,
       {"kelm.tasks.read", "kelm.calendar.read", "kelm.contacts.read"}, "now"},
      {"a session without scopes", Tier::kCorpus, false, true, false, {}, "now"},
      {"write scope alone", Tier::kCorpus, false, true, false, {"kelm.tasks.write"}, "now create_task update_task"},
      {"read scope alone", Tier::kCorpus, false, true, false, {"kelm.tasks.read"}, "now list_tasks read_task"},
      {"contacts", Tier::kCorpus, false, true, false, {"kelm.contacts.read"}, "now list_people read_person"},
      {"scopes compared exactly", Tier::kCorpus, false, true, false,
       {"Kelm.Tasks.Read", "kelm.brief.read ", "kelm.contacts.write"}, "now"},
      {"brief and calendar", Tier::kCorpus, false, true, false, {"kelm.calendar.read", "kelm.brief.read"},
       "now read_brief list_events"},
      {"every scope", Tier::kCorpus, true, true, false,
       {"kelm.calendar.read", "kelm.brief.read", "kelm.contacts.read", "kelm.tasks.write", "kelm.tasks.read"},
       store_tools + " list_tasks read_task create_task update_task list_people read_person read_brief list_events"},
      {"reach without key or claude", Tier::kReach, true, false, false, {}, store_tools + " fetch_url"},
      {"reach with a folder: no folder tools", Tier::kReach, false, false, true, {}, "now fetch_url"},
      {"pipeline with a folder, no claude", Tier::kPipeline, false, false, true, {}, "now fetch_url " + folder},
      {"corpus with a folder", Tier::kCorpus, false, false, true, {}, "now"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ToolContext context;
    // The placeholder pointers stand for an open store and a signed-in session; null is what turns
    // the rules off.
    context.store = c.store ? store_ : nullptr;
    context.session = c.session ? session_ : nullptr;
    context.granted_scopes = c.scopes;
    // Left unset otherwise, because the rule asks whether the optional holds a value and not
    // whether the path is empty.
    if (c.folder) context.folder = dir_.path();
    const ToolSet set = build_tool_set(c.tier, context);
    EXPECT_EQ(names_of(set), c.want);
    EXPECT_EQ(set.tier, c.tier);
    // An assertion that stops the test, since the loop below uses positions in names to index
    // definitions.
    ASSERT_EQ(set.definitions.size(), set.names.size());
    for (std::size_t i = 0; i < set.names.size(); ++i) {
      // Ties each definition to the name at the same position, so the allow-list and what the
      // model is shown cannot drift apart.
      EXPECT_EQ(set.definitions[i]["function"]["name"], set.names[i]);
    }
  }
}

// Covers the rule for create_agent: an acting agent, the "cos" role or the permission flag, and a
// depth below 2.
TEST_F(ToolSetTest, CreateAgentNeedsAnActingAgentWithTheRightAboveTheDepthLimit) {
  // Fills only the three fields the rule reads; the rest of the agent keeps its defaults.
  auto acting = [](std::string role, bool may_create, std::int64_t depth) {
    agents::Agent agent;
    agent.role = std::move(role);
    agent.can_create_agents = may_create;
    agent.depth = depth;
    return agent;
  };
  struct Case {
    std::string_view name;
    std::optional<agents::Agent> agent;
    bool offered;
  };
  // Both ways to the right are tried on each side of the limit. The "cos" agent at depth 2 shows
  // that the role does not lift the limit: the right is there, but 2 < 2 is false.
  const Case cases[] = {
      {"chief of staff at depth 0", acting("cos", false, 0), true},
      {"worker allowed, depth 1", acting("worker", true, 1), true},
      {"worker allowed, depth 2", acting("worker", true, 2), false},
      {"chief of staff at depth 2", acting("cos", false, 2), false},
      {"worker without the flag", acting("worker", false, 0), false},
      {"role compared exactly", acting("COS", false, 0), false},
      {"no acting agent", std::nullopt, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ToolContext context;
    // For the last case this copies an empty optional, so the rule sees no acting agent at all.
    context.acting_agent = c.agent;
    // Every tier: the tool's minimum is corpus.
    for (Tier tier : {Tier::kCorpus, Tier::kReach, Tier::kPipeline}) {
      // With no store, session or folder, little else is offered: now at the corpus tier, and
      // fetch_url as well from reach upwards.
      const ToolSet set = build_tool_set(tier, context);
      // create_agent is the last entry of the table, so when it is offered it has to be the last
      // name. The test for empty comes first because back() on an empty vector is undefined. The
      // joined names are printed if the check fails.
      EXPECT_EQ(!set.names.empty() && set.names.back() == "create_agent", c.offered) << names_of(set);
    }
  }
}

// Pins one complete definition, from the outer type down to the parameter descriptions.
TEST_F(ToolSetTest, DefinitionsCarryNameDescriptionAndSchemaWithSortedKeys) {
  ToolContext context;
  // The store is what opens the mail tools, which makes list_mail, the table's first entry, the
  // first definition of the set.
  context.store = store_;
  const ToolSet set = build_tool_set(Tier::kCorpus, context);
  // Guards the access to element 0 below.
  ASSERT_FALSE(set.definitions.empty());
  // The raw string holds the dash as a JSON escape. Parsing turns it into the character itself and
  // dumping writes it as it writes the table's own text, so the two sides can be compared as
  // strings.
  EXPECT_EQ(set.definitions[0].dump(),
            R"({"function":{"description":"List the founder's messages, newest first. Set preview=true to get the first lines of each body too \u2014 use that to triage, instead of opening messages one by one.","name":"list_mail","parameters":{"properties":{"limit":{"description":"Max messages. Default 10.","type":"integer"},"preview":{"description":"Include the start of each body.","type":"boolean"},"unread_only":{"description":"Only unread.","type":"boolean"}},"type":"object"}},"type":"function"})"_json.dump());
}

// Meets every availability rule at once and checks that the set then equals the table, entry by
// entry.
TEST_F(ToolSetTest, EveryToolOfTheFullSetIsDefinedFromItsEntryAndSchema) {
  // Needed for ask_claude, which accepts no substitute. search_web would be offered with either
  // this or the key below.
  with_claude();
  save_key("key");
  ToolContext context;
  context.store = store_;
  context.session = session_;
  // One scope for each account rule, and the calendar scope for list_events, whose table entry
  // names no scope itself.
  context.granted_scopes = {"kelm.tasks.read", "kelm.tasks.write", "kelm.contacts.read", "kelm.brief.read",
                            "kelm.calendar.read"};
  context.folder = dir_.path();
  agents::Agent chief;
  // The role alone gives the right to create agents. The depth stays at its default, which has to
  // be below 2 for create_agent to appear in the set.
  chief.role = "cos";
  context.acting_agent = chief;
  // The highest minimum tier in the table, so no entry is dropped by the tier test.
  const ToolSet set = build_tool_set(Tier::kPipeline, context);
  const auto& table = tool_table();
  // A set only ever leaves entries out, so equal sizes mean that nothing was dropped. It stops the
  // test on failure because the loop indexes the set by table position.
  ASSERT_EQ(set.names.size(), table.size());
  for (std::size_t i = 0; i < table.size(); ++i) {
    SCOPED_TRACE(table[i].name);
    EXPECT_EQ(set.names[i], table[i].name);
    // Put together as text with the keys already in byte order: function before type, and
    // description, name, parameters inside. Comparing it with the dump therefore checks the order
    // of the keys as well as their values. Dumping the description and the name as JSON adds the
    // quotes and escapes they need.
    const std::string want = R"({"function":{"description":)" + json(table[i].description).dump() +
                             R"(,"name":)" + json(table[i].name).dump() + R"(,"parameters":)" +
                             tool_parameters(table[i].name).dump() + R"(},"type":"function"})";
    EXPECT_EQ(set.definitions[i].dump(), want);
  }
}

// Compares the table with a second full copy of its entries, position by position. Adding, moving
// or rewording a tool means editing both.
TEST(ToolTable, HoldsTheTwentySixToolsInTheirOrderWithTheirRules) {
  // Holds the same facts as ToolSpec in another order, with the long description last.
  struct Entry {
    std::string_view name;
    ToolGroup group;
    std::string_view scope;
    Tier minimum_tier;
    std::optional<OutsideKind> outside_kind;
    std::string_view description;
  };
  const Entry want[] = {
      {"list_mail", ToolGroup::kIndex, "", Tier::kCorpus, OutsideKind::Mail,
       "List the founder's messages, newest first. Set preview=true to get the first lines of each body too \u2014 use that to triage, instead of opening messages one by one."},
      {"read_mail", ToolGroup::kIndex, "", Tier::kCorpus, OutsideKind::Mail,
       "Read one message in full, by id from list_mail."},
      {"search_mail", ToolGroup::kIndex, "", Tier::kCorpus, OutsideKind::Mail,
       "Find messages by words in the sender, subject or body. Searches every message this machine holds, including ones Kelm's servers have already deleted."},
      {"list_chains", ToolGroup::kIndex, "", Tier::kCorpus, OutsideKind::Mail,
       "List conversations, most recently active first, with a rolling summary of each. Start here: one chain summary is worth twenty message headers."},
      {"read_chain", ToolGroup::kIndex, "", Tier::kCorpus, OutsideKind::Mail,
       "Read one conversation: its summary and its messages in order, by id from list_chains."},
      {"history_with", ToolGroup::kIndex, "", Tier::kCorpus, OutsideKind::Mail,
       "Every message to or from one email address, newest first. Use this before writing to someone, to see what was already said."},
      {"now", ToolGroup::kAlways, "", Tier::kCorpus, std::nullopt,
       "Today's date and the current time. Call this before reasoning about anything dated \u2014 you do not otherwise know what day it is."},
      {"read_memory", ToolGroup::kIndex, "", Tier::kCorpus, OutsideKind::Model,
       "Look up what you know about the founder. A path like `people/orla` returns the detail behind a fact; a namespace (you, people, areas, preferences) lists its summaries; no path lists everything you know."},
      {"remember", ToolGroup::kIndex, "", Tier::kCorpus, std::nullopt,
       "Keep something the founder just told you about themselves, a person, an area of their work, or a preference. Pass `quote` set to their exact words \u2014 you can only keep what they actually stated, not what you inferred."},
      {"list_tasks", ToolGroup::kAccountScope, "kelm.tasks.read", Tier::kCorpus, std::nullopt,
       "The founder's tasks. Use `state` to filter: todo, doing, done."},
      {"read_task", ToolGroup::kAccountScope, "kelm.tasks.read", Tier::kCorpus, std::nullopt,
       "One task in full, by id from list_tasks, with its timeline."},
      {"create_task", ToolGroup::kAccountScope, "kelm.tasks.write", Tier::kCorpus, std::nullopt,
       "Add a task to the founder's list. Title it as the next PHYSICAL, VISIBLE action \u2014 cover the person's name with your thumb, and if nothing is left the title says nothing."},
      {"update_task", ToolGroup::kAccountScope, "kelm.tasks.write", Tier::kCorpus, std::nullopt,
       "Change a task's state, priority or due date. States: todo, doing, done."},
      {"list_people", ToolGroup::kAccountScope, "kelm.contacts.read", Tier::kCorpus, std::nullopt,
       "People the founder knows, most recently in touch first."},
      {"read_person", ToolGroup::kAccountScope, "kelm.contacts.read", Tier::kCorpus, OutsideKind::Mail,
       "One person in full, by id from list_people: company, role, and history."},
      {"read_brief", ToolGroup::kAccountScope, "kelm.brief.read", Tier::kCorpus, std::nullopt,
       "This morning's brief: what happened overnight, and what Kelm already did."},
      {"list_events", ToolGroup::kCalendarScope, "", Tier::kCorpus, OutsideKind::Calendar,
       "Calendar events, soonest first. Who the founder is meeting and when."},
      {"search_web", ToolGroup::kSearchBackend, "", Tier::kReach, OutsideKind::Web,
       "Search the web and get an answer with sources. Slower than everything else here \u2014 use it for facts that are not in the founder's own data."},
      {"fetch_url", ToolGroup::kAlways, "", Tier::kReach, OutsideKind::Web,
       "Read one public web page as text, by URL. Public hosts only."},
      {"list_files", ToolGroup::kFolder, "", Tier::kPipeline, std::nullopt,
       "Every file in the attached folder, with its size. Start here before reading one."},
      {"read_file", ToolGroup::kFolder, "", Tier::kPipeline, OutsideKind::File,
       "Read any text file in the attached folder, by path from list_files."},
      {"write_doc", ToolGroup::kFolder, "", Tier::kPipeline, std::nullopt,
       "Write a document. Extensions: md, txt, csv, json. Overwrites if it exists."},
      {"read_doc", ToolGroup::kFolder, "", Tier::kPipeline, OutsideKind::File,
       "Read a document written earlier."},
      {"list_docs", ToolGroup::kFolder, "", Tier::kPipeline, std::nullopt,
       "List documents in the folder."},
      {"ask_claude", ToolGroup::kFolderAndClaude, "", Tier::kPipeline, OutsideKind::Model,
       "Ask Claude, a much stronger model, for help. Slow \u2014 use only when the task is beyond you or needs judgement you do not have. Claude sees the same folder."},
      {"create_agent", ToolGroup::kAgentCreation, "", Tier::kCorpus, std::nullopt,
       "Create an agent to carry a piece of work. Give it a narrow remit and the lowest tier that can do the job. The founder sees it before it runs."},
  };
  const auto& table = tool_table();
  // Stops on a different size, since the loop reads both lists at the same index.
  ASSERT_EQ(table.size(), std::size(want));
  for (std::size_t i = 0; i < table.size(); ++i) {
    SCOPED_TRACE(want[i].name);
    EXPECT_EQ(table[i].name, want[i].name);
    EXPECT_EQ(table[i].group, want[i].group);
    EXPECT_EQ(table[i].scope, want[i].scope);
    EXPECT_EQ(table[i].minimum_tier, want[i].minimum_tier);
    // Two empty optionals are equal, and an empty one differs from any kind, so this also catches
    // a kind given to a tool that should have none.
    EXPECT_EQ(table[i].outside_kind, want[i].outside_kind);
    EXPECT_EQ(table[i].description, want[i].description);
    // Asks again by name, which checks that the lookup finds this very entry and not only that the
    // entry is right.
    EXPECT_EQ(tool_outside_kind(want[i].name), want[i].outside_kind);
  }
}

// Holds the exact schema text of each tool, including those without parameters.
TEST(ToolParameters, SchemasAsTheModelReadsThemWithSortedKeys) {
  struct Case {
    std::string_view tool;
    std::string_view want;
  };
  // The properties are in byte order, while "required" and "enum" keep the order of the schema
  // table. remember shows all three: its properties start with detail, its required list is
  // namespace, path, summary, and its enum starts with you. Parameters without a description, such
  // as the id of read_mail, have only a type.
  const Case cases[] = {
      {"list_mail", R"({"properties":{"limit":{"description":"Max messages. Default 10.","type":"integer"},"preview":{"description":"Include the start of each body.","type":"boolean"},"unread_only":{"description":"Only unread.","type":"boolean"}},"type":"object"})"},
      {"read_mail", R"({"properties":{"id":{"type":"string"}},"required":["id"],"type":"object"})"},
      {"search_mail", R"({"properties":{"query":{"type":"string"}},"required":["query"],"type":"object"})"},
      {"list_chains", R"({"properties":{"limit":{"description":"Max conversations. Default 15.","type":"integer"}},"type":"object"})"},
      {"read_chain", R"({"properties":{"id":{"type":"string"}},"required":["id"],"type":"object"})"},
      {"history_with", R"({"properties":{"email":{"description":"Their address.","type":"string"},"limit":{"description":"Max messages. Default 15.","type":"integer"}},"required":["email"],"type":"object"})"},
      {"now", R"({"properties":{},"type":"object"})"},
      {"read_memory", R"({"properties":{"path":{"description":"A fact path (`people/orla`), a namespace (`people`), or omit for everything you know.","type":"string"}},"type":"object"})"},
      {"remember", R"({"properties":{"detail":{"description":"Optional. The fact plus the situation it was said in, e.g. `co-founder; said while explaining a PKR 180k transfer`.","type":"string"},"gap_id":{"description":"The id of a gap the founder just answered, if this is that answer.","type":"string"},"namespace":{"description":"you = about the founder; people = someone they know; areas = a part of their work; preferences = how they like things done.","enum":["you","people","areas","preferences"],"type":"string"},"path":{"description":"A short name for what this is about, e.g. `Orla` or `email-tone`.","type":"string"},"quote":{"description":"The founder's own words that state this, copied exactly. Required unless you are answering a gap.","type":"string"},"summary":{"description":"One line, the fact itself, e.g. `Orla is a co-founder`.","type":"string"}},"required":["namespace","path","summary"],"type":"object"})"},
      {"list_tasks", R"({"properties":{"limit":{"description":"Max tasks. Default 25.","type":"integer"},"state":{"description":"Only tasks in this state.","enum":["todo","doing","done"],"type":"string"}},"type":"object"})"},
      {"read_task", R"({"properties":{"id":{"type":"string"}},"required":["id"],"type":"object"})"},
      {"create_task", R"({"properties":{"description":{"description":"What it actually means.","type":"string"},"due_date":{"description":"A day, YYYY-MM-DD.","type":"string"},"priority":{"description":"Default normal.","enum":["low","normal","high"],"type":"string"},"title":{"description":"The next physical, visible action. Not `Follow up with Theo`.","type":"string"}},"required":["title"],"type":"object"})"},
      {"update_task", R"({"properties":{"due_date":{"description":"A day, YYYY-MM-DD.","type":"string"},"id":{"type":"string"},"priority":{"enum":["low","normal","high"],"type":"string"},"state":{"enum":["todo","doing","done"],"type":"string"}},"required":["id"],"type":"object"})"},
      {"list_people", R"({"properties":{"limit":{"description":"Max people. Default 25.","type":"integer"}},"type":"object"})"},
      {"read_person", R"({"properties":{"id":{"type":"string"}},"required":["id"],"type":"object"})"},
      {"read_brief", R"({"properties":{},"type":"object"})"},
      {"list_events", R"({"properties":{"days":{"description":"How far ahead. Default 7.","type":"integer"}},"type":"object"})"},
      {"search_web", R"({"properties":{"query":{"description":"What you want to know.","type":"string"}},"required":["query"],"type":"object"})"},
      {"fetch_url", R"({"properties":{"url":{"description":"An http or https URL.","type":"string"}},"required":["url"],"type":"object"})"},
      {"list_files", R"({"properties":{"subfolder":{"description":"Only inside this folder.","type":"string"}},"type":"object"})"},
      {"read_file", R"({"properties":{"path":{"description":"Relative to the attached folder.","type":"string"}},"required":["path"],"type":"object"})"},
      {"write_doc", R"({"properties":{"content":{"type":"string"},"name":{"description":"Filename, e.g. chase-invoice.md","type":"string"}},"required":["name","content"],"type":"object"})"},
      {"read_doc", R"({"properties":{"name":{"type":"string"}},"required":["name"],"type":"object"})"},
      {"list_docs", R"({"properties":{},"type":"object"})"},
      {"ask_claude", R"({"properties":{"question":{"description":"Everything Claude needs. It cannot see this conversation.","type":"string"}},"required":["question"],"type":"object"})"},
      {"create_agent", R"({"properties":{"name":{"description":"Short, e.g. `Invoice chaser`.","type":"string"},"prompt":{"description":"Its instructions. Be specific.","type":"string"},"remit":{"description":"What it is for, in one sentence.","type":"string"},"tier":{"description":"corpus = mail only. pipeline = mail and the attached folder. Choose the lowest that works.","enum":["corpus","reach","pipeline"],"type":"string"}},"required":["name","remit","prompt","tier"],"type":"object"})"},
      // Names outside the table, the harness's own delegate among them, have no parameters.
      {"delegate", R"({"properties":{},"type":"object"})"},
      {"List_mail", R"({"properties":{},"type":"object"})"},
      {"now ", R"({"properties":{},"type":"object"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.tool);
    // The dump is compared as text: its member order is the order the model receives.
    EXPECT_EQ(tool_parameters(c.tool).dump(), c.want);
  }
  // The 3 are the names outside the table at the end of the list. With 26 tools that makes 29
  // cases, so a tool added to the table without a schema case fails here.
  EXPECT_EQ(std::size(cases), tool_table().size() + 3);
}

// Takes at least one tool for each kind of outside text, then names that give none.
TEST(ToolTable, OutsideKindsFenceOthersText) {
  EXPECT_EQ(tool_outside_kind("read_mail"), OutsideKind::Mail);
  EXPECT_EQ(tool_outside_kind("list_events"), OutsideKind::Calendar);
  EXPECT_EQ(tool_outside_kind("fetch_url"), OutsideKind::Web);
  EXPECT_EQ(tool_outside_kind("read_file"), OutsideKind::File);
  EXPECT_EQ(tool_outside_kind("ask_claude"), OutsideKind::Model);
  // Text a model wrote earlier comes back fenced too.
  EXPECT_EQ(tool_outside_kind("read_doc"), OutsideKind::File);
  EXPECT_EQ(tool_outside_kind("read_memory"), OutsideKind::Model);
  // These tools are in the table but carry no kind, so their results are not fenced.
  EXPECT_EQ(tool_outside_kind("remember"), std::nullopt);
  EXPECT_EQ(tool_outside_kind("list_tasks"), std::nullopt);
  // The same answer by another path: the name is not found, and the lookup returns none without an
  // entry to read.
  EXPECT_EQ(tool_outside_kind("no_such_tool"), std::nullopt);
}

}  // namespace
}  // namespace kelm::tools
