#pragma once
// The account API's narrative corrections for the account service stand-in:
// "/v1/narrative/corrections" answers one page per request, each holding the next correction of
// the list and the cursor after it, while the list lasts; an endless log answers `has_more` on
// every page. Every request is logged by the service; the route answers 401 without a live token.

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "standins/account_service.h"

namespace kelm::standins {

struct ServedCorrections {
  std::vector<nlohmann::json> corrections;  // Correction objects, one a page
  bool endless = false;  // pages keep coming, each with one more correction and cursor
};

// Page N (from 1) carries "latest_at" "cursor-N"; the request's `since` is not checked.
void serve_corrections(AccountService& service, ServedCorrections served);

}  // namespace kelm::standins
