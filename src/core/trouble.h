#pragma once
// What a failure's kind is called outside the program: its name on the page, which receives it
// beside the sentence, and its trouble class, the short word passes record in their facts and
// telemetry. Both are read from the kind alone, never from the sentence, so a sentence can be
// reworded without changing either.

#include <optional>
#include <span>
#include <string_view>

#include "core/result.h"

namespace kelm {

// The enumerator without its "k": "Other", "Unreachable", "ConnectTimeout", ... The account
// service's kinds keep the names its errors carry to the page ("NotSignedIn", "Stale", ...).
std::string_view to_string(ErrorKind kind);
// The kind of that name (exact, case-sensitive); none for any other text.
std::optional<ErrorKind> error_kind_from_string(std::string_view name);
// Every kind, in the order of the enum.
std::span<const ErrorKind> every_error_kind();

// One of "not_signed_in", "missing_scope", "model_not_installed", "keychain", "unreachable",
// "timeout", "tls", "rate_limited", "not_found", "signature" or "other". Never fails.
std::string_view trouble_class(ErrorKind kind);
inline std::string_view trouble_class(const Error& error) { return trouble_class(error.kind()); }

}  // namespace kelm
