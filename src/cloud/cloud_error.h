#pragma once
// The one failure of every request to the account API: a kind that tells the page what to do next
// (sign in again, reload, try later) and a sentence for the founder.

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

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
};

template <class T>
using CloudResult = std::expected<T, CloudError>;

inline std::unexpected<CloudError> cloud_fail(CloudError::Kind kind, std::string message) {
  return std::unexpected(CloudError{kind, std::move(message)});
}

// The failure of a request that got no answer: "could not reach Kelm: " and the client's sentence.
inline std::unexpected<CloudError> cloud_unreachable(std::string_view cause) {
  return std::unexpected(
      CloudError{CloudError::Kind::Other, "could not reach Kelm: " + std::string(cause), true});
}

std::string_view to_string(CloudError::Kind kind);  // "NotSignedIn", ...

// {"kind": ..., "message": ...}, as the page's call is rejected with.
const JsonOut<CloudError>& json_out(const CloudError*);

// The error a non-success status and its body stand for.
CloudError read_cloud_error(std::uint16_t status, std::string_view body);

}  // namespace kelm::cloud
