#include "ingest/imap_client.h"

#include <fmt/core.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <charconv>
#include <cstdlib>
#include <limits>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <sstream>
#include <utility>

#include "net/endpoints.h"

namespace kelm::ingest {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

namespace {

constexpr std::size_t kReadChunk = 64 * 1024;
// What the read buffer may keep of its room between responses.
constexpr std::size_t kKeptBuffer = 1024 * 1024;

char upper(char c) { return c >= 'a' && c <= 'z' ? char(c - 'a' + 'A') : c; }

std::string upper_text(std::string_view text) {
  std::string out(text);
  std::transform(out.begin(), out.end(), out.begin(), upper);
  return out;
}

bool digits_only(std::string_view text) {
  return !text.empty() &&
         std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// The byte count of a literal announced at the end of line ("{12}" or the non-synchronising
// "{12+}"), if the line ends with one. A count of more digits than 64 bits hold reads as the
// largest count: it is past every bound all the same.
std::optional<std::uint64_t> trailing_literal(std::string_view line) {
  if (!line.ends_with('}')) return std::nullopt;
  const auto open = line.rfind('{');
  if (open == std::string_view::npos) return std::nullopt;
  std::string_view count = line.substr(open + 1, line.size() - open - 2);
  if (count.ends_with('+')) count.remove_suffix(1);
  if (!digits_only(count)) return std::nullopt;
  if (count.size() > 19) return std::numeric_limits<std::uint64_t>::max();
  std::uint64_t n = 0;
  std::from_chars(count.data(), count.data() + count.size(), n);
  return n;
}

// Frames responses incrementally, so that a long line or literal arriving in many reads is not
// scanned again from its start after every read.
class Framer {
 public:
  // The length of the complete response at the start of buffer, 0 when more bytes are needed.
  Result<std::size_t> next(std::string_view buffer) {
    for (;;) {
      if (buffer.size() < segment_) return std::size_t{0};  // inside a literal still arriving
      const std::size_t from = std::max(segment_, searched_);
      const std::size_t eol = buffer.find("\r\n", from);
      if (eol == std::string_view::npos) {
        if (buffer.size() - segment_ > kMaxImapLine) return line_too_long();
        searched_ = buffer.empty() ? 0 : buffer.size() - 1;
        return std::size_t{0};
      }
      if (eol - segment_ > kMaxImapLine) return line_too_long();
      const auto literal = trailing_literal(buffer.substr(segment_, eol - segment_));
      if (!literal) {
        const std::size_t end = eol + 2;
        if (end > kMaxImapResponse) return response_too_long();
        return end;
      }
      if (*literal == std::numeric_limits<std::uint64_t>::max())
        return fail(fmt::format(
            "the server announced a literal of more bytes than can be counted, more than the {} "
            "MiB this reader accepts",
            kMaxImapLiteral >> 20));
      if (*literal > kMaxImapLiteral)
        return fail(fmt::format(
            "the server announced a literal of {} bytes, more than the {} MiB this reader accepts",
            *literal, kMaxImapLiteral >> 20));
      const std::size_t after = eol + 2 + static_cast<std::size_t>(*literal);
      if (after > kMaxImapResponse) return response_too_long();
      in_literal_ = true;
      segment_ = after;
      searched_ = after;
    }
  }

  // True while the bytes awaited belong to a literal.
  bool in_literal(std::size_t buffered) const { return in_literal_ && buffered < segment_; }
  // While in_literal: how many bytes the buffer holds once the literal has arrived.
  std::size_t literal_end() const { return segment_; }

  void reset() { *this = Framer{}; }

 private:
  static Result<std::size_t> line_too_long() {
    return fail(fmt::format("the server sent a line longer than {} MiB", kMaxImapLine >> 20));
  }
  static Result<std::size_t> response_too_long() {
    return fail(
        fmt::format("the server sent a response longer than {} MiB", kMaxImapResponse >> 20));
  }

  std::size_t segment_ = 0;   // start of the line being framed
  std::size_t searched_ = 0;  // bytes of that line already searched for its end
  bool in_literal_ = false;
};

// A cursor over one framed response.
class Parser {
 public:
  explicit Parser(std::string_view wire) : s_(wire) {}

  bool at_line_end() const { return i_ >= s_.size() || s_[i_] == '\r' || s_[i_] == '\n'; }
  bool peek(char c) const { return i_ < s_.size() && s_[i_] == c; }
  bool eat(char c) {
    if (!peek(c)) return false;
    ++i_;
    return true;
  }
  void skip_spaces() {
    while (peek(' ')) ++i_;
  }

  // The rest of the current line, raw.
  std::string_view rest_of_line() {
    const std::size_t start = i_;
    while (!at_line_end()) ++i_;
    return s_.substr(start, i_ - start);
  }

  Result<void> expect_end() {
    skip_spaces();
    if (i_ >= s_.size()) return ok();
    if (s_.substr(i_) == "\r\n" || s_.substr(i_) == "\n") {
      i_ = s_.size();
      return ok();
    }
    return unexpected();
  }

  // Characters up to a space, a parenthesis, a quote, the line end, or (inside a response code)
  // a closing bracket.
  std::string_view atom(bool in_code) {
    const std::size_t start = i_;
    while (i_ < s_.size()) {
      const char c = s_[i_];
      if (c == ' ' || c == '(' || c == ')' || c == '"' || c == '\r' || c == '\n') break;
      if (in_code && c == ']') break;
      if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) break;
      ++i_;
    }
    return s_.substr(start, i_ - start);
  }

  Result<ImapValue> value(bool in_code = false) {
    if (i_ >= s_.size()) return fail(std::string("the response ends where a value was expected"));
    if (eat('(')) {
      // Each level is a frame of this reader: a line of a million '(' from a hostile server
      // would overflow the stack.
      if (depth_ >= kMaxListDepth) {
        too_deep_ = true;
        return fail(fmt::format("the server nested lists deeper than {} levels", kMaxListDepth));
      }
      ++depth_;
      ImapValue list;
      list.kind = ImapValue::Kind::kList;
      for (;;) {
        skip_spaces();
        if (eat(')')) {
          --depth_;
          return list;
        }
        if (at_line_end()) return fail(std::string("a parenthesised list is not closed"));
        KELM_TRY(ImapValue item, value(in_code));
        list.items.push_back(std::move(item));
      }
    }
    if (peek('"')) {
      KELM_TRY(std::string text, quoted());
      ImapValue string;
      string.kind = ImapValue::Kind::kString;
      string.text = std::move(text);
      return string;
    }
    if (peek('{')) {
      KELM_TRY(std::string bytes, literal());
      ImapValue string;
      string.kind = ImapValue::Kind::kString;
      string.text = std::move(bytes);
      return string;
    }
    const std::string_view word = atom(in_code);
    if (word.empty()) return unexpected();
    ImapValue v;
    v.text = std::string(word);
    if (upper_text(word) == "NIL") {
      v.kind = ImapValue::Kind::kNil;
      v.text.clear();
    } else if (digits_only(word) && word.size() <= 19) {
      v.kind = ImapValue::Kind::kNumber;
      std::from_chars(word.data(), word.data() + word.size(), v.number);
    } else {
      v.kind = ImapValue::Kind::kAtom;
    }
    return v;
  }

  Result<std::string> quoted() {
    ++i_;  // the opening quote
    std::string text;
    while (i_ < s_.size()) {
      const char c = s_[i_++];
      if (c == '"') return text;
      if (c == '\r' || c == '\n') break;
      if (c == '\\') {
        if (i_ >= s_.size() || s_[i_] == '\r' || s_[i_] == '\n') break;
        text.push_back(s_[i_++]);
        continue;
      }
      text.push_back(c);
    }
    return fail(std::string("a quoted string is not closed before the end of its line"));
  }

  Result<std::string> literal() {
    ++i_;  // the opening brace
    const std::size_t start = i_;
    while (i_ < s_.size() && s_[i_] >= '0' && s_[i_] <= '9') ++i_;
    const std::string_view count = s_.substr(start, i_ - start);
    eat('+');
    if (count.empty() || count.size() > 19 || !eat('}') || !eat('\r') || !eat('\n'))
      return fail(std::string("a literal's announcement is malformed"));
    std::uint64_t n = 0;
    std::from_chars(count.data(), count.data() + count.size(), n);
    if (n > s_.size() - i_) return fail(std::string("a literal is shorter than announced"));
    std::string bytes(s_.substr(i_, static_cast<std::size_t>(n)));
    i_ += static_cast<std::size_t>(n);
    return bytes;
  }

  // The text between "[" and the matching "]" of a FETCH section, quoted strings skipped whole.
  Result<std::string> section() {
    ++i_;  // the opening bracket
    const std::size_t start = i_;
    bool in_quote = false;
    while (i_ < s_.size()) {
      const char c = s_[i_];
      if (c == '\r' || c == '\n') break;
      if (in_quote && c == '\\') {
        i_ += 2;
        continue;
      }
      if (c == '"') in_quote = !in_quote;
      if (!in_quote && c == ']') {
        std::string text(s_.substr(start, i_ - start));
        ++i_;
        return text;
      }
      ++i_;
    }
    return fail(std::string("a body section is not closed"));
  }

  std::unexpected<Error> unexpected() const {
    if (i_ >= s_.size()) return fail(std::string("the response ends early"));
    const unsigned char c = static_cast<unsigned char>(s_[i_]);
    if (c < 0x20 || c >= 0x7f) return fail(fmt::format("unexpected byte 0x{:02x}", c));
    return fail(fmt::format("unexpected '{}'", static_cast<char>(c)));
  }

  std::size_t position() const { return i_; }
  void seek(std::size_t position) { i_ = position; }
  // Whether a value was refused for nesting past the limit.
  bool too_deep() const { return too_deep_; }

 private:
  // Far deeper than any reply the client asks for (an ENVELOPE nests three levels).
  static constexpr int kMaxListDepth = 100;

  std::string_view s_;
  std::size_t i_ = 0;
  int depth_ = 0;  // parenthesised lists open around the value being read
  bool too_deep_ = false;
};

std::optional<ImapStatus> status_of(std::string_view word) {
  const std::string w = upper_text(word);
  if (w == "OK") return ImapStatus::kOk;
  if (w == "NO") return ImapStatus::kNo;
  if (w == "BAD") return ImapStatus::kBad;
  if (w == "PREAUTH") return ImapStatus::kPreAuth;
  if (w == "BYE") return ImapStatus::kBye;
  return std::nullopt;
}

// resp-text: an optional "[CODE values]" and the human text. The code's values are read as
// values where they can be; a code this reader cannot read keeps its name only.
void parse_response_text(Parser& p, ImapResponse& response) {
  p.eat(' ');
  const std::size_t start = p.position();
  response.text = std::string(p.rest_of_line());
  p.seek(start);
  if (!p.eat('[')) return;
  response.code = upper_text(p.atom(true));
  std::vector<ImapValue> values;
  bool readable = true;
  for (;;) {
    p.skip_spaces();
    if (p.eat(']') || p.at_line_end()) break;
    auto v = p.value(true);
    if (!v) {
      readable = false;
      break;
    }
    values.push_back(std::move(*v));
  }
  if (readable) response.code_values = std::move(values);
}

Result<FetchReply> parse_fetch(Parser& p, std::uint32_t sequence) {
  FetchReply reply;
  reply.sequence = sequence;
  p.skip_spaces();
  if (!p.eat('(')) {
    return p.unexpected();
  }
  for (;;) {
    p.skip_spaces();
    if (p.eat(')')) break;
    if (p.at_line_end()) return fail(std::string("a FETCH reply is not closed"));
    FetchAttribute attribute;
    std::string_view name = p.atom(false);
    // An atom stops at neither "[" nor "<"; split the name from its section and partial range.
    const std::size_t bracket = name.find('[');
    if (bracket != std::string_view::npos) {
      p.seek(p.position() - (name.size() - bracket));
      name = name.substr(0, bracket);
      KELM_TRY(std::string section, p.section());
      attribute.section = upper_text(section);
      if (p.eat('<')) {
        while (!p.at_line_end() && !p.eat('>')) p.seek(p.position() + 1);
      }
    }
    if (name.empty()) {
      return p.unexpected();
    }
    attribute.name = upper_text(name);
    if (!p.eat(' ')) return fail("the FETCH item " + attribute.name + " has no value");
    KELM_TRY(attribute.value, p.value(false));
    reply.attributes.push_back(std::move(attribute));
  }
  KELM_TRY_VOID(p.expect_end());
  return reply;
}

// Data this reader acts on is parsed strictly; other untagged data is read as values where it
// can be and otherwise kept as a keyword only, so an unusual line never fails a command.
bool strict_keyword(std::string_view keyword) {
  return keyword == "CAPABILITY" || keyword == "LIST" || keyword == "SEARCH" ||
         keyword == "FLAGS" || keyword == "FETCH" || keyword == "EXISTS";
}

Result<std::vector<ImapValue>> parse_values(Parser& p) {
  std::vector<ImapValue> values;
  for (;;) {
    p.skip_spaces();
    if (p.at_line_end()) break;
    KELM_TRY(ImapValue v, p.value(false));
    values.push_back(std::move(v));
  }
  KELM_TRY_VOID(p.expect_end());
  return values;
}

Result<ImapResponse> parse_untagged(Parser& p) {
  ImapResponse response;
  response.kind = ImapResponse::Kind::kUntagged;
  if (!p.eat(' ')) {
    return p.unexpected();
  }
  std::string_view first = p.atom(false);
  if (first.empty()) {
    return p.unexpected();
  }
  if (digits_only(first)) {
    std::uint32_t number = 0;
    const auto [end, error] = std::from_chars(first.data(), first.data() + first.size(), number);
    if (error != std::errc() || end != first.data() + first.size())
      return fail(std::string("a message number is out of range"));
    response.number = number;
    if (!p.eat(' ')) return fail(std::string("a numbered response has no name"));
    response.keyword = upper_text(p.atom(false));
    if (response.keyword == "FETCH") {
      auto reply = parse_fetch(p, number);
      // A reply nested past the limit is that one message's: the framing found where it ends,
      // so the command it answers reads on and the message is left out.
      if (!reply && p.too_deep()) {
        response.unreadable = std::move(reply).error();
        return response;
      }
      KELM_TRY(FetchReply read, std::move(reply));
      response.fetch = std::move(read);
      return response;
    }
  } else if (auto status = status_of(first)) {
    response.status = status;
    parse_response_text(p, response);
    return response;
  } else {
    response.keyword = upper_text(first);
  }
  const std::size_t start = p.position();
  auto values = parse_values(p);
  if (values) {
    response.values = std::move(*values);
  } else if (strict_keyword(response.keyword)) {
    return fail(values.error());
  } else {
    p.seek(start);
  }
  return response;
}

}  // namespace

Result<ImapResponse> parse_imap_response(std::string_view wire) {
  Parser p(wire);
  Result<ImapResponse> parsed = fail(std::string());
  if (p.eat('+')) {
    ImapResponse response;
    response.kind = ImapResponse::Kind::kContinuation;
    p.eat(' ');
    response.text = std::string(p.rest_of_line());
    parsed = std::move(response);
  } else if (p.eat('*')) {
    parsed = parse_untagged(p);
  } else {
    ImapResponse response;
    response.kind = ImapResponse::Kind::kTagged;
    response.tag = std::string(p.atom(false));
    if (response.tag.empty() || !p.eat(' ')) {
      parsed = fail(std::string("a response starts with neither a tag, \"*\" nor \"+\""));
    } else if (auto status = status_of(p.atom(false))) {
      response.status = status;
      parse_response_text(p, response);
      parsed = std::move(response);
    } else {
      parsed = fail(std::string("a tagged response has no status"));
    }
  }
  if (!parsed)
    return fail("the server sent a response this reader cannot parse (" + parsed.error() + ")");
  return parsed;
}

Result<std::size_t> frame_imap_response(std::string_view buffer) {
  Framer framer;
  return framer.next(buffer);
}

Result<std::string> imap_quoted(std::string_view value) {
  if (value.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos)
    return fail(std::string(
        "the text holds a line break or NUL character, which an IMAP quoted string cannot carry"));
  std::string out;
  out.reserve(value.size() + 2);
  out.push_back('"');
  for (char c : value) {
    if (c == '"' || c == '\\') out.push_back('\\');
    out.push_back(c);
  }
  out.push_back('"');
  return out;
}

std::string refusal_cause(const ImapCompletion& completion) {
  if (!completion.text.empty()) return completion.text;
  std::string word(status_word(completion.status));
  return "the server answered " + upper_text(word);
}

// ---- trust anchors ----------------------------------------------------------------------

namespace {

// The trust anchors a test adds for its own mail server; every connection of the process checks
// against them, as it does against the system's, so they live where the system's do.
std::mutex g_trust_mutex;
std::optional<std::string> g_trust_file;

Result<std::string> read_pem_file(const std::string& path) {
  std::ifstream file(path, std::ios::binary);
  std::stringstream text;
  if (file) text << file.rdbuf();
  if (!file || file.bad())
    return fail(fmt::format("cannot read the trust anchor file \"{}\"", path));
  return text.str();
}

}  // namespace

void set_imap_trust_file_for_tests(std::optional<std::string> pem_path) {
  std::lock_guard lock(g_trust_mutex);
  g_trust_file = std::move(pem_path);
}

Result<std::string> imap_trust_anchors_pem() {
  std::optional<std::string> file;
  {
    std::lock_guard lock(g_trust_mutex);
    file = g_trust_file;
  }
  if (!file && !net::endpoints().imap_ca.empty()) file = net::endpoints().imap_ca;
  if (file) return read_pem_file(*file);
  return std::string(mozilla_trust_anchors());
}

// ---- the connection ---------------------------------------------------------------------

namespace {

bool is_cancel(const boost::system::error_code& ec) { return ec == asio::error::operation_aborted; }

bool same_file(const char* a, const char* b) {
  std::error_code error;
  return std::filesystem::equivalent(a, b, error) && !error;
}

// SSL_CERT_FILE may name the system's own bundle, as many shells and containers set it. The
// default hashed folder holds the same certificates (update-ca-certificates writes both), so when
// that folder is the one read, the bundle would only be parsed whole for every connection (about
// 25 ms for some 140 certificates) and add no trust; any other file, or another folder, is read.
bool bundle_in_default_folder(const char* file) {
  if (!same_file(file, X509_get_default_cert_file())) return false;
  const char* folder = std::getenv(X509_get_default_cert_dir_env());
  return folder == nullptr || *folder == '\0' || same_file(folder, X509_get_default_cert_dir());
}

bool is_end_of_stream(const boost::system::error_code& ec) {
  return ec == asio::error::eof || ec == asio::ssl::error::stream_truncated;
}

// A certificate signed by nobody the trust stores know: the server's own (self-signed) or one of
// a company's authority. The founder can make it known; a name that does not match or a lapsed
// date is not fixed that way, so those get no such advice.
bool unknown_signer(long verify) {
  switch (verify) {
    case X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT:
    case X509_V_ERR_SELF_SIGNED_CERT_IN_CHAIN:
    case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT:
    case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY:
    case X509_V_ERR_UNABLE_TO_VERIFY_LEAF_SIGNATURE:
      return true;
    default:
      return false;
  }
}

// What to do about such a certificate, in the places configure_tls reads; checking is never
// turned off.
constexpr std::string_view kTrustTheSigner =
    ". Kelm trusts the certificates this computer trusts: if this one is your own or your "
    "company's, add it to the system's store (copy it as a .crt file into "
    "/usr/local/share/ca-certificates and run update-ca-certificates as root), or start Kelm with "
    "SSL_CERT_FILE naming its file (or SSL_CERT_DIR naming a folder of them prepared with openssl "
    "rehash). Kelm never reads mail over a connection whose certificate it cannot check.";

// The words of an OpenSSL failure without the library's "(SSL routines)" tag.
std::string tls_cause(const boost::system::error_code& ec) {
  if (ec.category() == asio::error::get_ssl_category()) {
    const char* reason = ::ERR_reason_error_string(static_cast<unsigned long>(ec.value()));
    if (reason) return reason;
  }
  return ec.message();
}

std::string openssl_cause(std::string_view fallback) {
  const unsigned long code = ::ERR_get_error();
  ::ERR_clear_error();
  if (code == 0) return std::string(fallback);
  const char* reason = ::ERR_reason_error_string(code);
  return reason ? std::string(reason) : std::string(fallback);
}

// DNS names: letters, digits, hyphens and underscores in dot-separated labels of 1 to 63
// characters, 253 in all; one trailing dot is allowed.
bool valid_dns_name(std::string_view name) {
  if (name.ends_with('.')) name.remove_suffix(1);
  if (name.empty() || name.size() > 253) return false;
  std::size_t label = 0;
  for (char c : name) {
    if (c == '.') {
      if (label == 0) return false;
      label = 0;
      continue;
    }
    const bool allowed = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                         (c >= '0' && c <= '9') || c == '-' || c == '_';
    if (!allowed || ++label > 63) return false;
  }
  return label > 0;
}

struct ResolveState {
  explicit ResolveState(const asio::any_io_executor& executor)
      : resolver(executor), signal(executor, asio::steady_timer::time_point::max()) {}
  tcp::resolver resolver;
  asio::steady_timer signal;
  boost::system::error_code error;
  tcp::resolver::results_type results;
  bool done = false;
};

}  // namespace

struct ImapClient::Impl {
  std::optional<tcp::socket> socket;
  std::optional<asio::ssl::context> context;
  std::optional<asio::ssl::stream<tcp::socket>> stream;
  std::string buffer;
  // Where each read lands before it joins the buffer: growing the buffer by a whole chunk for
  // every read would clear the chunk each time, for reads that mostly bring one TLS record.
  std::unique_ptr<char[]> chunk;
  Framer framer;
  std::string pending_tag;
  std::optional<std::string> bye_text;
  std::optional<WireError> broken;
  unsigned long next_tag = 0;

