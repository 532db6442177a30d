#pragma once
// The five commands the shell answers itself: signing out, reaching a running agent turn
// (cancel, steer, approve) and the fixed model catalogue.

#include <optional>
#include <string>
#include <vector>
#include <string_view>

#include "app/app.h"
#include "command/host.h"
#include "command/row.h"
#include "core/json_writer.h"
#include "core/result.h"
#include "model/catalogue.h"

namespace kelm::app {

// The keyring account that holds the session tokens, under the application identifier.
inline constexpr std::string_view kTokensAccount = "kelm-tokens";

// Forgets the pending browser sign-in, then deletes the stored session tokens. Nothing else (the
// device key, the store) is touched. Fails with the keyring's sentence; the pending sign-in is
// cleared by then.
Result<void> sign_out_body(AuthState& auth, const KeychainDelete& keychain_delete);

// Each reaches the running turn with that id; an unknown or finished run changes nothing.
void cancel_run_body(std::string_view run_id);
void steer_run_body(std::string_view run_id, std::string text);
void resolve_approval_body(std::string_view run_id, std::string_view call_id, bool approved);

struct RunArgs {
  std::string run_id;
};
const JsonRecord<RunArgs>& json_shape(const RunArgs*);
struct SteerArgs {
  std::string run_id;
  std::string text;
};
const JsonRecord<SteerArgs>& json_shape(const SteerArgs*);
struct ApprovalArgs {
  std::string run_id;
  std::string call_id;
  bool approved = false;
};
const JsonRecord<ApprovalArgs>& json_shape(const ApprovalArgs*);

command::Reply<void> sign_out(command::CommandContext& context, command::NoArgs);
command::Reply<void> cancel_run(command::CommandContext& context, RunArgs args);
command::Reply<void> steer_run(command::CommandContext& context, SteerArgs args);
command::Reply<void> resolve_approval(command::CommandContext& context, ApprovalArgs args);
// The catalogue of the model library (model/catalogue.h).
command::Reply<model::ModelCatalogue> model_catalogue(command::CommandContext& context,
                                                      command::NoArgs);

}  // namespace kelm::app
