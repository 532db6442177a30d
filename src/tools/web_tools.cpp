/*
 * Gives an assistant its web tools: searching, reading one public page, and putting a question to
 * the Claude CLI. A search goes to the search provider's HTTP API when a key is stored and
 * otherwise to a Claude process. Reading a page runs in two stages that share one set of address
 * checks: fetch_url_refusal judges the address without any name lookup, then fetch_url repeats the
 * checks with the lookup and connects to an address that passed them. Replies are made valid
 * UTF-8, reduced to plain text, capped in length and returned as a ToolResult; failures come back
 * as tool_error results with a readable message.
 */
#include "tools/web_tools.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstring>

#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>
#include <fmt/format.h>

#include "core/json_reader.h"
#include "core/text.h"
#include "model/cli_agents.h"
#include "net/endpoints.h"
#include "net/http_async.h"
#include "netlog/http.h"
#include "platform/process.h"
#include "runtime/runtime.h"
#include "tools/tool_table.h"

namespace kelm::tools {

namespace asio = boost::asio;

namespace detail {
// Null means the system resolver and an unchanged connect address. fetch_route reads this on each
// call, so the pointed-to route must outlive any fetch that is using it.
const FetchRoute* fetch_route_override = nullptr;
}

namespace {

// Total time for one HTTP exchange, shared by the keyed search and fetch_url.
constexpr std::chrono::seconds kWebLimit{20};
// Deadline for one Claude process, shared by the search and ask_claude; both print it in their
// timeout message.
constexpr std::chrono::seconds kClaudeLimit{180};
// Keep in step with the "count" parameter in search_url, which asks the provider for the same
// number.
constexpr std::size_t kMostHits = 5;
constexpr std::size_t kDescriptionChars = 240;
constexpr std::size_t kPageChars = 6000;
constexpr std::size_t kTitleChars = 120;
// Goes ahead of the query on standard input, separated by a blank line. Asking for bare URLs
// matters because this path returns no separate source list.
constexpr std::string_view kSearchPrompt =
    "Search the web and answer in under 150 words. Cite the sources you used as bare URLs at the end. If you cannot "
    "find it, say so.";

struct BraveHit {
  std::optional<std::string> title;
  std::optional<std::string> url;
  std::optional<std::string> description;
};
struct BraveWeb {
  std::optional<std::vector<BraveHit>> results;
};
struct BraveResponse {
  std::optional<BraveWeb> web;
};

// Beside the records, where the reader finds them.
const JsonRecord<BraveHit>& json_shape(const BraveHit*) {
  // Static because a reference to it is returned; it is built on the first call and reused. The
  // pointer parameter only selects the overload and is not read.
  static const auto shape = JsonRecord<BraveHit>("struct BraveHit")
                                .field("title", &BraveHit::title)
                                .field("url", &BraveHit::url)
                                .field("description", &BraveHit::description);
  return shape;
}
const JsonRecord<BraveWeb>& json_shape(const BraveWeb*) {
  static const auto shape = JsonRecord<BraveWeb>("struct BraveWeb").field("results", &BraveWeb::results);
  return shape;
}
const JsonRecord<BraveResponse>& json_shape(const BraveResponse*) {
  static const auto shape = JsonRecord<BraveResponse>("struct BraveResponse").field("web", &BraveResponse::web);
  return shape;
}

// A hit ready to show: tags stripped, description clipped, URL not blank. The title may still be
// empty.
struct WebHit {
  std::string title;
  std::string url;
  std::string description;
};

// Case-insensitive (ASCII) search from `from` for a lower-case needle; npos when absent.
std::size_t find_folded(std::string_view text, std::string_view needle, std::size_t from) {
  // An empty needle counts as absent, not as a match at every position. The second test lets
  // callers pass an offset beyond the end.
  if (needle.empty() || from > text.size()) return std::string_view::npos;
  for (std::size_t i = from; i + needle.size() <= text.size(); ++i) {
    bool same = true;
    for (std::size_t j = 0; j < needle.size() && same; ++j) {
      const char c = text[i + j];
      // Only the text is folded, so a needle containing an upper-case letter could never match.
      same = (c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c) == needle[j];
    }
    if (same) return i;
  }
  return std::string_view::npos;
}

bool starts_folded(std::string_view text, std::size_t at, std::string_view needle) {
  // Cutting the text right after the needle's length leaves one place where it can fit, so this is
  // a single comparison, not a scan of the rest of the page. With at = 3 and "<style" the text is
  // cut to 9 characters and only i = 3 is tried; a shorter text gives npos, which differs from at.
  return find_folded(text.substr(0, std::min(text.size(), at + needle.size())), needle, at) == at;
}

// Falls back to the bare name, so a CLI that was not found shows up when the process is started,
// not here.
std::string claude_program() { return model::find_claude_cli().value_or("claude"); }

// Process output is raw bytes, so it is made valid UTF-8 before anything trims it or counts its
// characters.
std::string decoded_trimmed(const std::string& bytes) { return trim(make_valid_utf8(bytes)); }

Result<std::vector<std::string>> system_resolve(const std::string& host, int port) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  // Without a socket type getaddrinfo may list the same address once for each type.
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  const std::string service = std::to_string(port);
  const int code = ::getaddrinfo(host.c_str(), service.c_str(), &hints, &found);
  // On failure there is no list to free, so returning before freeaddrinfo leaks nothing.
  if (code != 0) return fail(::gai_strerror(code));
  std::vector<std::string> addresses;
  for (const addrinfo* at = found; at != nullptr; at = at->ai_next) {
    std::array<char, INET6_ADDRSTRLEN> text{};
    // The two families keep their address bytes at different offsets, so the pointer must come
    // from the matching struct.
    const void* raw = at->ai_family == AF_INET
                          ? static_cast<const void*>(&reinterpret_cast<const sockaddr_in*>(at->ai_addr)->sin_addr)
                          : static_cast<const void*>(&reinterpret_cast<const sockaddr_in6*>(at->ai_addr)->sin6_addr);
    if (::inet_ntop(at->ai_family, raw, text.data(), text.size()) != nullptr) {
      std::string address = text.data();
      // Drops repeats but keeps the resolver's order, which matters because fetch_url connects to
      // the first entry.
      if (std::find(addresses.begin(), addresses.end(), address) == addresses.end()) addresses.push_back(address);
    }
  }
  ::freeaddrinfo(found);
  return addresses;
}

const FetchRoute& fetch_route() {
  static const FetchRoute system{system_resolve, [](const std::string& checked) { return checked; }};
  return detail::fetch_route_override != nullptr ? *detail::fetch_route_override : system;
}

bool private_v4(std::uint32_t a) {
  const auto in = [a](std::uint32_t net, int bits) { return (a >> (32 - bits)) == (net >> (32 - bits)); };
  return a == 0 || a == 0xFFFFFFFFu || in(0x0A000000u, 8) || in(0x7F000000u, 8) || in(0xAC100000u, 12) ||
         in(0xC0A80000u, 16) || in(0xA9FE0000u, 16) || in(0x64400000u, 10) || in(0xC0000200u, 24) ||
         in(0xC6336400u, 24) || in(0xCB007100u, 24);
}

// A Location value is shown only when it is printable ASCII (tabs allowed).
std::string redirect_target(const net::HttpHeaders& headers) {
  const auto location = net::find_header(headers, "location");
  // The value is chosen by the remote server and ends up in the tool's text. Bytes above 0x7F fail
  // the range test whether char is signed or unsigned.
  const bool shown = location && !location->empty() && std::all_of(location->begin(), location->end(), [](char c) {
    return c == '\t' || (c >= 0x20 && c < 0x7F);
  });
  return shown ? *location : "somewhere else";
}

std::string search_url(std::string_view query) {
  // The url constructor throws when the configured endpoint does not parse; search_with_key
  // catches that and turns it into a failed result.
  boost::urls::url url(net::endpoints().brave + "/res/v1/web/search");
  // Adding the query through params() encodes it, so an "&" or "#" in it stays part of q and
  // cannot start another parameter or a fragment.
  url.params().append({"q", std::string(query)});
  url.params().append({"count", "5"});
  return std::string(url.buffer());
}

asio::awaitable<ToolResult> search_with_key(std::string query) {
  // The key is read again here although search_web already tested for one, so a key removed in
  // between gives this error and not an empty header.
  auto key = runtime::run_blocking([] { return search_key(); });
  if (!key) co_return tool_error("no search key is set");
  net::HttpRequest request;
  try {
    request.url = search_url(query);
  } catch (const std::exception& error) {
    co_return tool_error(std::string("could not build the search client: ") + error.what());
  }
  request.headers.push_back({"Accept", "application/json"});
  request.headers.push_back({"X-Subscription-Token", *key});
  request.total_timeout = kWebLimit;
  auto reply = co_await netlog::send_logged(std::move(request));
  if (!reply) co_return tool_error("could not reach the search provider: " + reply.error());
  // The statuses with a known remedy are tested before the general non-2xx case, which would
  // otherwise swallow them.
  if (reply->status == 401 || reply->status == 403) {
    co_return tool_error("the search key was refused \u2014 check or replace it");
  }
  if (reply->status == 429) co_return tool_error("the search provider is rate-limiting this key");
  if (reply->status < 200 || reply->status > 299) {
    co_return tool_error(fmt::format("the search provider returned {}", reply->status));
  }
  auto parsed = read_json_text<BraveResponse>(reply->body);
  if (!parsed) co_return tool_error("could not read the search results: " + parsed.error());
  std::vector<WebHit> hits;
  // A reply without web or results leaves the list empty and is reported as "No results", not as
  // an error.
  if (parsed->web && parsed->web->results) {
    for (const BraveHit& hit : *parsed->web->results) {
      // The cap counts kept hits, so one skipped for lack of a URL does not use up a place.
      if (hits.size() >= kMostHits) break;
      // Trimming serves only the blank test; the URL is kept as the provider sent it.
      const std::string url = hit.url.value_or("");
      if (trim(url).empty()) continue;
      hits.push_back({strip_tags(hit.title.value_or("")), url,
                      clip_ellipsis(strip_tags(hit.description.value_or("")), kDescriptionChars)});
    }
  }
  ToolResult result;
  if (hits.empty()) {
    result.text = fmt::format("No results for {}.", curly_quoted(query));
  } else {
    result.text = fmt::format("Results for {}:\n", curly_quoted(query));
    for (std::size_t i = 0; i < hits.size(); ++i) {
      result.text += fmt::format("\n{}. {}\n   {}\n", i + 1, hits[i].title, hits[i].url);
      if (!hits[i].description.empty()) result.text += "   " + hits[i].description + "\n";
      // A source needs a visible label, so a blank title is replaced by the URL. The numbered text
      // above prints the title as it is.
      result.sources.push_back({SourceKind::kWeb, hits[i].url, trim(hits[i].title).empty() ? hits[i].url : hits[i].title,
                                std::nullopt});
    }
    result.text += "\nThese are search results, not verified facts. Use fetch_url to read one.";
  }
  result.summary = fmt::format("searched the web for {} \u2014 {} result{}", curly_quoted(query), hits.size(),
                               hits.size() == 1 ? "" : "s");
  co_return result;
}

asio::awaitable<ToolResult> search_with_claude(std::string query) {
  // The agent searches from an empty folder of its own with its own permission checks on; the
  // prompt goes on standard input, where a query starting with "-" cannot read as an option.
  auto folder = model::PrivateFolder::make();
  if (!folder) co_return tool_error("could not start Claude CLI: " + folder.error());
  platform::ProcessCall call;
  call.program = claude_program();
  call.args = {"-p", "--allowed-tools", "WebSearch", "--disallowed-tools", "Bash", "Read", "Write", "Edit", "Glob",
               "Grep"};
  // `folder` lives in the coroutine frame until the end, so it outlasts the process that works in
  // its path.
  call.working_dir = folder->path();
  call.input = std::string(kSearchPrompt) + "\n\n" + query;
  call.deadline = kClaudeLimit;
  auto run = co_await platform::run_process_async(std::move(call));
  if (!run) co_return tool_error("could not start Claude CLI: " + run.error());
  // Tested before the exit code, so that a run stopped at the deadline is reported as a timeout
  // and not as a failed search.
  if (run->timed_out) co_return tool_error(fmt::format("the search did not finish within {}s", kClaudeLimit.count()));
  if (run->exit_code != 0) co_return tool_error("the search failed: " + cut_chars(decoded_trimmed(run->err), 200));
  std::string text = decoded_trimmed(run->out);
  if (text.empty()) co_return tool_error("the search returned nothing");
  // The source list is empty because the cited URLs are part of the answer's own text.
  co_return ToolResult{std::move(text), "searched the web for " + curly_quoted(query), {}, true};
}

}  // namespace

