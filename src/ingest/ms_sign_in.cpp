/*
 * Takes a Microsoft mailbox from the app registration in the environment to a token set, and later
 * renews that set. A sign-in opens the listener, reads its port, builds the authorize URL for that
 * port and then awaits ms_sign_in with the same port and state. That coroutine reads one redirect,
 * has parse_ms_redirect check it and trades the code through token_request, which ms_refresh_token
 * shares. Client id and tenant are read from the environment at each use, so a change between the
 * authorize page and the exchange reaches the second request.
 */
#include "ingest/ms_sign_in.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdlib>
#include <utility>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <nlohmann/json.hpp>

#include "cloud/tokens.h"
#include "core/text.h"
#include "core/time.h"
#include "net/endpoints.h"
#include "netlog/http.h"

namespace kelm::ingest {

namespace asio = boost::asio;

// The header only declares this class, which keeps the acceptor's type out of the files that
// include it. Destroying the object closes the acceptor and with it the port.
class MsListener {
 public:
  explicit MsListener(asio::any_io_executor executor) : acceptor(std::move(executor)) {}
  asio::ip::tcp::acceptor acceptor;
};

// Defined here because MsListener is complete only in this file; a delete where the class is
// merely declared would not run the acceptor's destructor.
void MsListenerClose::operator()(MsListener* listener) const { delete listener; }

namespace {

constexpr std::string_view kClientIdVariable = "KELM_MS_CLIENT_ID";
constexpr std::string_view kTenantVariable = "KELM_MS_TENANT_ID";
// Longest piece of a refusal's body that is quoted in the error sentence, counted in characters
// after trimming.
constexpr std::size_t kSignInExcerptChars = 300;
// The redirect is taken from one read of at most this many bytes, and only its first line is
// looked at.
constexpr std::size_t kRedirectBuffer = 8192;
constexpr std::int64_t kDefaultLifetime = 3600;
// Far beyond any real lifetime, near enough that the expiry instant stays representable.
constexpr std::int64_t kLongestLifetime = std::int64_t{100} * 366 * 24 * 3600;

// An unset variable and one that is not valid UTF-8 both give nothing, while a blank one gives an
// empty string, so callers have to test for both. The name is copied into a string because getenv
// needs a terminated one.
std::optional<std::string> env_text(std::string_view name) {
  const char* value = std::getenv(std::string(name).c_str());
  if (value == nullptr || !valid_utf8(value)) return std::nullopt;
  return trim(value);
}

// The tenant is joined into the login URL's path without encoding, so characters that would end or
// split a path segment, such as a slash or a question mark, must not pass.
// "contoso.onmicrosoft.com" passes and "has_underscore" does not.
bool tenant_shaped(std::string_view tenant) {
  if (tenant.empty() || tenant.size() > 64) return false;
  return std::all_of(tenant.begin(), tenant.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
           c == '.';
  });
}

// Both the authorize URL and the code exchange take the address from here, because the token
// endpoint expects exactly the redirect the code was issued for.
std::string redirect_uri(std::uint16_t port) { return "http://127.0.0.1:" + std::to_string(port); }

std::string login_base() { return net::endpoints().microsoft_login + "/" + ms_tenant(); }

// Gives 0 to 15, so 'B' is 1 + 10 = 11, and -1 for a character that is no hex digit.
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// "%XX" of either case becomes its byte; "+" stays; a value that decodes to invalid UTF-8 is empty.
std::string percent_decoded(std::string_view value) {
  std::string out;
  out.reserve(value.size());
  for (std::size_t i = 0; i < value.size(); ++i) {
    // Two more characters must follow the percent sign, so a cut-off "%2" at the end is kept as it
    // stands, and so is "%zz". For "%2B" the digits are 2 and 11, and 2 * 16 + 11 = 43 is the byte
    // of "+".
    if (value[i] == '%' && i + 2 < value.size()) {
      const int high = hex_value(value[i + 1]);
      const int low = hex_value(value[i + 2]);
      if (high >= 0 && low >= 0) {
        out.push_back(static_cast<char>(high * 16 + low));
        // Steps over the two digits; the loop's own increment steps over the percent sign.
        i += 2;
        continue;
      }
    }
    out.push_back(value[i]);
  }
  // Checked on the finished text and not byte by byte, because one character may be spread over
  // several escapes: "%C3%A9" is two bytes that are valid only together.
  if (!valid_utf8(out)) return {};
  return out;
}

// Serves both the POST forms and the authorize URL's query. The pairs keep the order of the list,
// and query_pair does the encoding, so callers pass plain values.
std::string form_body(const std::vector<std::pair<std::string_view, std::string_view>>& fields) {
  std::string body;
  for (const auto& [key, value] : fields) {
    if (!body.empty()) body += '&';
    body += cloud::query_pair(key, value);
  }
  return body;
}

// The sentence shown in the browser can quote text taken from the redirect or from Microsoft's
// reply, so these three characters become entities. Quotes are left alone because the text is
// placed between tags and not inside an attribute.
std::string html_escaped(std::string_view text) {
  std::string out;
  for (char c : text) {
    if (c == '&') {
      out += "&amp;";
    } else if (c == '<') {
      out += "&lt;";
    } else if (c == '>') {
      out += "&gt;";
    } else {
      out.push_back(c);
    }
  }
  return out;
}

// Builds the whole HTTP answer as one string. The body comes first because Content-Length needs
// its size in bytes. A refused redirect and a failed token exchange both answer 400, with the same
// sentence the caller gets.
std::string browser_answer(const Result<MsTokens>& outcome) {
  const bool signed_in = outcome.has_value();
  const std::string body =
      signed_in ? std::string("<html><body>Signed in. Return to Kelm to finish connecting this "
                              "mailbox.</body></html>")
                : "<html><body>That sign-in did not complete: " + html_escaped(outcome.error()) +
                      "<br><br>Return to Kelm and try again.</body></html>";
  std::string answer = signed_in ? "HTTP/1.1 200 OK\r\n" : "HTTP/1.1 400 Bad Request\r\n";
  answer += "Content-Type: text/html; charset=utf-8\r\n";
  answer += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  answer += "Connection: close\r\n\r\n";
  answer += body;
  return answer;
}

// The token endpoint, for both grants. The exchange is recorded without its form (a code and
// verifier, or a refresh token) and without the reply (the tokens).
asio::awaitable<Result<MsTokens>> token_request(std::string form, std::string fallback_refresh) {
  net::HttpRequest request;
  request.method = "POST";
  request.url = login_base() + "/oauth2/v2.0/token";
  request.connect_timeout = std::chrono::seconds(10);
  request.total_timeout = std::chrono::seconds(30);
  request.headers.push_back({"Content-Type", "application/x-www-form-urlencoded"});
  request.body = std::move(form);
  netlog::TimedReply timed = co_await netlog::send_timed(request);
  // The log gets a copy, since the body has to be cleared for it. Only the body is cleared: the
  // URL and headers are handed to the log as sent, so a secret must not be put in either.
  net::HttpRequest logged = request;
  logged.body.clear();
  // No answer arrived, so the call is recorded without a status and with the cause in its place.
  if (!timed.reply) {
    netlog::log_http_call(logged, std::nullopt, false, timed.elapsed, timed.reply.error());
    co_return fail("could not reach Microsoft: " + timed.reply.error());
  }
  const int status = timed.reply->status;
  const bool success = status >= 200 && status <= 299;
  netlog::log_http_call(logged, status, success, timed.elapsed, std::nullopt);
  // Mended once here, for both the quoted excerpt and the JSON reader below.
  const std::string body = make_valid_utf8(timed.reply->body);
  if (!success) {
    // Trimmed before it is cut, so that leading blanks do not use up the 300 characters. A body of
    // blanks alone ends up empty and gets the sentence for a silent refusal.
    const std::string excerpt = cut_chars(trim(body), kSignInExcerptChars);
    const std::string head = "Microsoft refused the sign-in (" + netlog::status_text(status) + ")";
    if (excerpt.empty()) co_return fail(head + ", without saying why.");
    co_return fail(head + ": " + excerpt);
  }
  // A 2xx status is not enough: a reply without an access_token fails here, because that member is
  // not optional.
  auto reply = read_json_text<MsTokenResponse>(body);
  if (!reply)
    co_return fail(
        netlog::unreadable_answer("Microsoft's sign-in", "token reply: " + reply.error()));
  co_return ms_tokens_from_reply(*reply, std::move(fallback_refresh));
}

}  // namespace

