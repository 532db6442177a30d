#include "cloud/auth_state.h"

#include <algorithm>

#include "core/crypto.h"
#include "runtime/runtime.h"

namespace kelm::cloud {

namespace asio = boost::asio;

struct AsyncMutex::Waiter {
  explicit Waiter(asio::any_io_executor executor) : granted(std::move(executor)) {}
  runtime::Channel<bool> granted;
};

// Lives in a waiting coroutine's frame: if the frame goes before the lock was taken, the waiter
// leaves the queue, or hands on a lock that was granted to it meanwhile.
struct WaitTicket {
  AsyncMutex* mutex;
  std::shared_ptr<AsyncMutex::Waiter> waiter;
  bool taken = false;

  ~WaitTicket() {
    if (taken) return;
    bool granted = false;
    {
      std::lock_guard guard(mutex->mutex_);
      auto& queue = mutex->waiting_;
      auto it = std::find(queue.begin(), queue.end(), waiter);
      if (it != queue.end()) {
        queue.erase(it);
      } else {
        granted = true;
      }
    }
    if (granted) mutex->unlock();
  }
};

AsyncLock& AsyncLock::operator=(AsyncLock&& other) noexcept {
  if (this != &other) {
    if (mutex_) mutex_->unlock();
    mutex_ = std::exchange(other.mutex_, nullptr);
  }
  return *this;
}

AsyncLock::~AsyncLock() {
  if (mutex_) mutex_->unlock();
}

asio::awaitable<AsyncLock> AsyncMutex::lock() {
  auto waiter = std::make_shared<Waiter>(co_await asio::this_coro::executor);
  {
    std::lock_guard guard(mutex_);
    if (!locked_) {
      locked_ = true;
      co_return AsyncLock(this);
    }
    waiting_.push_back(waiter);
  }
  WaitTicket ticket{this, waiter};
  (void)co_await waiter->granted.receive();
  ticket.taken = true;
  co_return AsyncLock(this);
}

void AsyncMutex::unlock() {
  std::shared_ptr<Waiter> next;
  {
    std::lock_guard guard(mutex_);
    if (waiting_.empty()) {
      locked_ = false;
      return;
    }
    // The lock passes straight to the next waiter; it stays locked in between.
    next = std::move(waiting_.front());
    waiting_.pop_front();
  }
  next->granted.send(true);
}

std::string pkce_challenge(std::string_view verifier) { return base64url_encode(sha256(verifier)); }

Result<Pkce> new_pkce() {
  KELM_TRY(std::string bytes, random_bytes(32));
  Pkce pair;
  pair.verifier = base64url_encode(bytes);
  pair.challenge = pkce_challenge(pair.verifier);
  return pair;
}

Result<SignInStart> begin_sign_in(AuthState& auth) {
  KELM_TRY(Pkce pair, new_pkce());
  KELM_TRY(std::string state_bytes, random_bytes(16));
  SignInStart start{pair.challenge, base64url_encode(state_bytes)};
  std::lock_guard guard(auth.mutex);
  auth.pending = PendingSignIn{std::move(pair.verifier), start.state};
  return start;
}

Result<PendingSignIn> take_pending_sign_in(AuthState& auth, std::string_view state) {
  std::optional<PendingSignIn> pending;
  {
    std::lock_guard guard(auth.mutex);
    pending = std::exchange(auth.pending, std::nullopt);
  }
  if (!pending) return fail("no sign-in was in progress");
  if (pending->state != state) return fail("this callback does not match the sign-in that was started");
  return std::move(*pending);
}

void clear_pending_sign_in(AuthState& auth) {
  std::lock_guard guard(auth.mutex);
  auth.pending.reset();
}

}  // namespace kelm::cloud