std::string clip_ellipsis(std::string_view text, std::size_t n) {
  // The limit excludes the ellipsis: 300 characters with n = 240 come back as 240 plus the
  // ellipsis, 241 in all.
  if (char_count(text) <= n) return std::string(text);
  return cut_chars(text, n) + "\u2026";
}

// Meant for short snippets: a tag vanishes without leaving a space, so "a<b>b</b>c" becomes "abc"
// and highlighted parts of a word stay joined. An unclosed "<" drops the rest, while a ">" outside
// a tag is kept.
std::string strip_tags(std::string_view html) {
  std::string out;
  bool in_tag = false;
  for (const char c : html) {
    if (in_tag) {
      if (c == '>') in_tag = false;
    } else if (c == '<') {
      in_tag = true;
    } else {
      out += c;
    }
  }
  return collapse_spaces(out);
}

std::string html_to_text(std::string_view html) {
  std::string out;
  bool in_tag = false;
  std::size_t at = 0;
  while (at < html.size()) {
    // Looked for only outside a tag, so "<script" inside an attribute value does not start a skip.
    if (!in_tag) {
      bool ended = false;
      for (const auto& [open, close] : {std::pair<std::string_view, std::string_view>{"<script", "</script>"},
                                        std::pair<std::string_view, std::string_view>{"<style", "</style>"}}) {
        if (!starts_folded(html, at, open)) continue;
        const std::size_t end = find_folded(html, close, at);
        // With no closing tag there is no telling where the script or style ends, so the text
        // stops here and what was collected before is kept.
        if (end == std::string_view::npos) {
          ended = true;
          break;
        }
        out += ' ';
        at = end + close.size();
      }
      // The closing tag may have been the last thing on the page, in which case html[at] below
      // would read past the end.
      if (ended || at >= html.size()) break;
    }
    const char c = html[at];
    if (c == '<') {
      in_tag = true;
    } else if (c == '>') {
      // The space keeps neighbouring elements apart: "<td>a</td><td>b</td>" must not read as "ab".
      // collapse_spaces tidies the surplus at the end.
      out += ' ';
      in_tag = false;
    } else if (!in_tag) {
      out += c;
    }
    ++at;
  }
  return collapse_spaces(out);
}

