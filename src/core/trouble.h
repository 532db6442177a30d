#pragma once
// The short trouble class of an error sentence, as passes record it in their facts and the
// scheduler shows it: a fixed vocabulary that carries no words of the sentence itself.

#include <string_view>

namespace kelm {

// One of "not_signed_in", "missing_scope", "model_not_installed", "keychain", "unreachable",
// "timeout", "rate_limited", "not_found", "signature" or "other". Letter case is ignored; the
// first class whose words the text contains wins. Never fails.
std::string_view classify_trouble(std::string_view text);

}  // namespace kelm
