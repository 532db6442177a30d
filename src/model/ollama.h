#pragma once
// The local model server's address and whether it answers, as the model call router needs them.
// Starting, installing and pulling models live with the server's lifecycle (local_server.h).

#include <boost/asio/awaitable.hpp>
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

// GET /api/version through the logged sender with a 2-second limit: a 2xx status.
boost::asio::awaitable<bool> probe_ollama(std::string base_url);

// ensure_ollama_running (local_server.h) with the usual limits: none when the server answers,
// possibly after starting it; otherwise why not, for the founder.
boost::asio::awaitable<std::optional<std::string>> describe_ollama_status(std::string base_url);

}  // namespace kelm::model