std::optional<std::string> page_title(std::string_view html) {
  const std::size_t open = find_folded(html, "<title", 0);
  if (open == std::string_view::npos) return std::nullopt;
  // Skips any attributes. In "<title lang=en>Hi</title>" the ">" is at 14 and the closing tag at
  // 17, so the title is the 17 - 14 - 1 = 2 characters from 15.
  const std::size_t start = html.find('>', open);
  if (start == std::string_view::npos) return std::nullopt;
  const std::size_t end = find_folded(html, "</title>", start);
  if (end == std::string_view::npos) return std::nullopt;
  std::string title = collapse_spaces(html.substr(start + 1, end - start - 1));
  // A blank title counts as none, which lets fetch_url fall back to the host.
  if (title.empty()) return std::nullopt;
  return cut_chars(title, kTitleChars);
}

bool is_private_address(std::string_view address) {
  const std::string text(address);
  in_addr v4{};
  // inet_pton writes network byte order, while private_v4 compares host-order numbers.
  if (::inet_pton(AF_INET, text.c_str(), &v4) == 1) return private_v4(ntohl(v4.s_addr));
  in6_addr v6{};
  // Text that is no numeric address counts as private, so a caller refuses what cannot be judged.
  // Callers holding a host name must therefore test for a numeric form first.
  if (::inet_pton(AF_INET6, text.c_str(), &v6) != 1) return true;
  const std::uint8_t* b = v6.s6_addr;
  // True when the bytes from `from` up to, but not including, `to` are all zero.
  const auto zero = [b](int from, int to) {
    return std::all_of(b + from, b + to, [](std::uint8_t x) { return x == 0; });
  };
  const std::uint32_t tail = (std::uint32_t{b[12]} << 24) | (std::uint32_t{b[13]} << 16) |
                             (std::uint32_t{b[14]} << 8) | b[15];
  // The IPv4 address an IPv6 one carries in its last four bytes reaches that address: mapped
  // (::ffff:a.b.c.d), compatible (::a.b.c.d) and through the NAT64 prefix (64:ff9b::a.b.c.d).
  if (zero(0, 10) && b[10] == 0xFF && b[11] == 0xFF) return private_v4(tail);
  if (zero(0, 12)) return tail <= 1 || private_v4(tail);  // :: and ::1 among them
  if (b[0] == 0x00 && b[1] == 0x64 && b[2] == 0xFF && b[3] == 0x9B && zero(4, 12))
    return private_v4(tail);
  // The mask ignores the lowest bit of the first byte, so both fc and fd match.
  if ((b[0] & 0xFE) == 0xFC) return true;                    // fc00::/7
  // Only the top two bits of the second byte count, so fe80 through febf match.
  return b[0] == 0xFE && (b[1] & 0xC0) == 0x80;              // fe80::/10
}

