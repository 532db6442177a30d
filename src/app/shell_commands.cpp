/*
 * The shell's commands for signing out, steering agent runs and listing models. Most are thin:
 * they unpack the arguments and call a body function that needs no command context. The run
 * commands find their run by id in the harness registry and succeed whether or not it is there.
 */
#include "app/shell_commands.h"

#include <optional>

#include <nlohmann/json.hpp>

#include "app/build_settings.h"
#include "harness/run_registry.h"

namespace kelm::app {

// The pending sign-in is cleared first and stays cleared even if the keychain fails; the answer is
// the keychain's alone.
Result<void> sign_out_body(AuthState& auth, const KeychainDelete& keychain_delete) {
  clear_pending_sign_in(auth);
  return keychain_delete(build::kAppId, kTokensAccount);
}

// An id the registry does not know is passed over silently, so a cancel that comes after the run
// has gone is no error.
void cancel_run_body(std::string_view run_id) {
  if (auto run = harness::find_run(run_id)) run->cancel();
}

void steer_run_body(std::string_view run_id, std::string text) {
  if (auto run = harness::find_run(run_id)) run->push_steering(std::move(text));
}

// What answer_approval returns is dropped, so the page is not told whether the answer was taken.
void resolve_approval_body(std::string_view run_id, std::string_view call_id, bool approved) {
  if (auto run = harness::find_run(run_id)) (void)run->answer_approval(call_id, approved);
}

// The pointer only selects the overload and is never read. The shape is built once, on first use,
// so the reference stays valid.
const JsonRecord<RunArgs>& json_shape(const RunArgs*) {
  static const auto shape = JsonRecord<RunArgs>("struct RunArgs").field("runId", &RunArgs::run_id);
  return shape;
}

const JsonRecord<SteerArgs>& json_shape(const SteerArgs*) {
  static const auto shape =
      JsonRecord<SteerArgs>("struct SteerArgs").field("runId", &SteerArgs::run_id).field("text", &SteerArgs::text);
  return shape;
}

const JsonRecord<ApprovalArgs>& json_shape(const ApprovalArgs*) {
  static const auto shape = JsonRecord<ApprovalArgs>("struct ApprovalArgs")
                                .field("runId", &ApprovalArgs::run_id)
                                .field("callId", &ApprovalArgs::call_id)
                                .field("approved", &ApprovalArgs::approved);
  return shape;
}

command::Reply<void> sign_out(command::CommandContext& context, command::NoArgs) {
  return sign_out_body(context.auth, context.keychain_delete);
}

command::Reply<void> cancel_run(command::CommandContext&, RunArgs args) {
  cancel_run_body(args.run_id);
  return {};
}

// Takes its arguments by value so that the text can be moved on to the run.
command::Reply<void> steer_run(command::CommandContext&, SteerArgs args) {
  steer_run_body(args.run_id, std::move(args.text));
  return {};
}

command::Reply<void> resolve_approval(command::CommandContext&, ApprovalArgs args) {
  resolve_approval_body(args.run_id, args.call_id, args.approved);
  return {};
}

command::Reply<model::ModelCatalogue> model_catalogue(command::CommandContext&, command::NoArgs) {
  return model::model_catalogue();
}

}  // namespace kelm::app
