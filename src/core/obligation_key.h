#pragma once
// The identity of an obligation in the ledger: a SHA-256 fingerprint of its chain and its action
// text, normalised so that rereading a conversation finds the same row again. Pure functions; the
// ledger's writers and the store's re-keying step must agree on them byte for byte.

#include <string>
#include <string_view>

namespace kelm {

// The action text as it enters the fingerprint: white space runs made one space, trimmed,
// lower-cased (full Unicode), then spaces and "!", ",", ".", ":", ";", "?" dropped from the end.
std::string normalize_action_text(std::string_view action_text);

// The obligation id: 64 lower-case hex digits of SHA-256 over the chain id (unchanged), ":" and
// normalize_action_text(action_text). The evidence quote never enters it.
std::string obligation_fingerprint(std::string_view chain_id, std::string_view action_text);

}  // namespace kelm