asio::awaitable<ToolResult> search_web(nlohmann::json args) {
  const std::string query = trim(text_or_empty(args, "query"));
  if (query.empty()) co_return tool_error("search_web needs a query");
  // Only the presence of a key picks the path. A keyed search that fails returns its error; it
  // does not fall back to the CLI.
  const bool keyed = runtime::run_blocking([] { return search_key().has_value(); });
  if (keyed) co_return co_await search_with_key(query);
  co_return co_await search_with_claude(query);
}

namespace {

// An address fetch_url may read: the URL as given (trimmed) and as parsed, its host as written,
// and the host's numeric addresses, each checked to be public.
struct FetchTarget {
  std::string address;
  std::string url;
  std::string host;
  // Filled only by a kResolve check; after kOnThisMachine it is empty, so front() must not be
  // called on it.
  std::vector<std::string> addresses;
};

// Whether the checks may look the host's name up. Before the founder approved a fetch nothing of
// its address may leave the machine, a name lookup included (the name itself can carry text
// away): only what the address says of itself is checked, and a name passes unresolved.
enum class Lookup { kResolve, kOnThisMachine };

// The checks of the address, in the order they are made; the refusal is the tool's failed result.
asio::awaitable<std::expected<FetchTarget, ToolResult>> fetch_target(const nlohmann::json& args,
                                                                     Lookup lookup_names) {
  using Refused = std::unexpected<ToolResult>;
  const std::string given = text_or_empty(args, "url");
  FetchTarget target;
  target.address = trim(given);
  // The result is a view into target.address, so that string must not change or move until the
  // last read of `parsed`. A scheme is required: "example.com/page" is refused here.
  auto parsed = boost::urls::parse_absolute_uri(target.address);
  if (!parsed)
    co_return Refused(
        tool_error(fmt::format("`{}` is not a URL: {}", given, parsed.error().message())));
  const std::string scheme = ascii_lower(std::string(parsed->scheme()));
  if (scheme != "http" && scheme != "https") {
    co_return Refused(
        tool_error(fmt::format("`{}` is not a web address. Only http and https.", scheme)));
  }
  target.url = std::string(parsed->buffer());
  target.host = std::string(parsed->encoded_host());
  const std::string& host = target.host;
  if (host.empty()) co_return Refused(tool_error("that URL has no host"));
  // A bracketed IPv6 literal is looked up and checked without its brackets.
  std::string bare = host;
  // "[::1]" becomes "::1", the form inet_pton and getaddrinfo accept. Messages keep using `host`
  // with its brackets.
  if (bare.size() > 2 && bare.front() == '[' && bare.back() == ']') bare = bare.substr(1, bare.size() - 2);
  const int port = parsed->has_port() ? static_cast<int>(parsed->port_number()) : (scheme == "https" ? 443 : 80);
  // port_number() also gives 0 for a port that does not fit, so ":70000" is refused here as well
  // as ":0".
  if (parsed->has_port() && parsed->port_number() == 0)
    co_return Refused(tool_error(fmt::format("cannot resolve {}", host)));
  const auto on_this_side = [&host] {
    return Refused(tool_error(fmt::format(
        "{} is on this machine or its private network. fetch_url reads public pages only.", host)));
  };
  if (lookup_names == Lookup::kOnThisMachine) {
    const std::string name = ascii_lower(bare);
    // These names mean the local machine by definition, so they can be refused without a lookup.
    if (name == "localhost" || name.ends_with(".localhost")) co_return on_this_side();
    in_addr v4{};
    in6_addr v6{};
    // is_private_address answers true for anything that is not numeric, so without this test every
    // ordinary host name would be refused at this stage.
    const bool numeric = ::inet_pton(AF_INET, bare.c_str(), &v4) == 1 ||
                         ::inet_pton(AF_INET6, bare.c_str(), &v6) == 1;
    if (numeric && is_private_address(bare)) co_return on_this_side();
    co_return target;
  }

  const FetchRoute& route = fetch_route();
  // Holds references to locals of this coroutine. That works because the coroutine waits for the
  // result below, which keeps its frame alive while the lookup runs.
  auto lookup = [&route, &bare, port] { return route.resolve(bare, port); };
  runtime::Runtime* pool = runtime::Runtime::current();
  // A placeholder that both branches below overwrite.
  Result<std::vector<std::string>> addresses = fail("");
  // A name lookup can block for seconds, so it goes to the blocking pool; without a current
  // runtime it runs right here.
  if (pool != nullptr) {
    addresses = co_await pool->on_blocking_pool(std::move(lookup));
  } else {
    addresses = lookup();
  }
  if (!addresses)
    co_return Refused(tool_error(fmt::format("cannot resolve {}: {}", host, addresses.error())));
  if (addresses->empty())
    co_return Refused(tool_error(fmt::format("{} resolved to nothing", host)));
  for (const std::string& resolved : *addresses) {
    if (is_private_address(resolved)) co_return on_this_side();
  }
  target.addresses = std::move(*addresses);
  co_return target;
}

}  // namespace