  WireError lost(WireFault fault, std::string cause) {
    if (bye_text && fault != WireFault::kTooLarge && fault != WireFault::kAbandoned)
      cause = "the server ended the session: " + *bye_text;
    WireError error{fault, std::move(cause)};
    // A connection left mid-exchange cannot be read in step again.
    broken =
        WireError{fault == WireFault::kClosed ? WireFault::kClosed : WireFault::kIo,
                  fault == WireFault::kAbandoned
                      ? std::string("an earlier exchange on this connection was abandoned midway")
                      : error.cause};
    return error;
  }
};

ImapClient::ImapClient() : impl_(std::make_unique<Impl>()) {}
ImapClient::~ImapClient() = default;

asio::awaitable<Result<void>> ImapClient::connect(std::string host, std::uint16_t port) {
  auto executor = co_await asio::this_coro::executor;
  // The system resolver cannot be interrupted, so the lookup runs beside this coroutine and a
  // deadline abandons the wait rather than the lookup; its answer then goes nowhere.
  auto state = std::make_shared<ResolveState>(executor);
  auto on_resolved = [state](const boost::system::error_code& ec,
                             tcp::resolver::results_type results) {
    state->error = ec;
    state->results = std::move(results);
    state->done = true;
    state->signal.cancel();
  };
  state->resolver.async_resolve(host, std::to_string(port), std::move(on_resolved));
  auto [wait_error] = co_await state->signal.async_wait(asio::as_tuple(asio::use_awaitable));
  (void)wait_error;
  if (!state->done) {
    state->resolver.cancel();
    co_return fail(std::string("the lookup of the server's name was abandoned"));
  }
  if (state->error) co_return fail(state->error.message());
  if (state->results.empty()) co_return fail(std::string("could not resolve to any address"));

  std::string last_cause = "could not resolve to any address";
  for (const auto& entry : state->results) {
    tcp::socket socket(executor);
    auto [ec] =
        co_await socket.async_connect(entry.endpoint(), asio::as_tuple(asio::use_awaitable));
    if (!ec) {
      impl_->socket.emplace(std::move(socket));
      co_return ok();
    }
    last_cause = ec.message();
    if (is_cancel(ec)) break;
  }
  co_return fail(std::move(last_cause));
}

Result<void> ImapClient::configure_tls() {
  try {
    asio::ssl::context context(asio::ssl::context::tls_client);
    SSL_CTX* native = context.native_handle();
    if (SSL_CTX_set_min_proto_version(native, TLS1_2_VERSION) != 1 ||
        SSL_CTX_set_max_proto_version(native, TLS1_3_VERSION) != 1)
      return fail(openssl_cause("cannot limit the protocol to TLS 1.2 and 1.3"));
    SSL_CTX_set_options(native, SSL_OP_NO_COMPRESSION | SSL_OP_NO_RENEGOTIATION);
    context.set_verify_mode(asio::ssl::verify_peer);

    KELM_TRY(std::string pem, imap_trust_anchors_pem());
    X509_STORE* store = SSL_CTX_get_cert_store(native);
    BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
    if (!bio) return fail(openssl_cause("cannot read the trust anchors"));
    std::size_t added = 0;
    while (X509* certificate = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr)) {
      if (X509_STORE_add_cert(store, certificate) == 1) ++added;
      X509_free(certificate);
    }
    BIO_free(bio);
    ::ERR_clear_error();  // the end of the PEM text reads as an error
    if (added == 0) return fail(std::string("the trust anchor list holds no certificate"));
    // And the system's store, as every mail client on Linux trusts it: a company CA that the
    // administrator added with update-ca-certificates, or whatever SSL_CERT_FILE and SSL_CERT_DIR
    // name. These are OpenSSL's default verify paths, less the eager read of the whole default
    // bundle file (SSL_CTX_set_default_verify_paths), which costs every connection tens of
    // milliseconds: the hashed folder holds the same certificates and is read only for an issuer
    // that is not known yet. Missing files and folders are no failure.
    X509_LOOKUP* folder = X509_STORE_add_lookup(store, X509_LOOKUP_hash_dir());
    if (folder == nullptr ||
        X509_LOOKUP_add_dir(folder, nullptr, X509_FILETYPE_DEFAULT) != 1)
      return fail(openssl_cause("cannot read the system's trusted certificates"));
    if (const char* file = std::getenv(X509_get_default_cert_file_env());
        file != nullptr && *file != '\0' && !bundle_in_default_folder(file))
      X509_STORE_load_file(store, file);
    ::ERR_clear_error();
    impl_->context.emplace(std::move(context));
    return ok();
  } catch (const boost::system::system_error& e) {
    return fail(tls_cause(e.code()));
  }
}

