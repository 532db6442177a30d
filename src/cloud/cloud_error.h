#pragma once
// The one failure of every request to the account API: a kind that tells the page what to do next
// (sign in again, reload, try later) and a sentence for the founder.

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "core/result.h"

namespace kelm {
template <class T>
class JsonOut;
}

namespace kelm::cloud {

struct CloudError {
  enum class Kind : std::uint8_t {
    NotSignedIn,
    Stale,
    MissingScope,
    Refused,
    NoOrganization,
    NotFound,
    RateLimited,
    Other,
  };
  Kind kind = Kind::Other;
  std::string message;
  // The service could not be reached at all (kind Other): a run stops asking it. Not on the wire.
  bool unreachable = false;
  // Of kind Other, what failed on this side when the service did not say (the transport's kind
  // when no answer came, the keyring's when the session could not be read). Not on the wire.
  ErrorKind cause = ErrorKind::kOther;
};

template <class T>
using CloudResult = std::expected<T, CloudError>;

inline std::unexpected<CloudError> cloud_fail(CloudError::Kind kind, std::string message) {
  return std::unexpected(CloudError{kind, std::move(message)});
}
// A failure on this side before the service was asked: kind Other, the error's kind its cause.
inline std::unexpected<CloudError> cloud_fail(const Error& cause) {
  return std::unexpected(CloudError{CloudError::Kind::Other, cause, false, cause.kind()});
}

// The failure of a request that got no answer: "could not reach Kelm: " and the client's sentence.
inline std::unexpected<CloudError> cloud_unreachable(const Error& cause) {
  return std::unexpected(CloudError{CloudError::Kind::Other, "could not reach Kelm: " + cause,
                                    true, cause.kind()});
}

std::string_view to_string(CloudError::Kind kind);  // "NotSignedIn", ...

// The error in the program's one vocabulary of kinds (core/result.h): each of the service's kinds
// but Other is the ErrorKind of the same name, Other is its cause.
ErrorKind error_kind(const CloudError& error);
// Its message, of that kind: a CloudError that becomes a sentence keeps what it was.
Error to_error(const CloudError& error);

// {"kind": ..., "message": ...}, as the page's call is rejected with.
const JsonOut<CloudError>& json_out(const CloudError*);

// The error a non-success status and its body stand for.
CloudError read_cloud_error(std::uint16_t status, std::string_view body);

}  // namespace kelm::cloud