// The pointer is never read; its type picks the overload for the record wanted. The shape is built
// on the first call and shared afterwards, and its title appears in the reader's error when the
// JSON is not an object.
const JsonRecord<MsTokens>& json_shape(const MsTokens*) {
  static const auto shape = JsonRecord<MsTokens>("struct MsTokens")
                                .field("access_token", &MsTokens::access_token)
                                .field("refresh_token", &MsTokens::refresh_token)
                                .field("expires_at", &MsTokens::expires_at);
  return shape;
}

// ordered_json keeps the keys in the order they are assigned, where the plain json type would sort
// expires_at before refresh_token. The replace handler swaps invalid UTF-8 for a replacement
// character, as the default handler would throw.
std::string ms_tokens_json(const MsTokens& tokens) {
  nlohmann::ordered_json out;
  out["access_token"] = tokens.access_token;
  out["refresh_token"] = tokens.refresh_token;
  out["expires_at"] = tokens.expires_at;
  return out.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

const JsonRecord<MsTokenResponse>& json_shape(const MsTokenResponse*) {
  static const auto shape = JsonRecord<MsTokenResponse>("struct MsTokenResponse")
                                .field("access_token", &MsTokenResponse::access_token)
                                .field("refresh_token", &MsTokenResponse::refresh_token)
                                .field("expires_in", &MsTokenResponse::expires_in);
  return shape;
}

// The clamp works in both directions, so a huge positive or negative lifetime cannot overflow the
// addition to the clock. A negative one is kept and gives an expiry in the past. With 60 seconds
// at 09:15:00.250 the expiry is 09:16:00.250.
MsTokens ms_tokens_from_reply(const MsTokenResponse& reply, std::string fallback_refresh_token) {
  MsTokens tokens;
  tokens.access_token = reply.access_token;
  tokens.refresh_token = reply.refresh_token && !reply.refresh_token->empty()
                             ? *reply.refresh_token
                             : std::move(fallback_refresh_token);
  const std::int64_t lifetime =
      std::clamp(reply.expires_in.value_or(kDefaultLifetime), -kLongestLifetime, kLongestLifetime);
  // The process's clock: the mail sources run inside the ingest pipeline, which takes no clock from
  // the mail pass or the sync commands.
  tokens.expires_at = format_rfc3339(now() + std::chrono::seconds(lifetime));
  return tokens;
}

std::string ms_client_id() {
  auto id = env_text(kClientIdVariable);
  if (!id || id->empty()) return std::string(kMsPlaceholderClientId);
  return *id;
}

// A malformed tenant falls back to "common" without a word here; ms_config_check is the function
// that reports it, so it belongs before a sign-in.
std::string ms_tenant() {
  auto tenant = env_text(kTenantVariable);
  if (!tenant || !tenant_shaped(*tenant)) return "common";
  return *tenant;
}

Result<void> ms_config_check() {
  // Comparing the result covers an unset variable, a blank one and one set to the placeholder text
  // itself.
  if (ms_client_id() == kMsPlaceholderClientId) {
    return fail(
        "this install has no Microsoft app registration yet — set " +
        std::string(kClientIdVariable) +
        " to the application (client) id of an Entra app registered as a public client with "
        "redirect http://127.0.0.1, and " +
        std::string(kTenantVariable) +
        " to its directory (tenant) id if that registration is single-tenant");
  }
  // Reads the raw variable because ms_tenant would hide a malformed value behind "common", and
  // env_text would make invalid UTF-8 look unset. Here such bytes reach tenant_shaped and are
  // refused, while a blank value still counts as unset.
  const char* raw = std::getenv(std::string(kTenantVariable).c_str());
  const std::string tenant = raw == nullptr ? std::string() : trim(raw);
  if (tenant.empty()) return ok();
  if (!tenant_shaped(tenant)) {
    return fail(std::string(kTenantVariable) +
                " is not a directory id, domain or authority alias — it may contain only letters, "
                "digits, dots and dashes");
  }
  return ok();
}

// The challenge has to be the S256 hash of the verifier later given to ms_sign_in, and the state
// has to be the same text in both calls; otherwise the exchange or the redirect is refused.
std::string ms_authorize_url(std::uint16_t port, std::string_view state,
                             std::string_view challenge) {
  const std::string client = ms_client_id();
  const std::string redirect = redirect_uri(port);
  const std::string query = form_body({{"client_id", client},
                                       {"response_type", "code"},
                                       {"redirect_uri", redirect},
                                       {"response_mode", "query"},
                                       {"scope", kMsScope},
                                       {"state", state},
                                       {"code_challenge", challenge},
                                       {"code_challenge_method", "S256"}});
  return login_base() + "/oauth2/v2.0/authorize?" + query;
}

Result<std::string> parse_ms_redirect(std::string_view request_line,
                                      std::string_view expected_state) {
  // Splits the line at runs of blanks and takes the second piece as the target. A carriage return
  // left at the end counts as a blank, and the HTTP version is not required.
  std::vector<std::string_view> pieces;
  std::size_t i = 0;
  auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f'; };
  while (i < request_line.size()) {
    while (i < request_line.size() && blank(request_line[i])) ++i;
    const std::size_t start = i;
    while (i < request_line.size() && !blank(request_line[i])) ++i;
    if (i > start) pieces.push_back(request_line.substr(start, i - start));
  }
  if (pieces.size() < 2) return fail("the request line was malformed");
  const std::string_view target = pieces[1];
  const auto mark = target.find('?');
  if (mark == std::string_view::npos) return fail("the request carried no query string");

  std::optional<std::string> code, state, error, description;
  std::string_view query = target.substr(mark + 1);
  // Takes one piece per turn up to the next "&"; for the last piece amp is npos and substr gives
  // all that is left. A piece without "=" is skipped, and a repeated key replaces the earlier
  // value. Keys are compared undecoded and by case, so "STATE" does not count as the state.
  while (true) {
    const auto amp = query.find('&');
    const std::string_view piece = query.substr(0, amp);
    if (const auto eq = piece.find('='); eq != std::string_view::npos) {
      const std::string_view key = piece.substr(0, eq);
      std::string value = percent_decoded(piece.substr(eq + 1));
      if (key == "code") code = std::move(value);
      else if (key == "state") state = std::move(value);
      else if (key == "error") error = std::move(value);
      else if (key == "error_description") description = std::move(value);
    }
    if (amp == std::string_view::npos) break;
    query = query.substr(amp + 1);
  }
  if (error) return fail(description ? *error + ": " + *description : *error);
  if (!code) return fail("the redirect was missing its code");
  if (!state) return fail("the redirect was missing its state");
  if (*state != expected_state) return fail("this redirect does not match the sign-in that was started");
  return std::move(*code);
}

asio::awaitable<Result<MsListenerPtr>> ms_listen() {
  auto executor = co_await asio::this_coro::executor;
  MsListenerPtr listener(new MsListener(executor));
  boost::system::error_code error;
  // Port 0 lets the system choose a free port, and the loopback address admits connections from
  // this machine alone.
  const asio::ip::tcp::endpoint at(asio::ip::address_v4::loopback(), 0);
  listener->acceptor.open(at.protocol(), error);
  // Each step runs only if the ones before it worked, so error keeps the first cause.
  if (!error) listener->acceptor.bind(at, error);
  if (!error) listener->acceptor.listen(asio::socket_base::max_listen_connections, error);
  if (error) co_return fail("could not open a local port for sign-in: " + error.message());
  co_return std::move(listener);
}

// The port is known only once the listener is bound, so this is called on what ms_listen returned
// and before the listener is moved into ms_sign_in.
Result<std::uint16_t> ms_listener_port(const MsListener& listener) {
  boost::system::error_code error;
  const auto at = listener.acceptor.local_endpoint(error);
  if (error) return fail("could not read the local port: " + error.message());
  return at.port();
}

asio::awaitable<Result<MsTokens>> ms_sign_in(MsListenerPtr listener, std::uint16_t port,
                                             std::string state, std::string verifier) {
  // as_tuple hands errors back as values where the plain token would throw, so each failure below
  // can become a sentence.
  auto [accept_error, socket] =
      co_await listener->acceptor.async_accept(asio::as_tuple(asio::use_awaitable));
  if (accept_error) {
    co_return fail("could not accept the browser's redirect: " + accept_error.message());
  }
  // One connection only: a second browser request finds the port closed.
  listener.reset();

  std::array<char, kRedirectBuffer> buffer{};
  auto [read_error, n] =
      co_await socket.async_read_some(asio::buffer(buffer), asio::as_tuple(asio::use_awaitable));
  if (read_error && read_error != asio::error::eof) {
    co_return fail("could not read the browser's redirect: " + read_error.message());
  }
  // A browser that closes without sending gives end of file, which counts as zero bytes; the empty
  // line is then refused as malformed by the usual path, not by a separate error.
  const std::string text = make_valid_utf8(std::string_view(buffer.data(), read_error ? 0 : n));
  const std::string line = text.substr(0, text.find('\n'));

  // Only a starting value, which both branches below replace.
  Result<MsTokens> outcome = fail("the request line was malformed");
  auto code = parse_ms_redirect(line, state);
  if (!code) {
    outcome = fail(std::move(code).error());
  } else {
    const std::string redirect = redirect_uri(port);
    const std::string client = ms_client_id();
    std::string form = form_body({{"grant_type", "authorization_code"},
                                  {"code", *code},
                                  {"redirect_uri", redirect},
                                  {"client_id", client},
                                  {"code_verifier", verifier},
                                  {"scope", kMsScope}});
    // The fallback is empty because a first sign-in has no earlier refresh token to keep.
    outcome = co_await token_request(std::move(form), std::string());
  }

  // Whether the browser shows the page does not change the sign-in's outcome.
  const std::string answer = browser_answer(outcome);
  auto [write_error, written] = co_await asio::async_write(socket, asio::buffer(answer),
                                                           asio::as_tuple(asio::use_awaitable));
  static_cast<void>(write_error);
  static_cast<void>(written);
  // Ending the send side first marks the end of the page for the browser. Errors are ignored
  // because the outcome is already settled.
  boost::system::error_code ignored;
  socket.shutdown(asio::ip::tcp::socket::shutdown_send, ignored);
  socket.close(ignored);
  co_return outcome;
}

asio::awaitable<Result<MsTokens>> ms_refresh_token(std::string refresh_token) {
  const std::string client = ms_client_id();
  // form_body has written the token into the form by the time it is moved away as the fallback
  // below, so this order must stay.
  std::string form = form_body({{"grant_type", "refresh_token"},
                                {"refresh_token", refresh_token},
                                {"client_id", client},
                                {"scope", kMsScope}});
  co_return co_await token_request(std::move(form), std::move(refresh_token));
}

}  // namespace kelm::ingest