Result<void> ImapClient::set_server_name(std::string_view host) {
  if (!impl_->socket || !impl_->context)
    return fail(std::string("the connection is not ready for TLS"));
  boost::system::error_code parse_error;
  const auto address = asio::ip::make_address(std::string(host), parse_error);
  const bool is_ip = !parse_error;
  if (!is_ip && !valid_dns_name(host))
    return fail(std::string(
        "a server name is a DNS name of letters, digits, hyphens and dots, or an IP address"));

  impl_->stream.emplace(std::move(*impl_->socket), *impl_->context);
  impl_->socket.reset();
  SSL* ssl = impl_->stream->native_handle();
  ::ERR_clear_error();
  if (is_ip) {
    // An address is never sent as SNI (the extension carries DNS names only); the certificate
    // must name it among its IP addresses.
    if (X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), address.to_string().c_str()) != 1)
      return fail(openssl_cause("the address cannot be checked against a certificate"));
    return ok();
  }
  std::string name(host);
  if (name.ends_with('.')) name.pop_back();
  if (SSL_set_tlsext_host_name(ssl, name.c_str()) != 1)
    return fail(openssl_cause("the name cannot be sent in the handshake"));
  SSL_set_hostflags(ssl, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
  if (SSL_set1_host(ssl, name.c_str()) != 1)
    return fail(openssl_cause("the name cannot be checked against a certificate"));
  return ok();
}

