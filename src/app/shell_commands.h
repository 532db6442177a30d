#pragma once
// The five commands the shell answers itself: signing out, reaching a running agent turn
// (cancel, steer, approve) and the fixed model catalogue.

#include <string>
#include <string_view>

#include "app/app.h"
#include "core/result.h"
#include "shell/host.h"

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

// {claude: [...4], openai: [...8]}, each entry {id, label, price, recommended, note}, in that order.
// A constant of the program.
shell::Json model_catalogue();

}  // namespace kelm::app
