// The filing commands; the ledger's eight page commands are in ledger_commands.cpp, and
// commands() answers both sets.

#include "filing/commands.h"

#include <nlohmann/json.hpp>

#include "cloud/commands.h"
#include "core/bounds.h"
#include "core/crypto.h"
#include "filing/classify.h"
#include "filing/filing_kinds.h"
#include "filing/filing_pass.h"
#include "filing/kind_counts.h"
#include "filing/task_list.h"
#include "filing/titles.h"
#include "index/owner_set.h"
#include "ledger/filings.h"
#include "ledger/ledger_queries.h"
#include "ledger/obligation_record.h"
#include "runtime/runtime.h"
#include "store/facts.h"
#include "store/store.h"

namespace kelm::filing {

namespace {

namespace asio = boost::asio;
using command::CommandContext;
using command::Reply;
using OJson = nlohmann::ordered_json;

struct SetFilingChoiceArgs {
  std::string kind;
  std::string choice;
};
// The unnamed pointer only selects this overload by type. The static shape is built on the first
// call and shared afterwards.
const JsonRecord<SetFilingChoiceArgs>& json_shape(const SetFilingChoiceArgs*) {
  static const auto shape = JsonRecord<SetFilingChoiceArgs>("struct SetFilingChoiceArgs")
                                .field("kind", &SetFilingChoiceArgs::kind)
                                .field("choice", &SetFilingChoiceArgs::choice);
  return shape;
}

// args is taken by value so that it lives in the coroutine frame, while context is a reference and
// must outlive the coroutine.
asio::awaitable<Reply<FilingKindsView>> filing_kinds(CommandContext& context, AccountArgs args) {
  KELM_CO_TRY(store::Store & store, context.index->get());
  co_return runtime::run_blocking([&] { return obligation_kind_counts(store, args.account); });
}

// Both names are parsed before the store is asked for, kind first, so two unknown names are
// answered with the kind's refusal. A known pair can still be refused by save_filing_choice, as
// "theirs" with "add" is.
asio::awaitable<Reply<void>> set_filing_choice(CommandContext& context, SetFilingChoiceArgs args) {
  auto kind = parse_filing_kind(args.kind);
  if (!kind) co_return command::refuse("not a kind this build knows: " + quoted_value(args.kind));
  auto choice = parse_filing_choice(args.choice);
  if (!choice) co_return command::refuse("not a choice this build knows: " + quoted_value(args.choice));
  KELM_CO_TRY(store::Store & store, context.index->get());
  co_return save_filing_choice(store, *kind, *choice);
}

struct IdArgs {
  std::string id;
};
const JsonRecord<IdArgs>& json_shape(const IdArgs*) {
  static const auto shape = JsonRecord<IdArgs>("struct IdArgs").field("id", &IdArgs::id);
  return shape;
}
struct TaskIdArgs {
  std::string task_id;
};
const JsonRecord<TaskIdArgs>& json_shape(const TaskIdArgs*) {
  // The page sends "taskId"; only this mapping ties it to task_id.
  static const auto shape =
      JsonRecord<TaskIdArgs>("struct TaskIdArgs").field("taskId", &TaskIdArgs::task_id);
  return shape;
}

// Answers both ways of finding a changed task: the version check before the patch and a
// TaskChanged result from the patch itself.
constexpr std::string_view kChangedByFounder =
    "You have changed this task since Kelm added it, so it is yours now and Kelm will not remove "
    "it.";

// Locking inside a plain function releases the lock on return, so obligation_to_task does not hold
// it while it is suspended in tasks_create.
Result<std::optional<ledger::EvidenceSender>> read_evidence_sender(store::Store& store,
                                                                   std::string_view id) {
  KELM_TRY(auto lock, store::lock_store(store));
  return ledger::evidence_sender(lock, id);
}

Result<std::optional<ledger::TaskFiling>> read_task_filing(store::Store& store,
                                                           std::string_view task_id) {
  KELM_TRY(auto lock, store::lock_store(store));
  return ledger::task_filing(lock, task_id);
}

// Files one ask by hand and answers the new task's id. The checks and reads come first, then the
// task is created, and the ledger is written last because promote_obligation needs the id that
// creation returns.
asio::awaitable<Reply<std::string>> obligation_to_task(CommandContext& context, IdArgs args) {
  KELM_CO_TRY(store::Store & store, context.index->get());
  KELM_CO_TRY(auto obligation, ledger::read_obligation(store, args.id));
  if (!obligation) co_return command::refuse("that obligation is no longer in the ledger");
  // A set promoted_task_id means the ask already has a task; going on would create a second one
  // for it.
  if (obligation->promoted_task_id) {
    co_return command::refuse("already on your task list — task " + *obligation->promoted_task_id);
  }
  KELM_CO_TRY(auto addresses, index::owner_address_set(store));
  const auto owners = index::normalise_addresses(std::move(addresses));
  KELM_CO_TRY(auto evidence, read_evidence_sender(store, args.id));
  const auto counterparty = obligation_counterparty(obligation->ball_in_court,
                                                    obligation->owed_by, evidence, owners);
  auto created = co_await cloud::tasks_create(
      context.auth, person_filing_task(*obligation, counterparty, new_uuid()));
  if (!created) co_return command::refuse(created.error().message);
  KELM_CO_TRY_VOID(ledger::promote_obligation(store, args.id, created->id, context.clock));
  // Reached only once the promotion is stored, so a failed promotion logs no kPromoted fact.
  store::log_fact(store, store::FactEvent::kPromoted, std::nullopt, 1);
  co_return created->id;
}

// Takes back a filing according to who made it. A link is undone in the ledger alone, while a task
// Kelm created is removed only if it is still open and unchanged since filing.
asio::awaitable<Reply<std::string>> undo_kelm_filing(CommandContext& context, TaskIdArgs args) {
  KELM_CO_TRY(store::Store & store, context.index->get());
  KELM_CO_TRY(auto filing, read_task_filing(store, args.task_id));
  if (!filing) {
    co_return command::refuse("Kelm did not add this task, so there is nothing of Kelm's to undo.");
  }
  if (filing->undone_at) co_return command::refuse("Already undone.");
  switch (filing->filed_by) {
    case ledger::TaskFiler::kPerson:
      co_return command::refuse("You added this task yourself, so Kelm will not remove it.");
    // Here only the link is Kelm's, so the task itself is neither read nor patched.
    case ledger::TaskFiler::kKelmLink:
      KELM_CO_TRY_VOID(ledger::undo_filing(store, args.task_id, "person", context.clock));
      co_return std::string(to_string(UndoReport::kUnlinked));
    case ledger::TaskFiler::kKelm:
      break;
  }
  TaskList tasks(context.auth);
  auto task = co_await tasks.filing_tasks_get(args.task_id);
  if (!task) co_return command::refuse(task.error());
  // Tested before the version, so a closed task whose updated_at has moved on answers
  // kAlreadyClosed and not the changed-task refusal.
  if (task->status == "dismissed" || task->status == "done") {
    KELM_CO_TRY_VOID(ledger::undo_filing(store, args.task_id, "person", context.clock));
    co_return std::string(to_string(UndoReport::kAlreadyClosed));
  }
  // A filing with no recorded version counts as changed, since nothing shows the task is still as
  // Kelm left it. Filed at "v1" and now at "v2" is refused too.
  if (!filing->filed_version || *filing->filed_version != task->updated_at) {
    co_return command::refuse(std::string(kChangedByFounder));
  }
  // Passing the updated_at just read lets a change made between the read and the patch come back
  // as TaskChanged.
  auto patched = co_await tasks.filing_tasks_patch(args.task_id, task->updated_at);
  if (std::holds_alternative<TaskChanged>(patched)) {
    co_return command::refuse(std::string(kChangedByFounder));
  }
  if (auto* failure = std::get_if<std::string>(&patched)) co_return command::refuse(*failure);
  // Written only after the patch succeeded. A failed patch returns above and leaves the ledger's
  // filing as it was, so the undo can be tried again.
  KELM_CO_TRY_VOID(ledger::undo_filing(store, args.task_id, "person", context.clock));
  co_return std::string(to_string(UndoReport::kRemoved));
}

}  // namespace

// The second string names the context members a command uses: all four read context.index, and the
// two that reach the task service also use context.auth.
std::vector<command::Row> filing_commands() {
  using command::async_row;
  return {
      async_row<&filing_kinds>("filing_kinds", "index"),
      async_row<&set_filing_choice>("set_filing_choice", "index"),
      async_row<&obligation_to_task>("obligation_to_task", "auth index"),
      async_row<&undo_kelm_filing>("undo_kelm_filing", "auth index"),
  };
}

std::vector<command::Row> commands() {
  auto rows = ledger_commands();
  for (auto& row : filing_commands()) rows.push_back(std::move(row));
  return rows;
}

}  // namespace kelm::filing
