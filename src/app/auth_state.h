#pragma once
// The session state shared by every command and task that needs the account service: the pending
// browser sign-in behind a mutex. The session tokens never live here; they stay in the system
// keyring. TODO: move to cloud/ with the account-service client, which adds the renewal lock.

#include <mutex>
#include <optional>
#include <string>

namespace kelm::app {

struct PendingSignIn {
  std::string code_verifier;  // PKCE
  std::string state;
};

struct AuthState {
  std::mutex mutex;
  std::optional<PendingSignIn> pending;
};

// Removes the pending sign-in, if any.
void clear_pending_sign_in(AuthState& auth);

}  // namespace kelm::app
