#pragma once
// The one session object of the process: the browser sign-in in progress and the lock under which
// every renewal of the session tokens runs. It holds no tokens; those live only in the system
// keyring and are read again on every use.

#include <boost/asio/awaitable.hpp>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "core/result.h"

namespace kelm::cloud {

class AsyncMutex;

// Ownership of an AsyncMutex; releases it when destroyed (also when the owning task is dropped).
class [[nodiscard]] AsyncLock {
 public:
  AsyncLock() = default;
  explicit AsyncLock(AsyncMutex* mutex) : mutex_(mutex) {}
  AsyncLock(AsyncLock&& other) noexcept : mutex_(std::exchange(other.mutex_, nullptr)) {}
  AsyncLock& operator=(AsyncLock&& other) noexcept;
  ~AsyncLock();

 private:
  AsyncMutex* mutex_ = nullptr;
};

// A lock for coroutines, held across awaits; waiters are served first come, first served. A waiter
// whose task is dropped leaves the queue (or passes the lock on) as it goes.
class AsyncMutex {
 public:
  AsyncMutex() = default;
  AsyncMutex(const AsyncMutex&) = delete;
  AsyncMutex& operator=(const AsyncMutex&) = delete;

  boost::asio::awaitable<AsyncLock> lock();

  struct Waiter;

 private:
  friend class AsyncLock;
  friend struct WaitTicket;
  void unlock();

  std::mutex mutex_;
  bool locked_ = false;
  std::deque<std::shared_ptr<Waiter>> waiting_;
};

struct PendingSignIn {
  std::string code_verifier;
  std::string state;
};

struct AuthState {
  std::mutex mutex;  // guards `pending`; never held across a wait
  std::optional<PendingSignIn> pending;
  AsyncMutex refresh_lock;
};

// A PKCE pair (RFC 7636, S256): 32 random bytes as unpadded URL-safe base64, and the same
// encoding of the SHA-256 of the verifier's characters.
struct Pkce {
  std::string verifier;
  std::string challenge;
};
Result<Pkce> new_pkce();
std::string pkce_challenge(std::string_view verifier);

// A new PKCE pair and state (16 random bytes, unpadded URL-safe base64) become the pending
// sign-in, replacing any earlier one.
struct SignInStart {
  std::string code_challenge;
  std::string state;
};
Result<SignInStart> begin_sign_in(AuthState& auth);

// Takes the pending sign-in out (the slot is empty afterwards in every case) and checks its state.
Result<PendingSignIn> take_pending_sign_in(AuthState& auth, std::string_view state);

// Empties the slot.
void clear_pending_sign_in(AuthState& auth);

}  // namespace kelm::cloud
