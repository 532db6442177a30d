#include "command/call.h"

#include <atomic>
#include <mutex>

#include "command/wire.h"
#include "core/json_reader.h"

namespace kelm::command {

struct Channel::State {
  Host* host = nullptr;
  Route route = 0;
  std::mutex mutex;  // keeps indexes in the order the messages go out
  std::uint64_t next = 0;
  bool ended = false;
};

Channel::Channel(Host* host, Route route, std::uint64_t id) : state_(std::make_shared<State>()), id_(id) {
  state_->host = host;
  state_->route = route;
}

void Channel::send(Json data) const {
  if (!state_ || !state_->host) return;
  std::lock_guard lock(state_->mutex);
  if (state_->ended) return;
  try {
    state_->host->deliver(state_->route, chan_message(id_, state_->next++, std::move(data)));
  } catch (...) {
  }
}

std::function<void(const Json& event)> send_to(std::optional<Channel> channel) {
  if (!channel) return {};
  return [channel = std::move(*channel)](const Json& event) { channel.send(event); };
}

void Channel::end() const {
  if (!state_ || !state_->host) return;
  std::lock_guard lock(state_->mutex);
  if (state_->ended) return;
  state_->ended = true;
  state_->host->deliver(state_->route, chan_end_message(id_, state_->next));
}

struct CallReply::State {
  Host* host = nullptr;
  Route route = 0;
  Json id;
  std::atomic<bool> answered{false};

  bool answer(bool ok, Json value, std::string_view kind = {}) {
    if (answered.exchange(true)) return false;
    if (host) host->deliver(route, result_message(id, ok, std::move(value), kind));
    return true;
  }

  ~State() {
    // Every path of the back end answers; this only guards against a body that forgot to.
    if (!answered.load()) answer(false, "the command ended without an answer");
  }
};

CallReply::CallReply(Host* host, Route route, Json id) : state_(std::make_shared<State>()) {
  state_->host = host;
  state_->route = route;
  state_->id = std::move(id);
}

bool CallReply::ok(Json value) const { return state_ && state_->answer(true, std::move(value)); }

bool CallReply::error(Json error, std::string_view kind) const {
  return state_ && state_->answer(false, std::move(error), kind);
}

bool CallReply::answered() const { return !state_ || state_->answered.load(); }

Channel CallReply::channel(std::uint64_t channel_id) const {
  if (!state_) return Channel();
  return Channel(state_->host, state_->route, channel_id);
}

std::string command_not_found(std::string_view cmd) { return "command " + backticked(cmd) + " not found"; }

namespace {

// The page registers its event handlers with the shell; every event reaches every page, which
// hands it to its own handlers of that name, so the shell only has to give each listen an id.
bool answer_event_plugin(PageCall& call) {
  // Ids unique within the process, which all pages share.
  static std::atomic<std::uint64_t> next_listen_id{1};
  if (call.cmd == "plugin:event|listen") {
    call.reply.ok(Json(next_listen_id.fetch_add(1)));
    return true;
  }
  if (call.cmd == "plugin:event|unlisten") {
    call.reply.ok(Json(nullptr));
    return true;
  }
  return false;
}

}  // namespace

void deliver_call(const CallHandler& handler, PageCall call) {
  if (answer_event_plugin(call)) return;
  CallReply reply = call.reply;
  std::string cmd = call.cmd;
  if (!handler || !handler(std::move(call))) reply.error(command_not_found(cmd));
}

}  // namespace kelm::command
