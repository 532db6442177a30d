/*
 * Fills the hook records through which the mail and cloud code call the agents' functions and the
 * trace export. agent_steps feeds mail_command_steps, while cloud_run_hooks and
 * session_agent_hooks set their fields themselves. Building a record runs none of its steps.
 */
#include "passes/installation.h"

#include "agents/chief_of_staff.h"
#include "model/telemetry.h"

namespace kelm::passes {

mail::AgentSteps agent_steps() {
  mail::AgentSteps steps;
  steps.ensure_local_account = &agents::ensure_local_account;
  steps.rehome_local_account = &agents::rehome_local_account;
  steps.seed_chief_of_staff = &agents::seed_chief_of_staff;
  return steps;
}

boost::asio::awaitable<void> export_traces_after_pass(store::Store& store) {
  (void)co_await model::export_traces(store);
}

mail::CommandSteps mail_command_steps() {
  mail::CommandSteps steps;
  steps.agents = agent_steps();
  steps.export_traces = &export_traces_after_pass;
  return steps;
}

mail::CloudRunHooks cloud_run_hooks() {
  mail::CloudRunHooks hooks;
  // Only the move and the seeding are set here; ensure_local_account, which agent_steps also sets,
  // is not among them.
  hooks.pass.rehome_local_account = &agents::rehome_local_account;
  hooks.pass.seed_chief_of_staff = &agents::seed_chief_of_staff;
  hooks.export_traces = &export_traces_after_pass;
  return hooks;
}

cloud::LocalAccountHooks session_agent_hooks() {
  cloud::LocalAccountHooks session;
  // A lambda rather than the bare function, so that the step's result is discarded here and never
  // reaches the session code.
  session.ensure_local_account = [](store::Store& store, std::string_view account) {
    (void)agents::ensure_local_account(store, account);
  };
  session.rehome_local_account = [](store::Store& store, std::string_view account) {
    (void)agents::rehome_local_account(store, account);
  };
  session.seed_chief_of_staff = [](store::Store& store, std::string_view account) {
    (void)agents::seed_chief_of_staff(store, account);
  };
  return session;
}

}  // namespace kelm::passes
