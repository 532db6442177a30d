#include "ingest/imap_kept.h"

#include <openssl/crypto.h>

#include <boost/asio/steady_timer.hpp>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "core/crypto.h"

namespace kelm::ingest {

namespace asio = boost::asio;

namespace {

// One kept session, with the digest of the login it was signed in with (so that no password is
// held past the pass that read it) and the timer that closes it once idle.
struct Kept {
  std::string login;
  ImapSessionPtr session{nullptr, nullptr};
  std::unique_ptr<asio::steady_timer> timer;
  std::uint64_t generation = 0;
};

std::string login_digest(const ImapLogin& login) {
  std::string text = login.server.host;
  text += '\0';
  text += std::to_string(login.server.port);
  text += '\0';
  text += login.server.username.value_or(login.address);
  text += '\0';
  text += login.password;
  std::string digest = sha256(text);
  OPENSSL_cleanse(text.data(), text.size());
  return digest;
}

}  // namespace

struct ImapSessionKeeping::State {
  asio::any_io_executor executor;
  std::chrono::milliseconds idle{};
  std::uint64_t next_generation = 0;
  std::map<std::string, Kept, std::less<>> kept;  // by mailbox account
};

namespace {

// The keeping in place, and every entry of it: one lock for all, held only to move entries in and
// out. Sessions and timers are destroyed after it is let go.
std::mutex g_mutex;
std::shared_ptr<ImapSessionKeeping::State> g_current;

void close_when_idle(const std::shared_ptr<ImapSessionKeeping::State>& state,
                     const std::string& account, Kept& entry) {
  entry.timer = std::make_unique<asio::steady_timer>(state->executor, state->idle);
  entry.generation = ++state->next_generation;
  std::weak_ptr<ImapSessionKeeping::State> weak = state;
  entry.timer->async_wait([weak, account, generation = entry.generation](
                              const boost::system::error_code& error) {
    if (error) return;  // taken, replaced or closed meanwhile
    std::optional<Kept> idle;
    {
      std::lock_guard lock(g_mutex);
      auto state = weak.lock();
      if (!state) return;
      const auto found = state->kept.find(account);
      if (found == state->kept.end() || found->second.generation != generation) return;
      idle.emplace(std::move(found->second));
      state->kept.erase(found);
    }
    // The session closes here, on the executor, with no lock held: its timer's handler is this
    // one, already running, so destroying the timer cancels nothing.
  });
}

}  // namespace

ImapSessionKeeping::ImapSessionKeeping(asio::any_io_executor executor,
                                       std::chrono::milliseconds idle)
    : state_(std::make_shared<State>()) {
  state_->executor = std::move(executor);
  state_->idle = idle;
  std::lock_guard lock(g_mutex);
  g_current = state_;
}

ImapSessionKeeping::~ImapSessionKeeping() {
  std::map<std::string, Kept, std::less<>> closing;
  {
    std::lock_guard lock(g_mutex);
    if (g_current == state_) g_current.reset();
    closing.swap(state_->kept);
  }
}

ImapSessionPtr take_kept_imap_session(std::string_view account, const ImapLogin& login) {
  std::optional<Kept> taken;
  {
    std::lock_guard lock(g_mutex);
    if (!g_current) return ImapSessionPtr(nullptr, nullptr);
    const auto found = g_current->kept.find(account);
    if (found == g_current->kept.end()) return ImapSessionPtr(nullptr, nullptr);
    taken.emplace(std::move(found->second));
    g_current->kept.erase(found);
  }
  taken->timer.reset();
  // Signed in with another password or on another server: that session is not this mailbox's
  // any more, and closes with the entry.
  if (taken->login != login_digest(login)) return ImapSessionPtr(nullptr, nullptr);
  return std::move(taken->session);
}

void keep_imap_session(std::string account, const ImapLogin& login, ImapSessionPtr session) {
  if (!session || !imap_session_usable(*session)) return;
  imap_release_buffers(*session);
  Kept entry{login_digest(login), std::move(session), nullptr, 0};
  std::optional<Kept> replaced;
  {
    std::lock_guard lock(g_mutex);
    if (!g_current) return;  // the entry, and the session with it, closes on the way out
    close_when_idle(g_current, account, entry);
    auto& slot = g_current->kept[account];
    if (slot.session) replaced.emplace(std::move(slot));
    slot = std::move(entry);
  }
}

}  // namespace kelm::ingest
