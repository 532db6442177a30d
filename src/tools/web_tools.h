#pragma once
// The tools that reach past this machine: a web search (the search provider's API with the saved
// key, else the `claude` command-line agent searching), reading one public page, and a question to
// the `claude` command-line agent about the attached folder. A page is read only from an address
// that was checked to be public, and that same address is the one connected to: no second lookup,
// no proxy, no redirect followed.

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "core/result.h"
#include "tools/tool_result.h"

namespace kelm::tools {

boost::asio::awaitable<ToolResult> search_web(nlohmann::json args);
boost::asio::awaitable<ToolResult> fetch_url(nlohmann::json args);
// What fetch_url would answer, found without sending anything anywhere (no name is looked up),
// when the address is plainly not one it reads: not a URL, not http or https, no host, localhost,
// or a numeric address on this machine or a private network. None otherwise; the fetch itself
// resolves the name, checks again and connects only to the address its own check passed.
boost::asio::awaitable<std::optional<ToolResult>> fetch_url_refusal(nlohmann::json args);
boost::asio::awaitable<ToolResult> ask_claude(std::filesystem::path folder, nlohmann::json args,
                                              std::optional<std::string> model);

// The text past n characters replaced by "…".
std::string clip_ellipsis(std::string_view text, std::size_t n);
// Every run from "<" to the next ">" removed, then white space collapsed.
std::string strip_tags(std::string_view html);
// The readable text of a page on one line: scripts, styles and tags dropped.
std::string html_to_text(std::string_view html);
// The page's <title>, collapsed and cut to 120 characters; none when it has none.
std::optional<std::string> page_title(std::string_view html);
// An address on this machine or a private, link-local, shared, documentation or broadcast network.
// A text that is not an IP address counts as private.
bool is_private_address(std::string_view address);

// Where fetch_url's name lookup and connection go: the system resolver and the checked address.
// Only test programs replace it (fetch_seam.h), to reach a loopback stand-in through an address
// that passes the check.
struct FetchRoute {
  // The numeric addresses of the host, or the lookup's cause.
  std::function<Result<std::vector<std::string>>(const std::string& host, int port)> resolve;
  // The address to connect to for one that passed the check.
  std::function<std::string(const std::string& checked)> connect;
};
namespace detail {
extern const FetchRoute* fetch_route_override;
}

}  // namespace kelm::tools
