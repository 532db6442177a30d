#pragma once
// One streamed model reply over the whole conversation of a turn: the local model server's
// "/api/chat" (newline-delimited JSON) or a provider's streaming API (server-sent events) with the
// founder's key. Each piece of visible text goes to the page as a token event as soon as its line
// or event is complete; the reply's text, tool calls and counts come back at the end. Every call is
// recorded as one http row and one ai row of the debug-call log; a provider call also counts in
// that provider's daily usage.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "core/result.h"
#include "harness/events.h"
#include "harness/shaping.h"
#include "model/records.h"
#include "net/http_client.h"

namespace kelm::harness {

class RunControl;

// How a turn reaches a provider's API: which one, its base address and the founder's key.
struct ProviderAccess {
  model::Provider provider = model::Provider::kClaude;
  std::string endpoint;
  std::string key;
};

struct StreamedReply {
  std::string text;
  std::vector<ModelToolCall> tool_calls;
  std::optional<std::uint64_t> eval_count;
  std::optional<double> tokens_per_second;  // local route only
  std::optional<std::uint64_t> input_tokens;  // provider route only
};

// The local route's request body.
std::string local_stream_body(const std::string& model, const nlohmann::json& conversation,
                              const std::optional<std::vector<nlohmann::json>>& tools);

// The most a streamed answer may send: far beyond any reply of the token limits the requests set,
// with its tool calls, and small enough that a server sending without end cannot fill the memory.
inline constexpr std::size_t kMaxStreamBytes = std::size_t{16} << 20;

// Reads the local server's body as it arrives: whole lines only, each decoded as UTF-8 (a
// character split between pieces is completed by the next piece, invalid bytes become U+FFFD).
class LocalStreamReader {
 public:
  explicit LocalStreamReader(EventSink sink) : sink_(std::move(sink)) {}
  // Consumes one piece. False once a line carried "error" (the sentence is then in error()) or
  // once the body passed kMaxStreamBytes (cut_off() then says so).
  bool feed(std::string_view piece);
  // At the end of the body: reads what is left after the last line feed as the last line, when it
  // is a whole line. False when the answer was cut off: no closing line ("done" true) arrived, the
  // last line broke off in the middle, or the body was too long; cut_off() then says how.
  bool finish();
  const std::optional<std::string>& error() const { return error_; }
  // How the answer was cut off, for the debug-call log; none while it is whole.
  const std::optional<std::string>& cut_off() const { return cut_off_; }
  StreamedReply& reply() { return reply_; }
  // Bytes held for the unfinished line.
  std::size_t buffered() const { return buffer_.size(); }

 private:
  // False when the line is not a chunk the reader could read.
  bool read_line(std::string_view line);
  EventSink sink_;
  std::string buffer_;
  std::size_t scanned_ = 0;  // bytes of buffer_ already searched for a line feed
  std::size_t received_ = 0;
  std::size_t chunks_read_ = 0;
  bool done_seen_ = false;
  StreamedReply reply_;
  std::optional<std::string> error_;
  std::optional<std::string> cut_off_;
};

// Never throws; a failure is the sentence the page shows. A cancel seen while reading ends the
// reply early as a success with what arrived.
boost::asio::awaitable<Result<StreamedReply>> stream_model_reply(
    net::HttpClientHandle client, std::optional<ProviderAccess> provider, std::string server_address,
    std::string model, const nlohmann::json& conversation, EventSink sink,
    std::optional<std::vector<nlohmann::json>> tools, std::shared_ptr<RunControl> control);

}  // namespace kelm::harness