asio::awaitable<Result<void>> ImapClient::handshake() {
  if (!impl_->stream) co_return fail(std::string("the connection has no TLS server name"));
  auto [ec] = co_await impl_->stream->async_handshake(asio::ssl::stream_base::client,
                                                      asio::as_tuple(asio::use_awaitable));
  if (!ec) co_return ok();
  // OpenSSL's own word for it, "stream truncated", says nothing to the founder.
  if (is_end_of_stream(ec)) {
    impl_->broken = WireError{WireFault::kClosed, std::string(kClosedBeforeTls)};
    co_return fail(ErrorKind::kNoReply, std::string(kClosedBeforeTls));
  }
  // OpenSSL reads a plain-text greeting as a record of a TLS version it does not know.
  const bool plain =
      ec.category() == asio::error::get_ssl_category() &&
      ERR_GET_REASON(static_cast<unsigned long>(ec.value())) == SSL_R_WRONG_VERSION_NUMBER;
  std::string cause = tls_cause(ec);
  const long verify = SSL_get_verify_result(impl_->stream->native_handle());
  if (verify != X509_V_OK) cause += std::string(": ") + X509_verify_cert_error_string(verify);
  impl_->broken = WireError{WireFault::kIo, cause};
  if (unknown_signer(verify)) cause += kTrustTheSigner;
  co_return fail(plain ? ErrorKind::kPlainText : ErrorKind::kTls, std::move(cause));
}

