#include "app/dispatcher.h"
#include "core/json_reader.h"

#include <algorithm>
#include <exception>
#include <unordered_map>

#include <boost/asio/awaitable.hpp>
#include <fmt/format.h>

#include "app/shell_commands.h"
#include "cloud/cloud_error.h"
#include "cloud/commands.h"
#include "cloud/sign_in.h"
#include "index/accounts.h"
#include "app/settings_commands.h"  // settings, diagnostics, self-update, weather
#include "app/diagnostics.h"
#include "app/updater.h"
#include "app/weather.h"
#include "mail/commands.h"
#include "runtime/runtime.h"
#include "shell/wire.h"
#include "store/store.h"

namespace kelm::app {

namespace {

namespace asio = boost::asio;

using SyncBody = CommandAnswer (*)(CommandCall& call);
using AsyncBody = asio::awaitable<CommandAnswer> (*)(CommandCall call);

// A row without a body answers that its subsystem has not arrived yet.
struct Body {
  SyncBody sync = nullptr;
  AsyncBody async = nullptr;
};
constexpr Body kNotYet{};

struct CommandRow {
  CommandInfo info;
  Body body;
};

std::unexpected<shell::Json> refuse(std::string sentence) { return std::unexpected(shell::Json(std::move(sentence))); }

CommandAnswer sign_out_command(CommandCall& call) {
  auto deleted = sign_out_body(call.app->auth(), call.app->keychain_delete);
  if (!deleted) return refuse(deleted.error());
  return shell::Json(nullptr);
}

// Account-service commands (cloud): their failures reach the page as {kind, message}.
[[maybe_unused]] std::unexpected<shell::Json> refuse_cloud(const cloud::CloudError& error) {
  return std::unexpected(shell::Json(cloud::to_json(error)));
}

cloud::OpenUrl host_opener(App& app) {
  return [&app](std::string_view url) { return app.host().open_url(url); };
}

asio::awaitable<CommandAnswer> sign_in_command(CommandCall call) {
  auto started = co_await cloud::sign_in(call.app->auth(), host_opener(*call.app));
  if (!started) co_return refuse(started.error());
  co_return shell::Json(nullptr);
}

asio::awaitable<CommandAnswer> create_account_command(CommandCall call) {
  auto route = co_await cloud::create_account(call.app->auth(), host_opener(*call.app));
  if (!route) co_return refuse(route.error());
  co_return shell::Json(*route);
}

asio::awaitable<CommandAnswer> open_signup_command(CommandCall call) {
  auto opened = co_await cloud::open_signup(host_opener(*call.app));
  if (!opened) co_return refuse(opened.error());
  co_return shell::Json(nullptr);
}

asio::awaitable<CommandAnswer> session_command(CommandCall call) {
  // The agent hooks wait for the agents subsystem; a failed fallback read counts as no namespace.
  cloud::LocalAccountHooks hooks;
  hooks.account_fallback = [](store::Store& store) { return index::account_fallback(store).value_or(std::nullopt); };
  co_return co_await cloud::session(call.app->auth(), call.app->index(), hooks);
}

// The account service's records and chat: bodies in cloud/commands.h.
template <asio::awaitable<cloud::CommandReply> (*Body)(AuthState&, nlohmann::json)>
asio::awaitable<CommandAnswer> cloud_record_command(CommandCall call) {
  co_return co_await Body(call.app->auth(), std::move(call.args));
}

asio::awaitable<CommandAnswer> email_command(CommandCall call) {
  co_return co_await cloud::email(call.app->auth(), call.app->index(), std::move(call.args));
}

asio::awaitable<CommandAnswer> brief_command(CommandCall call) {
  co_return co_await cloud::brief(call.app->auth(), call.app->index());
}

asio::awaitable<CommandAnswer> cloud_chat_command(CommandCall call) {
  auto channel = channel_arg(call, "onEvent");
  if (!channel) co_return refuse(channel.error());
  co_return co_await cloud::cloud_chat(call.app->auth(), std::move(call.args),
                                       [channel = *channel](shell::Json event) { channel.send(std::move(event)); });
}

CommandAnswer cancel_run_command(CommandCall& call) {
  auto run_id = string_arg(call, "runId");
  if (!run_id) return refuse(run_id.error());
  cancel_run_body(*run_id);
  return shell::Json(nullptr);
}

CommandAnswer steer_run_command(CommandCall& call) {
  auto run_id = string_arg(call, "runId");
  if (!run_id) return refuse(run_id.error());
  auto text = string_arg(call, "text");
  if (!text) return refuse(text.error());
  steer_run_body(*run_id, std::move(*text));
  return shell::Json(nullptr);
}

CommandAnswer resolve_approval_command(CommandCall& call) {
  auto run_id = string_arg(call, "runId");
  if (!run_id) return refuse(run_id.error());
  auto call_id = string_arg(call, "callId");
  if (!call_id) return refuse(call_id.error());
  auto approved = bool_arg(call, "approved");
  if (!approved) return refuse(approved.error());
  resolve_approval_body(*run_id, *call_id, *approved);
  return shell::Json(nullptr);
}

CommandAnswer model_catalogue_command(CommandCall&) { return model_catalogue(); }

// The server argument goes on as it came: absent or null means the Gmail server.
asio::awaitable<CommandAnswer> mail_connect_imap_command(CommandCall call) {
  auto address = string_arg(call, "address");
  if (!address) co_return refuse(address.error());
  auto app_password = string_arg(call, "appPassword");
  if (!app_password) co_return refuse(app_password.error());
  const auto server_arg = call.args.find("server");
  nlohmann::json server = server_arg == call.args.end() ? nlohmann::json() : *server_arg;
  auto account = co_await mail::mail_connect_imap(call.app->runtime(), call.app->index(),
                                                  std::move(*address), std::move(*app_password),
                                                  std::move(server));
  if (!account) co_return refuse(account.error());
  co_return shell::Json(std::move(*account));
}

// The progress records go on the page's onEvent channel, when it sent one.
asio::awaitable<CommandAnswer> mail_sync_local_command(CommandCall call) {
  auto reports = co_await mail::mail_sync_local(call.app->runtime(), call.app->index(), call.channel);
  if (!reports) co_return refuse(reports.error());
  co_return shell::Json(std::move(*reports));
}

// The 162 commands. A subsystem that lands puts its body in its row.
const CommandRow kRows[] = {
    // Settings, integrations, diagnostics, updates and weather (app)
    {{"debug_calls", Answered::kSync, "index", "kind limit"}, {&debug_calls, nullptr}},
    {{"environment", Answered::kAsync, "", ""}, {nullptr, &environment}},
    {{"forget_debug_calls", Answered::kAsync, "index", ""}, {nullptr, &forget_debug_calls}},
    {{"integrations_status", Answered::kAsync, "index", ""}, {nullptr, &integrations_status}},
    {{"open_external", Answered::kAsync, "", "url"}, {nullptr, &open_external}},
    {{"otel_state", Answered::kAsync, "index", ""}, {nullptr, &otel_state}},
    {{"report_send", Answered::kAsync, "app auth index", "message diagnostics"}, {nullptr, &report_send}},
    {{"set_integration", Answered::kAsync, "index", "id enabled"}, {nullptr, &set_integration}},
    {{"update_install", Answered::kAsync, "app", "progress"}, {nullptr, &update_install}},
    {{"update_relaunch", Answered::kSync, "app", ""}, {&update_relaunch, nullptr}},
    {{"update_standing", Answered::kAsync, "app", ""}, {nullptr, &update_standing}},
    {{"weather", Answered::kAsync, "", ""}, {nullptr, &weather}},
    {{"whatsapp_forget", Answered::kAsync, "index", ""}, kNotYet},
    {{"whatsapp_sync", Answered::kAsync, "app index", ""}, kNotYet},
    // Account service (cloud)
    {{"brief", Answered::kAsync, "state index", ""}, {nullptr, &brief_command}},
    {{"calendar", Answered::kAsync, "state", "from to cursor limit"}, {nullptr, &cloud_record_command<&cloud::calendar>}},
    {{"cloud_chat", Answered::kAsync, "state", "message threadId onEvent"}, {nullptr, &cloud_chat_command}},
    {{"contact", Answered::kAsync, "state", "id"}, {nullptr, &cloud_record_command<&cloud::contact>}},
    {{"contacts", Answered::kAsync, "state", "cursor limit"}, {nullptr, &cloud_record_command<&cloud::contacts>}},
    {{"create_account", Answered::kAsync, "state", ""}, {nullptr, &create_account_command}},
    {{"create_task", Answered::kAsync, "state", "task"}, {nullptr, &cloud_record_command<&cloud::create_task>}},
    {{"email", Answered::kAsync, "state index", "id"}, {nullptr, &email_command}},
    {{"emails", Answered::kAsync, "state", "cursor limit"}, {nullptr, &cloud_record_command<&cloud::emails>}},
    {{"open_signup", Answered::kAsync, "", ""}, {nullptr, &open_signup_command}},
    {{"patch_task", Answered::kAsync, "state", "id patch ifMatch"}, {nullptr, &cloud_record_command<&cloud::patch_task>}},
    {{"session", Answered::kAsync, "state index", ""}, {nullptr, &session_command}},
    {{"sign_in", Answered::kAsync, "state", ""}, {nullptr, &sign_in_command}},
    {{"sign_out", Answered::kSync, "state", ""}, {&sign_out_command, nullptr}},
    {{"task", Answered::kAsync, "state", "id"}, {nullptr, &cloud_record_command<&cloud::task>}},
    {{"tasks", Answered::kAsync, "state", "cursor limit"}, {nullptr, &cloud_record_command<&cloud::tasks>}},
    // Mail and the index (mail)
    {{"index_chain", Answered::kAsync, "index", "id limit"}, kNotYet},
    {{"index_chain_of", Answered::kAsync, "index", "messageId"}, kNotYet},
    {{"index_chains", Answered::kAsync, "index", "limit"}, kNotYet},
    {{"index_forget", Answered::kAsync, "index", "scope id"}, kNotYet},
    {{"index_identity", Answered::kAsync, "index", ""}, kNotYet},
    {{"index_mailbox", Answered::kAsync, "index", "limit beforeAt beforeId filter"}, kNotYet},
    {{"index_mailbox_facets", Answered::kAsync, "index", ""}, kNotYet},
    {{"index_mailbox_size", Answered::kAsync, "index", ""}, kNotYet},
    {{"index_stats", Answered::kAsync, "index", ""}, kNotYet},
    {{"index_summarise", Answered::kAsync, "auth index", "route modelName limit onEvent"}, kNotYet},
    {{"index_sync", Answered::kAsync, "auth index", "full onEvent"}, kNotYet},
    {{"index_triage", Answered::kAsync, "auth index", "route modelName limit onEvent"}, kNotYet},
    {{"kelm_doing", Answered::kAsync, "index", ""}, kNotYet},
    {{"mail_account_remove", Answered::kAsync, "index", "id deleteMessages"}, kNotYet},
    {{"mail_accounts", Answered::kAsync, "index", ""}, kNotYet},
    {{"mail_connect_graph", Answered::kAsync, "index", ""}, kNotYet},
    {{"mail_connect_imap", Answered::kAsync, "index", "address appPassword server"}, {nullptr, &mail_connect_imap_command}},
    {{"mail_progress", Answered::kAsync, "index", ""}, kNotYet},
    {{"mail_sync_local", Answered::kAsync, "index", "onEvent"}, {nullptr, &mail_sync_local_command}},
    {{"task_origin", Answered::kAsync, "auth index", "id title createdAt source"}, kNotYet},
    // Model routes and providers (model)
    {{"ai_config", Answered::kAsync, "index", ""}, kNotYet},
    {{"background_reading", Answered::kAsync, "index", ""}, kNotYet},
    {{"claude_cli_status", Answered::kAsync, "index", ""}, kNotYet},
    {{"global_claude_model", Answered::kAsync, "index", ""}, kNotYet},
    {{"global_route", Answered::kAsync, "index", ""}, kNotYet},
    {{"list_models", Answered::kAsync, "", ""}, kNotYet},
    {{"model_catalogue", Answered::kSync, "", ""}, {&model_catalogue_command, nullptr}},
    {{"model_routes", Answered::kAsync, "auth", ""}, kNotYet},
    {{"ollama_status", Answered::kAsync, "", ""}, kNotYet},
    {{"set_ai_action", Answered::kAsync, "index", "action route model"}, kNotYet},
    {{"set_ai_all", Answered::kAsync, "index", "route model"}, kNotYet},
    {{"set_background_pace", Answered::kAsync, "index", "pace"}, kNotYet},
    {{"set_claude_cli", Answered::kAsync, "index", "path"}, kNotYet},
    {{"set_global_claude_model", Answered::kAsync, "index", "model"}, kNotYet},
    {{"set_global_route", Answered::kAsync, "index", "route"}, kNotYet},
    {{"set_provider_cap", Answered::kAsync, "index", "provider tokens"}, kNotYet},
    {{"set_provider_cli", Answered::kAsync, "index", "provider path"}, kNotYet},
    {{"set_provider_flavour", Answered::kAsync, "index", "provider flavour"}, kNotYet},
    {{"set_provider_key", Answered::kAsync, "index", "provider key"}, kNotYet},
    {{"setup_ollama", Answered::kAsync, "app", ""}, kNotYet},
    // Scheduler and notifications (scheduler)
    {{"notify_history", Answered::kAsync, "index", ""}, kNotYet},
    {{"notify_prefs", Answered::kAsync, "index", ""}, kNotYet},
    {{"notify_set_prefs", Answered::kAsync, "index", "enabled focus"}, kNotYet},
    {{"notify_test", Answered::kAsync, "app", ""}, kNotYet},
    {{"pass_now", Answered::kAsync, "app", "key"}, kNotYet},
    {{"pass_status", Answered::kAsync, "index", ""}, kNotYet},
    // Ledger and filing (filing)
    {{"filing_kinds", Answered::kAsync, "index", "account"}, kNotYet},
    {{"ledger_age", Answered::kAsync, "index", "account silentDays"}, kNotYet},
    {{"ledger_counts", Answered::kAsync, "index", "account"}, kNotYet},
    {{"ledger_evidence", Answered::kAsync, "index", "id limit"}, kNotYet},
    {{"ledger_guard_window", Answered::kAsync, "index", "account days"}, kNotYet},
    {{"ledger_list", Answered::kAsync, "index", "account includeSettled limit"}, kNotYet},
    {{"ledger_page", Answered::kAsync, "index", "account view offset limit"}, kNotYet},
    {{"ledger_rule", Answered::kAsync, "index", "id verdict note"}, kNotYet},
    {{"ledger_tally", Answered::kAsync, "index", "account"}, kNotYet},
    {{"obligation_to_task", Answered::kAsync, "auth index", "id"}, kNotYet},
    {{"owner_addresses", Answered::kAsync, "index", ""}, kNotYet},
    {{"owner_alias_add", Answered::kAsync, "index", "address"}, kNotYet},
    {{"owner_alias_remove", Answered::kAsync, "index", "address"}, kNotYet},
    {{"set_filing_choice", Answered::kAsync, "index", "kind choice"}, kNotYet},
    {{"undo_kelm_filing", Answered::kAsync, "auth index", "taskId"}, kNotYet},
    // Agents, task runs and chains (agents)
    {{"agents_archive", Answered::kAsync, "index", "id"}, kNotYet},
    {{"agents_create", Answered::kAsync, "index", "account draft canCreateAgents"}, kNotYet},
    {{"agents_list", Answered::kAsync, "index", "account"}, kNotYet},
    {{"agents_sync", Answered::kAsync, "auth index", "account"}, kNotYet},
    {{"agents_update", Answered::kAsync, "index", "agent"}, kNotYet},
    {{"assess_run", Answered::kSync, "", "outcome previous"}, kNotYet},
    {{"chain_clear", Answered::kAsync, "index", "taskId"}, kNotYet},
    {{"chain_context", Answered::kAsync, "index", "taskId"}, kNotYet},
    {{"chain_record", Answered::kAsync, "index", "state"}, kNotYet},
    {{"chain_release", Answered::kAsync, "index", "taskId"}, kNotYet},
    {{"chain_remember", Answered::kAsync, "index", "context"}, kNotYet},
    {{"chain_state", Answered::kAsync, "index", "taskId"}, kNotYet},
    {{"relative_time", Answered::kSync, "", "ms"}, kNotYet},
    {{"task_delegate", Answered::kAsync, "index", "taskId agentId"}, kNotYet},
    {{"task_holders", Answered::kAsync, "index", ""}, kNotYet},
    {{"task_run_discard", Answered::kAsync, "index", "taskId"}, kNotYet},
    {{"task_run_save", Answered::kAsync, "index", "run"}, kNotYet},
    {{"task_runs", Answered::kAsync, "index", ""}, kNotYet},
    {{"wake_gate", Answered::kSync, "", "check"}, kNotYet},
    // Memory, people and gaps (memory)
    {{"fact_summary", Answered::kAsync, "index", "days"}, kNotYet},
    {{"facts", Answered::kAsync, "index", "limit"}, kNotYet},
    {{"forget_facts", Answered::kAsync, "index", ""}, kNotYet},
    {{"gap_answer", Answered::kAsync, "index", "gapId namespace path summary detail"}, kNotYet},
    {{"gap_count", Answered::kAsync, "index", ""}, kNotYet},
    {{"gap_dismiss", Answered::kAsync, "index", "id"}, kNotYet},
    {{"gaps_generate", Answered::kAsync, "auth index", ""}, kNotYet},
    {{"gaps_open", Answered::kAsync, "index", ""}, kNotYet},
    {{"memory_forget", Answered::kAsync, "index", "id"}, kNotYet},
    {{"memory_list", Answered::kAsync, "index", ""}, kNotYet},
    {{"memory_read", Answered::kAsync, "index", "path"}, kNotYet},
    {{"note_view", Answered::kAsync, "index", "view"}, kNotYet},
    // Devices (devices)
    {{"devices_list", Answered::kAsync, "state index", ""}, kNotYet},
    {{"devices_remove", Answered::kAsync, "state index", "id"}, kNotYet},
    {{"sync_status", Answered::kSync, "index", ""}, kNotYet},
    // Brief, eras, drafts and style (brief)
    {{"era_rule", Answered::kAsync, "index", "id action note"}, kNotYet},
    {{"eras_as_of", Answered::kAsync, "index", "at"}, kNotYet},
    {{"eras_list", Answered::kAsync, "index", ""}, kNotYet},
    {{"eras_sources", Answered::kAsync, "index", "id"}, kNotYet},
    {{"personal_get", Answered::kAsync, "index", ""}, kNotYet},
    {{"personal_set", Answered::kAsync, "index", "prefs"}, kNotYet},
    {{"prepared_dismiss", Answered::kAsync, "index", "id"}, kNotYet},
    {{"prepared_edit", Answered::kAsync, "index", "id subject body"}, kNotYet},
    {{"prepared_list", Answered::kAsync, "index", ""}, kNotYet},
    {{"style_exclude", Answered::kAsync, "index", "id"}, kNotYet},
    {{"style_set_enabled", Answered::kAsync, "index", "on"}, kNotYet},
    {{"style_status", Answered::kAsync, "index", ""}, kNotYet},
    // Local answers and the workspace (answers, tools)
    {{"chat_local_answer", Answered::kSync, "index", "text"}, kNotYet},
    {{"attach_workspace", Answered::kAsync, "", "path today"}, kNotYet},
    {{"workspace_doc", Answered::kAsync, "", "path name"}, kNotYet},
    {{"workspace_docs", Answered::kAsync, "", "path"}, kNotYet},
    // Chat and agent runs (harness)
    {{"approve_agent", Answered::kAsync, "index", "id"}, kNotYet},
    {{"cancel_run", Answered::kSync, "", "runId"}, {&cancel_run_command, nullptr}},
    {{"chat", Answered::kAsync, "auth index", "model messages workspace claudeModel agent route runId surface providerModel onEvent"}, kNotYet},
    {{"chat_delete", Answered::kAsync, "index", "threadId"}, kNotYet},
    {{"chat_save", Answered::kAsync, "index", "thread turns"}, kNotYet},
    {{"chat_threads", Answered::kAsync, "index", "account agentId"}, kNotYet},
    {{"chat_turns", Answered::kAsync, "index", "threadId"}, kNotYet},
    {{"resolve_approval", Answered::kSync, "", "runId callId approved"}, {&resolve_approval_command, nullptr}},
    {{"save_draft", Answered::kAsync, "", "path name content"}, kNotYet},
    {{"steer_run", Answered::kSync, "", "runId text"}, {&steer_run_command, nullptr}},
    // Quests (quests)
    {{"open_output", Answered::kAsync, "", "folder rel"}, kNotYet},
    {{"open_quest_folder", Answered::kAsync, "", "folder"}, kNotYet},
    {{"quest_extend", Answered::kAsync, "app", "id minutes runs"}, kNotYet},
    {{"quest_get", Answered::kAsync, "index", "id"}, kNotYet},
    {{"quest_list", Answered::kAsync, "index", "account"}, kNotYet},
    {{"quest_outputs", Answered::kAsync, "", "folder"}, kNotYet},
    {{"quest_pause", Answered::kAsync, "app", "id"}, kNotYet},
    {{"quest_resume", Answered::kAsync, "app", "id"}, kNotYet},
    {{"quest_runs", Answered::kAsync, "index", "id"}, kNotYet},
    {{"quest_start", Answered::kAsync, "app", "account goal doneWhen budgetMinutes maxRuns workspace"}, kNotYet},
    {{"quest_stop", Answered::kAsync, "app", "id"}, kNotYet},
};

constexpr std::size_t kShortestName = 4;   // chat, task
constexpr std::size_t kLongestName = 23;   // set_global_claude_model

// Positions in kRows by name.
const std::unordered_map<std::string_view, std::size_t>& rows_by_name() {
  static const auto* by_name = [] {
    auto* map = new std::unordered_map<std::string_view, std::size_t>();
    for (std::size_t i = 0; i < std::size(kRows); ++i) map->emplace(kRows[i].info.name, i);
    return map;
  }();
  return *by_name;
}

std::optional<std::size_t> row_index(std::string_view name) {
  if (name.size() < kShortestName || name.size() > kLongestName) return std::nullopt;
  const auto& by_name = rows_by_name();
  auto it = by_name.find(name);
  if (it == by_name.end()) return std::nullopt;
  return it->second;
}

const CommandRow* find_row(std::string_view name) {
  auto index = row_index(name);
  return index ? &kRows[*index] : nullptr;
}

bool declares(std::string_view list, std::string_view word) {
  auto words = split_words(list);
  return std::find(words.begin(), words.end(), word) != words.end();
}

// How serde names a JSON value in a type error.

Result<const nlohmann::json*> present_arg(const CommandCall& call, std::string_view name) {
  auto it = call.args.find(name);
  if (it == call.args.end() || it->is_null()) {
    return fail(invalid_args(call.info->name, name, fmt::format("missing field `{}`", name)));
  }
  return &*it;
}

// Whether the state the command declares is registered; the refusal names the state.
Result<void> check_states(const CommandCall& call) {
  if (declares(call.info->states, "index") && !call.app->index()) {
    return fail(fmt::format("state `index` is not registered for command `{}`", call.info->name));
  }
  return ok();
}

// The answer of a command whose subsystem has not arrived yet. A command that needs the store
// says first when the store did not open, as its body will.
CommandAnswer not_available(const CommandCall& call) {
  if (declares(call.info->states, "index")) {
    auto store = call.app->index()->get();
    if (!store) return refuse(store.error());
  }
  return refuse(fmt::format("{} is not available yet", call.info->name));
}

void finish(CommandCall& call, CommandAnswer answer) {
  if (call.channel) call.channel->end();
  if (answer) {
    call.reply.ok(std::move(*answer));
  } else {
    call.reply.error(std::move(answer.error()));
  }
}

CommandAnswer run_sync(const CommandRow& row, CommandCall& call) {
  if (auto states = check_states(call); !states) return refuse(states.error());
  if (!row.body.sync) return not_available(call);
  try {
    return row.body.sync(call);
  } catch (const std::exception& e) {
    return refuse(fmt::format("{} failed: {}", call.info->name, e.what()));
  }
}

asio::awaitable<void> run_async(const CommandRow* row, CommandCall call) {
  CommandAnswer answer;
  if (auto states = check_states(call); !states) {
    answer = refuse(states.error());
  } else if (row->body.async) {
    try {
      answer = co_await row->body.async(call);
    } catch (const std::exception& e) {
      answer = refuse(fmt::format("{} failed: {}", call.info->name, e.what()));
    }
  } else {
    answer = not_available(call);
  }
  finish(call, std::move(answer));
}

}  // namespace

std::span<const CommandInfo> command_table() {
  static const auto* infos = [] {
    auto* list = new std::vector<CommandInfo>();
    for (const auto& row : kRows) list->push_back(row.info);
    return list;
  }();
  return *infos;
}

const CommandInfo* find_command(std::string_view name) {
  auto index = row_index(name);
  return index ? &command_table()[*index] : nullptr;
}

std::vector<std::string_view> split_words(std::string_view list) {
  std::vector<std::string_view> words;
  while (!list.empty()) {
    auto space = list.find(' ');
    auto word = list.substr(0, space);
    if (!word.empty()) words.push_back(word);
    if (space == std::string_view::npos) break;
    list.remove_prefix(space + 1);
  }
  return words;
}

std::optional<std::string_view> channel_argument_name(const CommandInfo& info) {
  for (auto word : split_words(info.args)) {
    if (word == "onEvent" || word == "progress") return word;
  }
  return std::nullopt;
}


Result<std::string> string_arg(const CommandCall& call, std::string_view name) {
  KELM_TRY(const nlohmann::json* value, present_arg(call, name));
  if (!value->is_string()) {
    return fail(invalid_args(call.info->name, name, fmt::format("invalid type: {}, expected a string", describe_json_value(*value))));
  }
  return value->get<std::string>();
}

Result<bool> bool_arg(const CommandCall& call, std::string_view name) {
  KELM_TRY(const nlohmann::json* value, present_arg(call, name));
  if (!value->is_boolean()) {
    return fail(invalid_args(call.info->name, name, fmt::format("invalid type: {}, expected a boolean", describe_json_value(*value))));
  }
  return value->get<bool>();
}

Result<shell::Channel> channel_arg(const CommandCall& call, std::string_view name) {
  KELM_TRY(const nlohmann::json* value, present_arg(call, name));
  if (!call.channel || channel_argument_name(*call.info) != name) {
    return fail(invalid_args(call.info->name, name, fmt::format("invalid type: {}, expected a channel", describe_json_value(*value))));
  }
  return *call.channel;
}

bool Dispatcher::invoke(shell::PageCall page_call) {
  const CommandRow* row = find_row(page_call.cmd);
  if (!row) return false;

  CommandCall call;
  call.info = &row->info;
  call.app = &app_;
  call.args = std::move(page_call.args);
  call.reply = std::move(page_call.reply);
  if (auto name = channel_argument_name(row->info)) {
    if (auto it = call.args.find(*name); it != call.args.end()) {
      if (auto id = shell::channel_id(*it)) call.channel = call.reply.channel(*id);
    }
  }

  if (row->info.answered == Answered::kSync) {
    // Answered on the delivering thread, which is never the window's event loop.
    CommandAnswer answer = run_sync(*row, call);
    finish(call, std::move(answer));
    return true;
  }
  std::string name(row->info.name);
  app_.runtime().spawn(std::move(name), run_async(row, std::move(call)));
  return true;
}

shell::CallHandler Dispatcher::handler() {
  return [this](shell::PageCall call) { return invoke(std::move(call)); };
}

}  // namespace kelm::app
