#pragma once
// The IMAP wire under the session layer: one TLS connection, tagged commands sent one at a time,
// responses framed (literals included) and parsed into values. Internal to the IMAP session; the
// causes it answers are bare descriptions that the session layer puts after its own words.

#include <boost/asio/awaitable.hpp>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"
#include "ingest/imap_response.h"

namespace kelm::ingest {

// What a hostile or broken server may make this reader hold for one response: a body literal up
// to 64 MiB (larger mail is refused, not truncated), a line between literals up to 16 MiB (a
// SEARCH of a very large folder), and the whole response up to 80 MiB.
inline constexpr std::size_t kMaxImapLiteral = std::size_t{64} << 20;
inline constexpr std::size_t kMaxImapLine = std::size_t{16} << 20;
inline constexpr std::size_t kMaxImapResponse = std::size_t{80} << 20;

// One server response. Status responses (tagged, or untagged OK/NO/BAD/PREAUTH/BYE) fill status,
// code, code_values and text; untagged data fills number (for "* 5 EXISTS", "* 3 FETCH"),
// keyword and values; a FETCH also fills fetch.
struct ImapResponse {
  enum class Kind : std::uint8_t { kUntagged, kTagged, kContinuation };
  Kind kind = Kind::kUntagged;
  std::string tag;
  std::optional<ImapStatus> status;
  std::string code;                    // the response code's name, upper-cased ("UIDVALIDITY")
  std::vector<ImapValue> code_values;  // the rest of the bracket ("[UIDNEXT 12]" gives 12)
  std::string text;                    // the response text as sent, its bracketed code included
  std::optional<std::uint32_t> number;
  std::string keyword;  // upper-cased: "CAPABILITY", "LIST", "SEARCH", "EXISTS"...
  std::vector<ImapValue> values;
  std::optional<FetchReply> fetch;
  // A FETCH nested deeper than this reader walks: why it was not read; `fetch` stays empty.
  std::optional<std::string> unreadable;
};

// Parses one complete response as it came off the wire (CRLF and literals included). The error
// is the parser's description of what it could not read.
Result<ImapResponse> parse_imap_response(std::string_view wire);

// The length of the first complete response at the start of buffer, or 0 when more bytes are
// needed. Fails when a line or literal exceeds the limits above.
Result<std::size_t> frame_imap_response(std::string_view buffer);

// An IMAP quoted string: the value in double quotes with each backslash and double quote escaped.
// A value holding a line break (or NUL) cannot travel this way and is refused with the cause.
Result<std::string> imap_quoted(std::string_view value);

// How reading or writing failed. kClosed: the server ended the stream at a response boundary
// (cleanly or after a BYE); every other fault loses the connection.
enum class WireFault : std::uint8_t { kClosed, kCut, kIo, kTooLarge, kParse, kAbandoned, kInvalid };
struct WireError {
  WireFault fault = WireFault::kIo;
  std::string cause;
};
template <class T>
using Wire = std::expected<T, WireError>;

// The tagged completion of a command.
struct ImapCompletion {
  ImapStatus status = ImapStatus::kOk;
  std::string text;  // the response text as sent
  std::string code;  // as in ImapResponse
  std::vector<ImapValue> code_values;
};

// The bare cause of a refused command: the server's response text, or its status when it sent
// none.
std::string refusal_cause(const ImapCompletion& completion);

// The trust anchors of every IMAP TLS connection: the compiled-in Mozilla CA list, and beside it
// the system's certificate store (OpenSSL's default places: /etc/ssl/certs as
// update-ca-certificates writes it, or the SSL_CERT_FILE and SSL_CERT_DIR of the environment). A
// test may replace the compiled-in list with a PEM file through the loopback test redirection.
void set_imap_trust_file_for_tests(std::optional<std::string> pem_path);

// The compiled-in part of the trust anchors as PEM text: the Mozilla CA list, unless a test named
// a file (set_imap_trust_file_for_tests, else "imap_ca" of the test redirection). Answers the
// file's text or the reason it cannot be read.
Result<std::string> imap_trust_anchors_pem();
// The compiled-in list, built from every certificate of the system's Mozilla CA folder.
std::string_view mozilla_trust_anchors();

// The cause handshake() answers when the server ended the connection before TLS was up; its kind
// is kNoReply. A server that answered without TLS is kPlainText, any other failed handshake kTls.
inline constexpr std::string_view kClosedBeforeTls =
    "the server closed the connection before TLS began";

// One connection. The stages are separate calls so that each failure gets its own sentence; call
// them in order: connect, configure_tls, set_server_name, handshake, then read and send.
// Every operation may be abandoned by cancellation (the step deadline); the connection is then
// unusable and later calls fail at once.
class ImapClient {
 public:
  ImapClient();
  ~ImapClient();
  ImapClient(const ImapClient&) = delete;
  ImapClient& operator=(const ImapClient&) = delete;

  // Resolves host and tries each address in the resolver's order; the cause is the last
  // attempt's, or "could not resolve to any address".
  boost::asio::awaitable<Result<void>> connect(std::string host, std::uint16_t port);
  // TLS 1.2 or 1.3, no client certificate, only the IMAP trust anchors.
  Result<void> configure_tls();
  // The host as saved: sent as SNI (a DNS name) and required of the certificate (DNS name or IP
  // address).
  Result<void> set_server_name(std::string_view host);
  boost::asio::awaitable<Result<void>> handshake();

  // The next response. kClosed when the stream ended before any byte of it.
  boost::asio::awaitable<Wire<ImapResponse>> read_response();

  // Sends "TAG command\r\n" and answers the tag. A command still running (a fetch whose replies
  // were not read to the end) is first read to its completion; its responses are dropped.
  boost::asio::awaitable<Wire<std::string>> send_command(std::string command);

  // Reads until the completion with this tag, handing every untagged response to on_untagged.
  boost::asio::awaitable<Wire<ImapCompletion>> read_completion(
      std::string tag, const std::function<void(ImapResponse&)>& on_untagged);

  // send_command then read_completion.
  boost::asio::awaitable<Wire<ImapCompletion>> run(
      std::string command, const std::function<void(ImapResponse&)>& on_untagged);

  // False once the connection is lost, was abandoned midway or refused a response: nothing more
  // can be read from it in step.
  bool usable() const;
  // Gives back the room the reads took (up to a megabyte and a read's chunk), for a connection
  // that waits: what is buffered stays.
  void release_buffers();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace kelm::ingest
