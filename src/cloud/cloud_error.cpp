/*
 * Turns a failed reply from the account service into a `CloudError`, and that error into the
 * program's own kinds, an `Error` or JSON. The status alone decides the kind except for 403, where
 * a code in the body matters too. The body is first tried as the service's error record; if it
 * does not fit, its opening text stands in for the message. Some statuses ignore the body's text
 * and use a fixed sentence.
 */
#include "cloud/cloud_error.h"

#include <nlohmann/json.hpp>
#include <optional>

#include "core/json_reader.h"
#include "core/json_writer.h"
#include "core/text.h"

namespace kelm::cloud {

namespace {

// The service's failure body, {error, kelmCode} or [error, kelmCode].
struct ApiError {
  // Both are optional, so an object with neither still reads. The code's text is not looked at,
  // only whether there is one.
  std::optional<std::string> error;
  std::optional<std::string> kelm_code;
};

const JsonRecord<ApiError>& json_shape(const ApiError*) {
  // The order of the fields also sets the positional form: the first array element is the error
  // and the second the code.
  static const auto shape = JsonRecord<ApiError>("struct ApiError")
                                .field("error", &ApiError::error)
                                .field("kelmCode", &ApiError::kelm_code);
  return shape;
}

// The positional form must have exactly two elements; the record reader would take one.
bool is_two_element_array_or_object(std::string_view body) {
  // The body is parsed a second time because the record alone no longer shows whether it came from
  // an object or an array. Text that is not JSON gives false.
  const auto parsed = read_json_document(body);
  return parsed && (parsed->is_object() || (parsed->is_array() && parsed->size() == 2));
}

}  // namespace

std::string_view to_string(CloudError::Kind kind) {
  // Without a default label, a compiler can warn when a new kind is not handled here. The views
  // point to string literals, so they stay valid.
  switch (kind) {
    case CloudError::Kind::NotSignedIn:
      return "NotSignedIn";
    case CloudError::Kind::Stale:
      return "Stale";
    case CloudError::Kind::MissingScope:
      return "MissingScope";
    case CloudError::Kind::Refused:
      return "Refused";
    case CloudError::Kind::NoOrganization:
      return "NoOrganization";
    case CloudError::Kind::NotFound:
      return "NotFound";
    case CloudError::Kind::RateLimited:
      return "RateLimited";
    case CloudError::Kind::Other:
      break;
  }
  return "Other";
}

ErrorKind error_kind(const CloudError& error) {
  switch (error.kind) {
    case CloudError::Kind::NotSignedIn: return ErrorKind::kNotSignedIn;
    case CloudError::Kind::Stale: return ErrorKind::kStale;
    case CloudError::Kind::MissingScope: return ErrorKind::kMissingScope;
    case CloudError::Kind::Refused: return ErrorKind::kRefused;
    case CloudError::Kind::NoOrganization: return ErrorKind::kNoOrganization;
    case CloudError::Kind::NotFound: return ErrorKind::kNotFound;
    case CloudError::Kind::RateLimited: return ErrorKind::kRateLimited;
    // A keyring failure wrapped by `cloud_fail` comes out as `kKeyring` again. If no cause was
    // set, this gives `kOther`.
    case CloudError::Kind::Other: return error.cause;
  }
  return error.cause;
}

Error to_error(const CloudError& error) { return Error(error_kind(error), error.message); }

const JsonOut<CloudError>& json_out(const CloudError*) {
  static const auto shape = JsonOut<CloudError>("CloudError")
                                .field("kind", &CloudError::kind)
                                .field("message", &CloudError::message);
  return shape;
}

CloudError read_cloud_error(std::uint16_t status, std::string_view body) {
  using Kind = CloudError::Kind;
  std::optional<ApiError> api;
  // Both checks must pass. `{"error":5}` fails the first because the value is no string, and
  // `["one"]` fails the second; either way `api` stays empty and the raw body is used below.
  if (auto read = read_json_text<ApiError>(body); read && is_two_element_array_or_object(body)) {
    api = std::move(*read);
  }
  // The service's own text is kept whole, spaces included; only the raw body is cut. The limit
  // counts characters and not bytes, so 300 two-byte letters leave 400 bytes. An empty body gives
  // an empty message.
  const std::string service_message = api && api->error ? *api->error : cut_chars(body, 200);
  // An empty code still counts as a code, while null or an absent key does not.
  const bool has_code = api && api->kelm_code.has_value();

  switch (status) {
    case 401:
      return {Kind::NotSignedIn, "Your Kelm session has expired. Sign in again."};
    case 403:
      // With a code the service refused for a reason of its own, which a new sign-in is not said
      // to cure; without one the message tells the user to sign in again.
      if (has_code) return {Kind::Refused, service_message};
      return {Kind::MissingScope,
              service_message +
                  " Signing in again will grant it — refreshing will not, because a refresh cannot widen what a "
                  "token is allowed to reach."};
    case 404:
      return {Kind::NotFound, "Kelm has no such record for this account."};
    case 409:
      return {Kind::Stale, "Someone changed this task somewhere else. Reloading to pick it up."};
    case 412:
      return {Kind::NoOrganization, service_message};
    case 428:
      return {Kind::Stale, service_message + " (this app did not send it — a bug here)"};
    case 429:
      return {Kind::RateLimited, "Too many requests. Kelm allows 20 every 5 minutes; try again shortly."};
    // Any other status lands here, even a success such as 201, so callers must check for success
    // first.
    default:
      return {Kind::Other, service_message};
  }
}

}  // namespace kelm::cloud
