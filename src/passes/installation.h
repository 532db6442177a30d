#pragma once
// What the libraries below the passes are handed where the composition root builds them: this
// computer's agents, for the mail commands, the mail pass and the account session, and the trace
// export that a cloud mail pass runs after its own work. Each is a record of functions passed in
// by value; the library keeps it only in what it was built into.

#include <boost/asio/awaitable.hpp>

#include "cloud/sign_in.h"
#include "mail/commands.h"
#include "mail/index_sync.h"
#include "mail/mail_pass.h"

namespace kelm::store {
class Store;
}

namespace kelm::passes {

// The chief of staff of the local mail, the move of its rows to the signed-in account and that
// account's chief of staff.
mail::AgentSteps agent_steps();
// The telemetry export after a cloud mail pass; what it reports never changes the pass.
boost::asio::awaitable<void> export_traces_after_pass(store::Store& store);
// agent_steps and export_traces_after_pass, for the mail commands.
mail::CommandSteps mail_command_steps();
// The cloud mailbox pass's agents' steps and the export, for the start-up catch-up.
mail::CloudRunHooks cloud_run_hooks();
// The agents' part of the `session` command; whatever these steps meet is dropped, since
// `session` answers who is signed in either way.
cloud::LocalAccountHooks session_agent_hooks();

}  // namespace kelm::passes
