/*
 * Decides which tools an agent turn is offered and describes them to the model as JSON function
 * definitions. Two static tables hold the data: one has a tool's text, tier and availability rule,
 * the other its parameters, and the tool's name is the only link between them. Building a set
 * walks the first table in order, drops entries by tier and then by availability, and asks the
 * second for the schema of those that remain. The small lookups at the end answer questions about
 * a tool name, a granted scope or the saved search key without needing a set.
 */
#include "tools/tool_table.h"

#include <algorithm>

#include "core/text.h"
#include "model/cli_agents.h"
#include "platform/keychain.h"

namespace kelm::tools {

namespace {

using json = nlohmann::json;

// The keychain account the key is read from. Whatever saves the key has to use the same name, or
// search_key finds nothing.
constexpr std::string_view kSearchKeyAccount = "brave-search";

// The descriptions are part of the behaviour: the model reads them to choose a tool.
const std::vector<ToolSpec> kTable = {
    {"list_mail",
     "List the founder's messages, newest first. Set preview=true to get the first lines of each body too \u2014 "
     "use that to triage, instead of opening messages one by one.",
     ToolGroup::kIndex, "", Tier::kCorpus, OutsideKind::Mail},
    {"read_mail", "Read one message in full, by id from list_mail.", ToolGroup::kIndex, "", Tier::kCorpus,
     OutsideKind::Mail},
    {"search_mail",
     "Find messages by words in the sender, subject or body. Searches every message this machine holds, including "
     "ones Kelm's servers have already deleted.",
     ToolGroup::kIndex, "", Tier::kCorpus, OutsideKind::Mail},
    {"list_chains",
     "List conversations, most recently active first, with a rolling summary of each. Start here: one chain "
     "summary is worth twenty message headers.",
     ToolGroup::kIndex, "", Tier::kCorpus, OutsideKind::Mail},
    {"read_chain", "Read one conversation: its summary and its messages in order, by id from list_chains.",
     ToolGroup::kIndex, "", Tier::kCorpus, OutsideKind::Mail},
    {"history_with",
     "Every message to or from one email address, newest first. Use this before writing to someone, to see what "
     "was already said.",
     ToolGroup::kIndex, "", Tier::kCorpus, OutsideKind::Mail},
    {"now",
     "Today's date and the current time. Call this before reasoning about anything dated \u2014 you do not "
     "otherwise know what day it is.",
     ToolGroup::kAlways, "", Tier::kCorpus, std::nullopt},
    // A model wrote the summaries kept in memory, maybe while it read someone else's text: they
    // come back fenced as a model's, with the founder's words beside them.
    {"read_memory",
     "Look up what you know about the founder. A path like `people/orla` returns the detail behind a fact; a "
     "namespace (you, people, areas, preferences) lists its summaries; no path lists everything you know.",
     ToolGroup::kIndex, "", Tier::kCorpus, OutsideKind::Model},
    {"remember",
     "Keep something the founder just told you about themselves, a person, an area of their work, or a "
     "preference. Pass `quote` set to their exact words \u2014 you can only keep what they actually stated, not "
     "what you inferred.",
     ToolGroup::kIndex, "", Tier::kCorpus, std::nullopt},
    {"list_tasks", "The founder's tasks. Use `state` to filter: todo, doing, done.", ToolGroup::kAccountScope,
     "kelm.tasks.read", Tier::kCorpus, std::nullopt},
    {"read_task", "One task in full, by id from list_tasks, with its timeline.", ToolGroup::kAccountScope,
     "kelm.tasks.read", Tier::kCorpus, std::nullopt},
    {"create_task",
     "Add a task to the founder's list. Title it as the next PHYSICAL, VISIBLE action \u2014 cover the person's "
     "name with your thumb, and if nothing is left the title says nothing.",
     ToolGroup::kAccountScope, "kelm.tasks.write", Tier::kCorpus, std::nullopt},
    {"update_task", "Change a task's state, priority or due date. States: todo, doing, done.",
     ToolGroup::kAccountScope, "kelm.tasks.write", Tier::kCorpus, std::nullopt},
    {"list_people", "People the founder knows, most recently in touch first.", ToolGroup::kAccountScope,
     "kelm.contacts.read", Tier::kCorpus, std::nullopt},
    {"read_person", "One person in full, by id from list_people: company, role, and history.",
     ToolGroup::kAccountScope, "kelm.contacts.read", Tier::kCorpus, OutsideKind::Mail},
    {"read_brief", "This morning's brief: what happened overnight, and what Kelm already did.",
     ToolGroup::kAccountScope, "kelm.brief.read", Tier::kCorpus, std::nullopt},
    {"list_events", "Calendar events, soonest first. Who the founder is meeting and when.",
     ToolGroup::kCalendarScope, "", Tier::kCorpus, OutsideKind::Calendar},
    {"search_web",
     "Search the web and get an answer with sources. Slower than everything else here \u2014 use it for facts "
     "that are not in the founder's own data.",
     ToolGroup::kSearchBackend, "", Tier::kReach, OutsideKind::Web},
    {"fetch_url", "Read one public web page as text, by URL. Public hosts only.", ToolGroup::kAlways, "",
     Tier::kReach, OutsideKind::Web},
    {"list_files", "Every file in the attached folder, with its size. Start here before reading one.",
     ToolGroup::kFolder, "", Tier::kPipeline, std::nullopt},
    {"read_file", "Read any text file in the attached folder, by path from list_files.", ToolGroup::kFolder, "",
     Tier::kPipeline, OutsideKind::File},
    {"write_doc", "Write a document. Extensions: md, txt, csv, json. Overwrites if it exists.", ToolGroup::kFolder,
     "", Tier::kPipeline, std::nullopt},
    // A document was written by a model, maybe from someone else's text: read back, it is a file
    // of the folder like any other.
    {"read_doc", "Read a document written earlier.", ToolGroup::kFolder, "", Tier::kPipeline, OutsideKind::File},
    {"list_docs", "List documents in the folder.", ToolGroup::kFolder, "", Tier::kPipeline, std::nullopt},
    {"ask_claude",
     "Ask Claude, a much stronger model, for help. Slow \u2014 use only when the task is beyond you or needs "
     "judgement you do not have. Claude sees the same folder.",
     ToolGroup::kFolderAndClaude, "", Tier::kPipeline, OutsideKind::Model},
    {"create_agent",
     "Create an agent to carry a piece of work. Give it a narrow remit and the lowest tier that can do the job. "
     "The founder sees it before it runs.",
     ToolGroup::kAgentCreation, "", Tier::kCorpus, std::nullopt},
};

// One parameter of a tool. The views do not own their text; they point at string literals, which
// last for the whole program.
struct Param {
  std::string_view name;
  std::string_view type;
  bool required = false;
  std::vector<std::string_view> allowed;  // the enum, in order; empty for none
  std::string_view description;           // empty for none
};

// The parameters of one tool. The tool field has to equal the name in kTable byte for byte,
// because tool_parameters finds the entry by it and a mismatch yields a schema without parameters.
struct Schema {
  std::string_view tool;
  std::vector<Param> params;
};

// These two lists are copied into kSchemas while it is initialised, so they have to stay above it:
// statics of one source file are initialised from top to bottom.
const std::vector<std::string_view> kStates = {"todo", "doing", "done"};
const std::vector<std::string_view> kPriorities = {"low", "normal", "high"};

// Tools that take no arguments (now, read_brief, list_docs) have no entry here. The order of a
// tool's parameters matters only for its "required" list, since the properties come out sorted by
// key.
const std::vector<Schema> kSchemas = {
    {"list_mail",
     {{"unread_only", "boolean", false, {}, "Only unread."},
      {"limit", "integer", false, {}, "Max messages. Default 10."},
      {"preview", "boolean", false, {}, "Include the start of each body."}}},
    {"read_mail", {{"id", "string", true, {}, ""}}},
    {"search_mail", {{"query", "string", true, {}, ""}}},
    {"list_chains", {{"limit", "integer", false, {}, "Max conversations. Default 15."}}},
    {"read_chain", {{"id", "string", true, {}, ""}}},
    {"history_with",
     {{"email", "string", true, {}, "Their address."}, {"limit", "integer", false, {}, "Max messages. Default 15."}}},
    {"read_memory",
     {{"path", "string", false, {},
       "A fact path (`people/orla`), a namespace (`people`), or omit for everything you know."}}},
    {"remember",
     {{"namespace", "string", true, {"you", "people", "areas", "preferences"},
       "you = about the founder; people = someone they know; areas = a part of their work; preferences = how they "
       "like things done."},
      {"path", "string", true, {}, "A short name for what this is about, e.g. `Orla` or `email-tone`."},
      {"summary", "string", true, {}, "One line, the fact itself, e.g. `Orla is a co-founder`."},
      {"detail", "string", false, {},
       "Optional. The fact plus the situation it was said in, e.g. `co-founder; said while explaining a PKR 180k "
       "transfer`."},
      {"quote", "string", false, {},
       "The founder's own words that state this, copied exactly. Required unless you are answering a gap."},
      {"gap_id", "string", false, {}, "The id of a gap the founder just answered, if this is that answer."}}},
    {"list_tasks",
     {{"state", "string", false, kStates, "Only tasks in this state."},
      {"limit", "integer", false, {}, "Max tasks. Default 25."}}},
    {"read_task", {{"id", "string", true, {}, ""}}},
    {"create_task",
     {{"title", "string", true, {}, "The next physical, visible action. Not `Follow up with Theo`."},
      {"description", "string", false, {}, "What it actually means."},
      {"priority", "string", false, kPriorities, "Default normal."},
      {"due_date", "string", false, {}, "A day, YYYY-MM-DD."}}},
    {"update_task",
     {{"id", "string", true, {}, ""},
      {"state", "string", false, kStates, ""},
      {"priority", "string", false, kPriorities, ""},
      {"due_date", "string", false, {}, "A day, YYYY-MM-DD."}}},
    {"list_people", {{"limit", "integer", false, {}, "Max people. Default 25."}}},
    {"read_person", {{"id", "string", true, {}, ""}}},
    {"list_events", {{"days", "integer", false, {}, "How far ahead. Default 7."}}},
    {"search_web", {{"query", "string", true, {}, "What you want to know."}}},
    {"fetch_url", {{"url", "string", true, {}, "An http or https URL."}}},
    {"list_files", {{"subfolder", "string", false, {}, "Only inside this folder."}}},
    {"read_file", {{"path", "string", true, {}, "Relative to the attached folder."}}},
    {"write_doc",
     {{"name", "string", true, {}, "Filename, e.g. chase-invoice.md"}, {"content", "string", true, {}, ""}}},
    {"read_doc", {{"name", "string", true, {}, ""}}},
    {"ask_claude", {{"question", "string", true, {}, "Everything Claude needs. It cannot see this conversation."}}},
    {"create_agent",
     {{"name", "string", true, {}, "Short, e.g. `Invoice chaser`."},
      {"remit", "string", true, {}, "What it is for, in one sentence."},
      {"prompt", "string", true, {}, "Its instructions. Be specific."},
      {"tier", "string", true, {"corpus", "reach", "pipeline"},
       "corpus = mail only. pipeline = mail and the attached folder. Choose the lowest that works."}}},
};

// A linear search with exact comparison, so "List_mail" or "now " finds nothing. The pointer leads
// into the constant table and stays valid; it is null for an unknown name.
const ToolSpec* spec_of(std::string_view name) {
  const auto found = std::find_if(kTable.begin(), kTable.end(), [&](const ToolSpec& s) { return s.name == name; });
  return found == kTable.end() ? nullptr : &*found;
}

// The rules that ask the machine (the key, the command-line agent) are asked lazily: a set asks
// each at most once, and only for entries whose tier test passed.
class Availability {
 public:
  // Asks nothing yet. The keychain and the command-line agent are consulted when an entry first
  // needs them.
  explicit Availability(const ToolContext& context) : context_(context) {}