asio::awaitable<Wire<ImapResponse>> ImapClient::read_response() {
  Impl& s = *impl_;
  if (s.broken) co_return std::unexpected(*s.broken);
  if (!s.stream) co_return std::unexpected(WireError{WireFault::kIo, "the connection is not open"});
  for (;;) {
    auto framed = s.framer.next(s.buffer);
    if (!framed) co_return std::unexpected(s.lost(WireFault::kTooLarge, framed.error()));
    if (*framed > 0) {
      const std::size_t length = *framed;
      auto parsed = parse_imap_response(std::string_view(s.buffer).substr(0, length));
      s.buffer.erase(0, length);
      // A message body of many megabytes has been copied into its reply: the room it took here
      // is given back rather than held for the rest of the session.
      if (s.buffer.capacity() > kKeptBuffer) s.buffer.shrink_to_fit();
      s.framer.reset();
      if (!parsed) co_return std::unexpected(WireError{WireFault::kParse, parsed.error()});
      ImapResponse& response = *parsed;
      if (response.kind == ImapResponse::Kind::kUntagged && response.status == ImapStatus::kBye)
        s.bye_text = response.text;
      if (response.kind == ImapResponse::Kind::kTagged && response.tag == s.pending_tag)
        s.pending_tag.clear();
      co_return std::move(response);
    }
    if (!s.chunk) s.chunk = std::make_unique_for_overwrite<char[]>(kReadChunk);
    // A literal's size is announced before it: the room for all of it is taken once, so that a
    // large body is not copied over and over as the buffer grows. A server that announces more
    // than it sends costs address space only; the pages are never touched.
    if (s.framer.in_literal(s.buffer.size()) &&
        s.buffer.capacity() < s.framer.literal_end() + 2 * kReadChunk)
      s.buffer.reserve(s.framer.literal_end() + 2 * kReadChunk);
    auto [ec, n] = co_await s.stream->async_read_some(asio::buffer(s.chunk.get(), kReadChunk),
                                                      asio::as_tuple(asio::use_awaitable));
    s.buffer.append(s.chunk.get(), n);
    if (!ec) continue;
    if (is_cancel(ec))
      co_return std::unexpected(s.lost(WireFault::kAbandoned, "the exchange was abandoned"));
    if (is_end_of_stream(ec)) {
      if (s.buffer.empty())
        co_return std::unexpected(s.lost(WireFault::kClosed, "the server closed the connection"));
      if (s.framer.in_literal(s.buffer.size()))
        co_return std::unexpected(
            s.lost(WireFault::kCut, "the server closed the connection in the middle of a literal"));
      co_return std::unexpected(
          s.lost(WireFault::kCut, "the server closed the connection in the middle of a response"));
    }
    co_return std::unexpected(s.lost(WireFault::kIo, tls_cause(ec)));
  }
}

