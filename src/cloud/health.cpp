/*
 * Asks both servers for their health and folds the two replies into one verdict on whether they
 * name the same database. Failures of a probe become an Inconclusive with the probe's sentence, so
 * callers have no error path to handle.
 */
#include "cloud/health.h"

#include "cloud/api_call.h"
#include "cloud/endpoints.h"
#include "core/text.h"
#include "netlog/http.h"

namespace kelm::cloud {

const JsonRecord<Health>& json_shape(const Health*) {
  static const auto shape =
      JsonRecord<Health>("struct Health").field("service", &Health::service).field("db", &Health::db);
  return shape;
}

boost::asio::awaitable<Result<Health>> cloud_health(std::string base) {
  auto reply = co_await netlog::send_logged(cloud_request("GET", base + "/healthz"));
  // The sentence names the base, which is how a caller can tell which of the two servers failed.
  if (!reply) co_return fail("could not reach " + base + ": " + reply.error());
  auto health = read_json_text<Health>(make_valid_utf8(reply->body));
  if (!health) co_return fail(base + " did not answer /healthz as expected: " + health.error());
  co_return std::move(*health);
}

boost::asio::awaitable<BackendCheck> check_backends() {
  if (local_only()) co_return Inconclusive{std::string(kLocalOnlyNotContacted)};
  // Read once, so both probes use the same environment.
  const BaseUrls bases = env_base_urls();
  // One after the other, and both always: the outcome prefers the identity server's failure.
  const Result<Health> identity = co_await cloud_health(bases.identity);
  const Result<Health> api = co_await cloud_health(bases.api);
  if (!identity) co_return Inconclusive{identity.error()};
  if (!api) co_return Inconclusive{api.error()};
  if (!identity->db || !api->db) co_return Inconclusive{};
  // A plain byte comparison: "Kelm-Main" against "kelm-main" is a Mismatch.
  if (*identity->db == *api->db) co_return Consistent{*identity->db};
  co_return Mismatch{*identity->db, *api->db};
}

}  // namespace kelm::cloud
