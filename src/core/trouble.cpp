#include "core/trouble.h"

#include "core/enum_values.h"

namespace kelm {

namespace {

constexpr auto kEveryKind = enum_values<ErrorKind>();

}  // namespace

std::string_view to_string(ErrorKind kind) {
  switch (kind) {
    case ErrorKind::kOther: return "Other";
    case ErrorKind::kUnreachable: return "Unreachable";
    case ErrorKind::kConnectTimeout: return "ConnectTimeout";
    case ErrorKind::kTimeout: return "Timeout";
    case ErrorKind::kStalled: return "Stalled";
    case ErrorKind::kTls: return "Tls";
    case ErrorKind::kPlainText: return "PlainText";
    case ErrorKind::kNoReply: return "NoReply";
    case ErrorKind::kNotHttp: return "NotHttp";
    case ErrorKind::kBroken: return "Broken";
    case ErrorKind::kBusy: return "Busy";
    case ErrorKind::kDiskFull: return "DiskFull";
    case ErrorKind::kTooDeep: return "TooDeep";
    case ErrorKind::kNotSignedIn: return "NotSignedIn";
    case ErrorKind::kStale: return "Stale";
    case ErrorKind::kMissingScope: return "MissingScope";
    case ErrorKind::kRefused: return "Refused";
    case ErrorKind::kNoOrganization: return "NoOrganization";
    case ErrorKind::kNotFound: return "NotFound";
    case ErrorKind::kRateLimited: return "RateLimited";
    case ErrorKind::kKeyring: return "Keyring";
    case ErrorKind::kModelNotInstalled: return "ModelNotInstalled";
    case ErrorKind::kOverrun: return "Overrun";
    case ErrorKind::kSignature: return "Signature";
  }
  return "Other";
}

std::optional<ErrorKind> error_kind_from_string(std::string_view name) {
  for (ErrorKind kind : kEveryKind) {
    if (to_string(kind) == name) return kind;
  }
  return std::nullopt;
}

std::span<const ErrorKind> every_error_kind() { return kEveryKind; }

std::string_view trouble_class(ErrorKind kind) {
  switch (kind) {
    case ErrorKind::kNotSignedIn: return "not_signed_in";
    case ErrorKind::kMissingScope: return "missing_scope";
    case ErrorKind::kModelNotInstalled: return "model_not_installed";
    case ErrorKind::kKeyring: return "keychain";
    // Nothing answered: no connection, or one that closed or broke without an answer.
    case ErrorKind::kUnreachable:
    case ErrorKind::kNoReply:
    case ErrorKind::kNotHttp:
    case ErrorKind::kBroken: return "unreachable";
    // A limit on time ran out: connecting, the whole exchange, the silence, or a pass's own.
    case ErrorKind::kConnectTimeout:
    case ErrorKind::kTimeout:
    case ErrorKind::kStalled:
    case ErrorKind::kOverrun: return "timeout";
    // The server answered, but not over a connection that could be trusted.
    case ErrorKind::kTls:
    case ErrorKind::kPlainText: return "tls";
    case ErrorKind::kRateLimited: return "rate_limited";
    case ErrorKind::kNotFound: return "not_found";
    case ErrorKind::kSignature: return "signature";
    case ErrorKind::kOther:
    case ErrorKind::kBusy:
    case ErrorKind::kDiskFull:
    case ErrorKind::kTooDeep:
    case ErrorKind::kStale:
    case ErrorKind::kRefused:
    case ErrorKind::kNoOrganization: return "other";
  }
  return "other";
}

}  // namespace kelm