asio::awaitable<Wire<std::string>> ImapClient::send_command(std::string command) {
  Impl& s = *impl_;
  if (s.broken) co_return std::unexpected(*s.broken);
  if (!s.stream) co_return std::unexpected(WireError{WireFault::kIo, "the connection is not open"});
  if (command.find_first_of(std::string_view("\r\n\0", 3)) != std::string::npos)
    co_return std::unexpected(
        WireError{WireFault::kInvalid, "the command holds a line break or NUL character"});
  while (!s.pending_tag.empty()) {
    auto drained = co_await read_response();
    if (!drained) co_return std::unexpected(std::move(drained).error());
  }
  std::string tag = "K" + std::to_string(++s.next_tag);
  std::string line = tag + " " + command + "\r\n";
  auto [ec, n] = co_await asio::async_write(*s.stream, asio::buffer(line),
                                            asio::as_tuple(asio::use_awaitable));
  (void)n;
  // The line may carry a password: clear it before its memory is given back.
  OPENSSL_cleanse(line.data(), line.size());
  OPENSSL_cleanse(command.data(), command.size());
  if (ec) {
    if (is_cancel(ec))
      co_return std::unexpected(s.lost(WireFault::kAbandoned, "the exchange was abandoned"));
    co_return std::unexpected(s.lost(WireFault::kIo, tls_cause(ec)));
  }
  s.pending_tag = tag;
  co_return tag;
}

