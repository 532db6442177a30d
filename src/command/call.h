#pragma once
// One call of the page as the shell hands it to the back end: the command name, its arguments and
// the answer slot, which routes the one answer and any channel messages back to the connection the
// call came from. Copies share the slot; it is answered exactly once, and a call whose last copy
// goes without an answer answers with an error, so the page never waits forever.

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "command/host.h"

namespace kelm::command {

// A streaming channel of one call: ordered messages to the page, then an end mark.
class Channel {
 public:
  Channel() = default;
  Channel(Host* host, Route route, std::uint64_t id);

  std::uint64_t id() const { return id_; }
  // Sends one message. Thread-safe; the index counts up from 0 in the order of the calls. Never
  // throws: a message the host cannot write (the page went away, text it cannot encode, memory)
  // is dropped, so a pass or a run that reports through a channel is never ended by its page.
  void send(Json data) const;
  // Sends the end mark; later messages are dropped.
  void end() const;

 private:
  struct State;
  std::shared_ptr<State> state_;
  std::uint64_t id_ = 0;
};

// Each event handed to the channel's send, for the passes and runs that report through a plain
// function; none without a channel.
std::function<void(const Json& event)> send_to(std::optional<Channel> channel);

class CallReply {
 public:
  CallReply() = default;
  CallReply(Host* host, Route route, Json id);

  // The first answer wins; later ones are dropped. Answers whether this one was sent. An error's
  // kind, when it has a name (CommandError::wire_kind), goes beside it in the answer.
  bool ok(Json value) const;
  bool error(Json error, std::string_view kind = {}) const;
  bool answered() const;

  // The channel the page made for a streaming argument.
  Channel channel(std::uint64_t channel_id) const;

 private:
  struct State;
  std::shared_ptr<State> state_;
};

struct PageCall {
  std::string cmd;
  nlohmann::json args = nlohmann::json::object();
  CallReply reply;
};

// The table that answers page calls. Answers whether it handled the call (answered it, or took
// it to answer later); an unhandled call is the shell's to answer.
using CallHandler = std::function<bool(PageCall call)>;

// The shell's own answer for a name no table knows.
std::string command_not_found(std::string_view cmd);

// Hands the call to the handler and answers command_not_found when it is not handled.
void deliver_call(const CallHandler& handler, PageCall call);

}  // namespace kelm::command
