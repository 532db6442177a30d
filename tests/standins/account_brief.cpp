/*
 * Answers one page of corrections per authorised request from a single counter shared by all
 * callers. The handler keeps that counter and the list through shared pointers, so both outlive
 * the call that installed the route. After installation the list is only read, so the atomic
 * counter is the one thing that changes.
 */
#include "standins/account_brief.h"

#include <atomic>
#include <memory>

namespace kelm::standins {

void serve_corrections(AccountService& service, ServedCorrections served) {
  auto shared = std::make_shared<ServedCorrections>(std::move(served));
  auto pages = std::make_shared<std::atomic<std::size_t>>(0);
  service.route(Face::Api, "GET", "/v1/narrative/corrections",
                [&service, shared, pages](const support::RecordedRequest& request) {
                  if (!service.authorised(request)) {
                    return support::json_reply(401, R"({"error":"the token is not valid"})");
                  }
                  // Counted after the token check, so a 401 uses up no page. With two corrections,
                  // n=1 gives the first and has_more true, n=2 the second and false, n=3 an empty
                  // page.
                  const std::size_t n = ++*pages;
                  nlohmann::json page{{"corrections", nlohmann::json::array()},
                                      {"latest_at", "cursor-" + std::to_string(n)}};
                  const std::size_t held = shared->corrections.size();
                  if (shared->endless) {
                    page["corrections"].push_back({{"topic", "Topic " + std::to_string(n)},
                                                   {"insight", "Insight " + std::to_string(n)},
                                                   {"source", "chat"},
                                                   {"learned_at", "2026-03-01T00:00:00Z"}});
                    page["has_more"] = true;
                  } else {
                    if (n <= held) page["corrections"].push_back(shared->corrections[n - 1]);
                    page["has_more"] = n < held;
                  }
                  return support::json_reply(200, page.dump());
                });
}

}  // namespace kelm::standins