  // Judges only the entry's group; the tier is build_tool_set's business and has to be tested
  // before this call.
  bool offers(const ToolSpec& spec) {
    switch (spec.group) {
      case ToolGroup::kAlways:
        return true;
      case ToolGroup::kSearchBackend:
        // Either one is enough. The key is asked first, so with a saved key this rule never looks
        // for the command-line agent.
        return has_key() || has_claude();
      case ToolGroup::kIndex:
        return context_.store != nullptr;
      case ToolGroup::kAccountScope:
        return has_scope(context_, spec.scope);
      case ToolGroup::kCalendarScope:
        // The scope is named here because the entries of this group leave their own scope field
        // empty.
        return has_scope(context_, "kelm.calendar.read");
      case ToolGroup::kFolder:
        return context_.folder.has_value();
      case ToolGroup::kFolderAndClaude:
        return context_.folder.has_value() && has_claude();
      case ToolGroup::kAgentCreation: {
        // This test has to come first, since the next line dereferences the optional.
        if (!context_.acting_agent) return false;
        const agents::Agent& agent = *context_.acting_agent;
        // The role "cos" needs no flag, any other role needs can_create_agents, and the depth
        // limit binds both. A worker with the flag is offered the tool at depth 1 but not at depth
        // 2, and neither is a "cos" agent at depth 2.
        return (agent.role == "cos" || agent.can_create_agents) && agent.depth < 2;
      }
    }
    // Reached only by a value outside the enum, which leaves the entry out.
    return false;
  }

