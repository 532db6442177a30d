#pragma once
// The local model server's address and whether it answers, as the model call router needs them.
// Starting, installing and pulling models live with the server's lifecycle (local_server.h).

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace kelm::model {

// OLLAMA_HOST trimmed, "http://127.0.0.1:11434" when unset or blank; trailing "/" removed;
// "http://" put in front when it has no scheme.
std::string ollama_base_url();

// The host, lower-cased, is localhost, 127.0.0.1, ::1, [::1] or 0.0.0.0.
bool is_local_endpoint(std::string_view url);

// A TCP connection to the base URL's host and port (the scheme's port when none is written)
// opened within one second and closed at once. False also for a URL without host or port. It blocks
// the calling thread for up to a second: for a job on the blocking pool.
bool reachable_within_a_second(std::string_view base_url);

// What a server did with one request, read from the kind of the HTTP client's failure: nothing
// listening there, no answer within the limit, or an answer that broke off or was not HTTP.
struct ServerFault {
  enum class Kind : std::uint8_t { kNotListening, kSlow, kBroken };
  Kind kind = Kind::kNotListening;
  std::string did;  // for kSlow and kBroken, in the founder's words: "did not answer within 2 s"
};
ServerFault server_fault(const Error& transport_error, std::chrono::milliseconds limit);

// What the local model server did with GET /api/version (2-second limit, logged).
struct ServerProbe {
  enum class State : std::uint8_t {
    kAnswers,       // a 2xx status
    kNotListening,  // no connection: nothing serves at the address
    kSlow,          // it took the connection but did not answer within the limit
    kFailing,       // it answered with another status, or its answer broke off or was not HTTP
  };
  State state = State::kNotListening;
  std::string did;  // for kSlow and kFailing: "answered 500 Internal Server Error", …
};
boost::asio::awaitable<ServerProbe> inspect_ollama(std::string base_url);

// inspect_ollama answered kAnswers.
boost::asio::awaitable<bool> probe_ollama(std::string base_url);

// "Ollama at BASE is running but DID. Kelm will try again on the next pass."
std::string running_but(std::string_view base_url, std::string_view did);

// ensure_ollama_running (local_server.h) with the usual limits: none when the server answers,
// possibly after starting it; otherwise why not, for the founder.
boost::asio::awaitable<std::optional<std::string>> describe_ollama_status(std::string base_url);

}  // namespace kelm::model