// Empty means no objection so far, not that the fetch will succeed: a name that resolves to a
// private address passes here and is refused by fetch_url after its lookup.
asio::awaitable<std::optional<ToolResult>> fetch_url_refusal(nlohmann::json args) {
  // fetch_target takes the arguments by reference; they are this coroutine's own copy, so they
  // last across the wait.
  auto target = co_await fetch_target(args, Lookup::kOnThisMachine);
  if (target) co_return std::nullopt;
  co_return std::move(target).error();
}

asio::awaitable<ToolResult> fetch_url(nlohmann::json args) {
  auto checked = co_await fetch_target(args, Lookup::kResolve);
  if (!checked) co_return std::move(checked).error();
  const FetchTarget& target = *checked;
  const std::string& host = target.host;
  const std::string& address = target.address;
  const FetchRoute& route = fetch_route();
  runtime::Runtime* pool = runtime::Runtime::current();

  net::HttpRequest request;
  request.url = target.url;
  request.headers.push_back({"User-Agent", "Kelm Desktop"});
  request.total_timeout = kWebLimit;
  // A redirect's target has not been through fetch_target, so it is reported back and has to be
  // asked for in a new call with its own checks.
  request.follow_redirects = false;
  // The connection goes to the address that was checked, never to a second lookup's answer.
  const std::string pinned = route.connect(target.addresses.front());
  // A colon marks an IPv6 address, which is put in brackets: 2001:db8::1 becomes [2001:db8::1].
  request.pinned_address = pinned.find(':') != std::string::npos ? "[" + pinned + "]" : pinned;
  Result<net::HttpResponse> reply = fail("");
  if (pool != nullptr) {
    reply = co_await net::http_send_async(*pool, std::move(request));
  } else {
    reply = net::http_send(request);
  }
  if (!reply) co_return tool_error(fmt::format("could not reach {}: {}", host, reply.error()));
  // Answered as an ordinary result and not through tool_error, since the text tells the caller
  // what to fetch next.
  if (reply->status >= 300 && reply->status <= 399) {
    co_return ToolResult{fmt::format("{} redirects to {}. Fetch that URL if you want it.", host,
                                     redirect_target(reply->headers)),
                         host + ": redirect",
                         {},
                         true};
  }
  if (reply->status < 200 || reply->status > 299) {
    const std::string_view reason = net::reason_phrase(reply->status);
    co_return tool_error(fmt::format("{} answered {}{}{}", host, reply->status, reason.empty() ? "" : " ", reason));
  }
  const std::string body = make_valid_utf8(reply->body);
  std::string text = html_to_text(body);
  // Catches a reply that was empty or held nothing but markup.
  if (trim(text).empty()) co_return tool_error(fmt::format("{} returned nothing readable", host));
  // The ellipsis and the note come on top of kPageChars, so a cut page is slightly longer than the
  // limit.
  if (char_count(text) > kPageChars) text = cut_chars(text, kPageChars) + "\u2026\n\n(page truncated)";
  co_return ToolResult{std::move(text),
                       "read " + host,
                       {{SourceKind::kWeb, address, page_title(body).value_or(host), std::nullopt}},
                       true};
}