 private:
  // The optional tells "not asked yet" from "asked, and the answer was no", so a missing key is
  // remembered as well and the credential store is not read a second time. Only the presence of
  // the key is kept, not its text.
  bool has_key() {
    if (!key_) key_ = search_key().has_value();
    return *key_;
  }
  // Remembered in the same way: search_web and ask_claude may both need the answer, and the search
  // runs once for the two.
  bool has_claude() {
    if (!claude_) claude_ = model::find_claude_cli().has_value();
    return *claude_;
  }

  // A reference, not a copy: the context has to outlive this object. build_tool_set keeps to that
  // by holding the object as a local.
  const ToolContext& context_;
  std::optional<bool> key_;
  std::optional<bool> claude_;
};

}  // namespace

const std::vector<ToolSpec>& tool_table() { return kTable; }

ToolSet build_tool_set(Tier tier, const ToolContext& context) {
  ToolSet set;
  set.tier = tier;
  // Made anew for each call, so a key saved or a program installed between two turns shows up in
  // the next set.
  Availability availability(context);
  for (const ToolSpec& spec : kTable) {
    // Tiers compare by their order, so a higher tier keeps the tools of the lower ones. The test
    // comes before the availability question to spare lookups: at the corpus tier search_web and
    // ask_claude stop here, and neither the keychain nor the command-line agent is touched.
    if (tier < spec.minimum_tier) continue;
    if (!availability.offers(spec)) continue;
    // Names and definitions grow together, so the same index means the same tool in both lists.
    set.names.emplace_back(spec.name);
    set.definitions.push_back(json{
        {"type", "function"},
        {"function",
         {{"name", spec.name}, {"description", spec.description}, {"parameters", tool_parameters(spec.name)}}}});
  }
  return set;
}

// Turns a tool's entry in kSchemas into a JSON schema object. For write_doc the properties come
// out as content, name, while "required" keeps the table's order: name, content.
nlohmann::json tool_parameters(std::string_view name) {
  // nlohmann's plain json keeps object keys in byte order, which is the order these are written in.
  json schema = {{"type", "object"}, {"properties", json::object()}};
  const auto found = std::find_if(kSchemas.begin(), kSchemas.end(), [&](const Schema& s) { return s.tool == name; });
  // Covers both a tool without arguments and an unknown name; the caller gets an object type with
  // empty properties and cannot tell the two apart.
  if (found == kSchemas.end()) return schema;
  json required = json::array();
  for (const Param& param : found->params) {
    json property = {{"type", param.type}};
    // An array keeps its order, so the model reads the values as listed, for instance low, normal,
    // high.
    if (!param.allowed.empty()) property["enum"] = param.allowed;
    if (!param.description.empty()) property["description"] = param.description;
    schema["properties"][std::string(param.name)] = std::move(property);
    if (param.required) required.push_back(param.name);
  }
  // Left out altogether when nothing is required, as for list_tasks, instead of being written as
  // an empty array.
  if (!required.empty()) schema["required"] = std::move(required);
  return schema;
}

// None has two meanings here: the name is unknown, or the entry carries no kind, as with remember.
std::optional<OutsideKind> tool_outside_kind(std::string_view name) {
  const ToolSpec* spec = spec_of(name);
  return spec == nullptr ? std::nullopt : spec->outside_kind;
}

// The names are written out here and not derived from kTable, so renaming one of these tools in
// the table needs the same change here. Any other name, known or not, gives false.
bool acts_for_the_founder(std::string_view name) {
  return name == "remember" || name == "fetch_url" || name == "create_task" ||
         name == "update_task";
}

bool has_scope(const ToolContext& context, std::string_view scope) {
  // Granted scopes count for nothing without a session, so a list of scopes left in the context
  // offers no account tools.
  if (context.session == nullptr) return false;
  return std::find(context.granted_scopes.begin(), context.granted_scopes.end(), scope) !=
         context.granted_scopes.end();
}

std::optional<std::string> search_key() {
  auto saved = platform::keychain_get(platform::keychain_service(), kSearchKeyAccount);
  // Two layers are tested: the read itself may have failed, or it may have worked and found
  // nothing saved. Both end as no key.
  if (!saved || !*saved) return std::nullopt;
  // Trimmed before the test for empty, so that a saved value made only of blanks counts as no key
  // and does not make search_web available.
  std::string key = trim(**saved);
  if (key.empty()) return std::nullopt;
  return key;
}

}  // namespace kelm::tools
