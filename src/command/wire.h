#pragma once
// The wire format between the page and the back end, the same on every transport:
//   page -> back end  {"t":"invoke","id":…,"cmd":"name","args":{…}}
//   back end -> page  {"t":"result","id":…,"ok":true,"value":…} or {…,"ok":false,"error":…}, a
//                     failed one with "kind":"…" beside its sentence when what failed has a kind
//                     {"t":"chan","ch":N,"index":I,"data":…} and, last, {"t":"chan","ch":N,"index":I,"end":true}
//                     {"t":"event","name":"…","eventId":E,"payload":…}
// A streaming argument (onEvent, progress) carries the page's channel as {"$channel":N}.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "core/result.h"
#include "command/host.h"

namespace kelm::command {

struct Invoke {
  Json id;  // echoed in the answer; null when the caller gave none
  std::string cmd;
  nlohmann::json args;  // always an object
};

// Reads one {"t":"invoke",…} message. Fails with a sentence naming what is wrong.
Result<Invoke> read_invoke(std::string_view text);

// A call as a transport received it: the call to deliver, or the answer that refuses the text. The
// refusal carries the id the text shows whenever it shows one (readable_id), so that the caller's
// call is answered; a caller who gave none is answered without one.
struct Received {
  std::optional<Invoke> call;
  Json refusal;  // a result message; null when there is a call
};
// A page's frame, {"t":"invoke",…}: serve mode's WebSocket and the window's message handler.
Received receive_frame(std::string_view text);
// A line of the headless driver, {"id":…,"cmd":…,"args":…} with "args" optional.
Received receive_line(std::string_view text);

// The id of a call whose text was refused, so that its answer still reaches the caller: the value
// of the one top-level "id" member when it is a number or a string, found by a scan that reads
// nothing else of the text (which may be cut off, nested past any limit or hold broken escapes
// elsewhere). Null when there is no such member, when there are two, or when it is not plain.
Json readable_id(std::string_view text);

// The answer messages. A null id is left out; so is an empty kind (a failure's, core/trouble.h).
Json result_message(const Json& id, bool ok, Json value_or_error, std::string_view kind = {});
Json chan_message(std::uint64_t channel, std::uint64_t index, Json data);
Json chan_end_message(std::uint64_t channel, std::uint64_t index);
Json event_message(std::string_view name, std::uint64_t event_id, Json payload);

// The page's channel id inside a streaming argument, or none when the value is not a channel.
std::optional<std::uint64_t> channel_id(const nlohmann::json& argument);
nlohmann::json channel_argument(std::uint64_t channel);

// One line of JSON text with no raw line breaks (the driver's output, the WebSocket frames).
// Invalid UTF-8 in strings is replaced rather than failing the whole line.
std::string to_line(const Json& message);

}  // namespace kelm::command