asio::awaitable<Wire<ImapCompletion>> ImapClient::read_completion(
    std::string tag, const std::function<void(ImapResponse&)>& on_untagged) {
  for (;;) {
    auto response = co_await read_response();
    if (!response) co_return std::unexpected(std::move(response).error());
    switch (response->kind) {
      case ImapResponse::Kind::kTagged:
        // A completion with another tag belongs to a command abandoned earlier.
        if (response->tag == tag)
          co_return ImapCompletion{response->status.value_or(ImapStatus::kBad),
                                   std::move(response->text), std::move(response->code),
                                   std::move(response->code_values)};
        break;
      case ImapResponse::Kind::kUntagged:
        if (on_untagged) on_untagged(*response);
        break;
      case ImapResponse::Kind::kContinuation:
        break;  // this client never sends a literal, so nothing is awaited from it
    }
  }
}

bool ImapClient::usable() const { return impl_->stream.has_value() && !impl_->broken; }

void ImapClient::release_buffers() {
  impl_->buffer.shrink_to_fit();
  impl_->chunk.reset();
}

asio::awaitable<Wire<ImapCompletion>> ImapClient::run(
    std::string command, const std::function<void(ImapResponse&)>& on_untagged) {
  auto tag = co_await send_command(std::move(command));
  if (!tag) co_return std::unexpected(std::move(tag).error());
  co_return co_await read_completion(std::move(*tag), on_untagged);
}

}  // namespace kelm::ingest
