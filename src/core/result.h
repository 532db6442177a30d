#pragma once
// Errors as values. A fallible function returns Result<T>: the value, or an Error — the sentence
// the founder reads, and beside it the kind of failure, which callers branch on, facts record and
// the page receives (core/trouble.h names it). KELM_TRY and friends return early with the error,
// its kind kept.

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <utility>

namespace kelm {

// What failed, in the one vocabulary of failures: the account service's kinds are among them by
// the same names (cloud::error_kind), and a failed model call carries one as its cause beside the
// model's own say on what happens next (model::ModelError). A kind is set where the sentence is
// written and read with Error::kind(), never from the wording, so a sentence can be reworded
// without changing what happens. Most failures are kOther: their sentence is all there is to them.
enum class ErrorKind : std::uint8_t {
  kOther,
  // Transport failures (net/http_client.h, ingest/imap_client.h).
  kUnreachable,     // no connection: the name is not known, nothing listens, no way to the proxy
  kConnectTimeout,  // the limit on connecting ran out
  kTimeout,         // the limit on the whole request ran out
  kStalled,         // the server sent nothing for longer than the idle limit
  kTls,             // no secure connection: the handshake failed or the certificate is not trusted
  kPlainText,       // the TLS handshake met an answer without TLS (a port that speaks plain text)
  kNoReply,         // the server closed the connection without answering
  kNotHttp,         // the reply was not HTTP
  kBroken,          // the connection broke during the exchange
  // The store's (store/sqlite.h).
  kBusy,      // another connection holds the lock or has just changed the schema: try again
  kDiskFull,  // the disk that holds the database has no room left
  // JSON nested deeper than the readers follow (core/json_depth.h).
  kTooDeep,
  // What a service answered about the founder's standing with it. The account service's kinds
  // (cloud/cloud_error.h) by the same names, and what other services' answers mean the same.
  kNotSignedIn,     // no session, or one the service no longer accepts: sign in (again)
  kStale,           // the record changed elsewhere since it was read: read it again
  kMissingScope,    // the session is not allowed this: signing in again grants it
  kRefused,         // the service refused this for this account
  kNoOrganization,  // the account belongs to no organisation
  kNotFound,        // the service has no such record
  kRateLimited,     // too many requests, or no capacity left for now: try again later
  // This machine's own services.
  kKeyring,            // the system keyring is locked, absent or did not answer in time
  kModelNotInstalled,  // the local model server does not have the model asked for
  // A step ran past its own time limit and was stopped.
  kOverrun,
  // A download's signature is missing, malformed or does not verify.
  kSignature,
};

// The error of a Result. It is its sentence — a std::string, so everything that reads, compares
// or extends the sentence does so as before — with the kind beside it. A sentence built from
// another error's ("cannot reach Ollama: " + cause) is a plain std::string and so kOther; made with
// in_context it keeps the cause's kind. Made from a std::string only on purpose (fail, Error(...)),
// so that a sentence is not taken for an error of no kind by accident.
class Error : public std::string {
 public:
  Error() = default;
  explicit Error(std::string sentence) : std::string(std::move(sentence)) {}
  Error(const char* sentence) : std::string(sentence) {}
  Error(ErrorKind kind, std::string sentence) : std::string(std::move(sentence)), kind_(kind) {}

  ErrorKind kind() const { return kind_; }

 private:
  ErrorKind kind_ = ErrorKind::kOther;
};

// A class, not an alias: std::expected is not [[nodiscard]] in libstdc++ 12, and a dropped error
// must not compile quietly.
template <class T>
struct [[nodiscard]] Result : std::expected<T, Error> {
  using std::expected<T, Error>::expected;
  Result(std::expected<T, Error> e) : std::expected<T, Error>(std::move(e)) {}
};

// fail(error) keeps the error's kind; fail(sentence) is kOther.
inline std::unexpected<Error> fail(Error error) { return std::unexpected(std::move(error)); }
inline std::unexpected<Error> fail(std::string sentence) {
  return std::unexpected(Error(std::move(sentence)));
}
inline std::unexpected<Error> fail(const char* sentence) {
  return std::unexpected(Error(sentence));
}
inline std::unexpected<Error> fail(ErrorKind kind, std::string sentence) {
  return std::unexpected(Error(kind, std::move(sentence)));
}

// The cause's sentence with words around it, and the cause's kind.
inline Error in_context(std::string_view before, const Error& cause, std::string_view after = {}) {
  std::string sentence;
  sentence.reserve(before.size() + cause.size() + after.size());
  sentence.append(before).append(cause).append(after);
  return Error(cause.kind(), std::move(sentence));
}

// A Result<void> that succeeded.
inline Result<void> ok() { return {}; }

}  // namespace kelm

#define KELM_CONCAT_INNER(a, b) a##b
#define KELM_CONCAT(a, b) KELM_CONCAT_INNER(a, b)

// KELM_TRY(auto x, expr): evaluates expr (a Result or std::expected); on error returns it from the
// enclosing function, else declares x from the value. The declaring form on purpose: g++ 12
// crashes on a statement expression inside a coroutine.
#define KELM_TRY(decl, expr) KELM_TRY_IMPL(KELM_CONCAT(kelm_try_, __LINE__), decl, expr)
#define KELM_TRY_IMPL(tmp, decl, expr)                              \
  auto tmp = (expr);                                                \
  if (!tmp) return ::std::unexpected(::std::move(tmp).error());     \
  decl = ::std::move(*tmp)

// KELM_TRY_VOID(expr): for a Result<void> (or any Result whose value is not needed).
#define KELM_TRY_VOID(expr) KELM_TRY_VOID_IMPL(KELM_CONCAT(kelm_try_, __LINE__), expr)
#define KELM_TRY_VOID_IMPL(tmp, expr)                               \
  do {                                                              \
    auto tmp = (expr);                                              \
    if (!tmp) return ::std::unexpected(::std::move(tmp).error());   \
  } while (0)

// The same inside a coroutine: co_return instead of return.
#define KELM_CO_TRY(decl, expr) KELM_CO_TRY_IMPL(KELM_CONCAT(kelm_try_, __LINE__), decl, expr)
#define KELM_CO_TRY_IMPL(tmp, decl, expr)                           \
  auto tmp = (expr);                                                \
  if (!tmp) co_return ::std::unexpected(::std::move(tmp).error());  \
  decl = ::std::move(*tmp)

#define KELM_CO_TRY_VOID(expr) KELM_CO_TRY_VOID_IMPL(KELM_CONCAT(kelm_try_, __LINE__), expr)
#define KELM_CO_TRY_VOID_IMPL(tmp, expr)                            \
  do {                                                              \
    auto tmp = (expr);                                              \
    if (!tmp) co_return ::std::unexpected(::std::move(tmp).error()); \
  } while (0)
