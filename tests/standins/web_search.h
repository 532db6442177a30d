#pragma once
// The web-search provider's stand-in: GET "/res/v1/web/search" answers the hits the test chose in
// the provider's JSON shape when the request carries the expected "X-Subscription-Token", 401 with
// the provider's error body otherwise, or a status the test forces (403, 429, 500, ...).

#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/http_standin.h"

namespace kelm::standins {

class WebSearch {
 public:
  explicit WebSearch(std::string key);

  std::string base_url() const { return http_.base_url(); }
  // Each hit an object of "title", "url", "description" (any may be left out); none: no "web".
  void set_hits(std::optional<std::vector<nlohmann::json>> hits);
  // Every later request answers this status with the provider's error body; none: back to hits.
  void force_status(std::optional<int> status);
  // Every later request answers this body with status 200.
  void force_body(std::optional<std::string> body);
  std::vector<support::RecordedRequest> requests() const { return http_.requests(); }

 private:
  struct State;
  std::shared_ptr<State> state_;
  support::HttpStandin http_;
};

}  // namespace kelm::standins