asio::awaitable<ToolResult> ask_claude(std::filesystem::path folder, nlohmann::json args,
                                       std::optional<std::string> model) {
  std::string question = text_or_empty(args, "question");
  // Trimming serves only the blank test; the question is sent as it was written.
  if (trim(question).empty()) co_return tool_error("ask_claude needs a question");
  // The agent starts in an empty folder of its own, is given the attached folder to read and write
  // through its own permission checks, and reads the question on standard input.
  auto own = model::PrivateFolder::make();
  if (!own) co_return tool_error("could not start Claude CLI: " + own.error());
  platform::ProcessCall call;
  call.program = claude_program();
  // Each tool list runs until the next option, so position decides meaning: moving a name past
  // "--disallowed-tools" turns a permission into a ban.
  call.args = {"-p",   "--allowed-tools", "Read",       "Glob",   "Grep",   "Write",    "--disallowed-tools",
               "Bash", "WebFetch",        "WebSearch", "--add-dir", folder.string()};
  // Without a model the option is left out and the CLI uses its own default.
  if (model) {
    call.args.push_back("--model");
    call.args.push_back(*model);
  }
  call.working_dir = own->path();
  call.input = std::move(question);
  call.deadline = kClaudeLimit;
  auto run = co_await platform::run_process_async(std::move(call));
  if (!run) co_return tool_error("could not start Claude CLI: " + run.error());
  if (run->timed_out) co_return tool_error(fmt::format("Claude did not answer within {}s", kClaudeLimit.count()));
  if (run->exit_code != 0) {
    co_return tool_error(fmt::format("Claude exited {}: {}", run->exit_code, cut_chars(decoded_trimmed(run->err), 300)));
  }
  std::string text = decoded_trimmed(run->out);
  // A run can exit with 0 and still print nothing but white space, which is treated as a failure.
  if (text.empty()) co_return tool_error("Claude returned nothing");
  co_return ToolResult{std::move(text), "asked Claude", {}, true};
}

}  // namespace kelm::tools
