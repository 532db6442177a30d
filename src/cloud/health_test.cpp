/*
 * Runs check_backends against the fixture's scripted service and covers its three outcomes, the
 * order of the probes and what the debug-call log keeps of them. Most tests set the databases or
 * script one reply, run the check and then inspect the variant, while the later ones look at the
 * service's request list or the log.
 */
#include "cloud/health.h"

#include <gtest/gtest.h>

#include "cloud/cloud_fixture.h"
#include "cloud/endpoints.h"

namespace kelm::cloud {
namespace {

using standins::Face;
using support::json_reply;

class BackendCheckTest : public testing::CloudTest {};

TEST_F(BackendCheckTest, ComparesTheDatabasesByteForByte) {
  service_.set_databases("kelm-main", "kelm-main");
  auto same = run(check_backends());
  ASSERT_TRUE(std::holds_alternative<Consistent>(same));
  EXPECT_EQ(std::get<Consistent>(same).db, "kelm-main");

  service_.set_databases("Kelm-Main", "kelm-main");
  auto differ = run(check_backends());
  ASSERT_TRUE(std::holds_alternative<Mismatch>(differ));
  EXPECT_EQ(std::get<Mismatch>(differ).identity_db, "Kelm-Main");
  EXPECT_EQ(std::get<Mismatch>(differ).api_db, "kelm-main");
  // The identity server first, then the API.
  auto log = service_.requests();
  // Two checks of two probes each make four requests, so entries 2 and 3 belong to the second
  // check.
  ASSERT_EQ(log.size(), 4u);
  EXPECT_EQ(log[2].face, Face::Identity);
  EXPECT_EQ(log[3].face, Face::Api);
  EXPECT_EQ(log[3].request.path, "/healthz");
}

TEST_F(BackendCheckTest, AHealthWithoutDatabaseIsInconclusiveWithoutReason) {
  service_.set_databases("kelm-main", std::nullopt);
  auto check = run(check_backends());
  ASSERT_TRUE(std::holds_alternative<Inconclusive>(check));
  // No reason is set, because both probes succeeded and there is no failure sentence to pass on.
  EXPECT_EQ(std::get<Inconclusive>(check).reason, std::nullopt);
}

TEST_F(BackendCheckTest, AnErrorStatusWithAHealthBodyCountsAsAnAnswer) {
  // Only the API's reply is scripted; its 503 must not matter, because cloud_health reads the body
  // without looking at the status.
  service_.script(Face::Api, "GET", "/healthz", {json_reply(503, R"({"service":"api","db":"kelm-main"})")});
  auto check = run(check_backends());
  ASSERT_TRUE(std::holds_alternative<Consistent>(check));
  EXPECT_EQ(std::get<Consistent>(check).db, "kelm-main");
}

TEST_F(BackendCheckTest, AnUnreadableHealthIsInconclusiveWithTheProbesSentence) {
  service_.script(Face::Api, "GET", "/healthz", {json_reply(502, "<html>bad gateway</html>")});
  auto check = run(check_backends());
  ASSERT_TRUE(std::holds_alternative<Inconclusive>(check));
  const std::string reason = std::get<Inconclusive>(check).reason.value_or("");
  // The rest of the sentence is the JSON reader's own text, so only the prefix is checked.
  EXPECT_TRUE(reason.starts_with(service_.api_base() + " did not answer /healthz as expected: ")) << reason;
}

TEST_F(BackendCheckTest, BothUnreachableReportsTheIdentityServer) {
  testing::ScopedEnv staging("KELM_ENV", "staging");  // the staging set was never redirected: port 9 refuses
  support::TempDir dir;
  auto file = dir.write_file("e.json", R"({"staging_account_identity":"http://127.0.0.1:9","staging_account_api":"http://127.0.0.1:9/api"})");
  // Must be set before init_endpoints() below, which is called again so that the staging bases
  // point at the refusing port.
  testing::ScopedEnv endpoints("KELM_TEST_ENDPOINTS", file.string());
  ASSERT_TRUE(net::init_endpoints());
  auto check = run(check_backends());
  ASSERT_TRUE(std::holds_alternative<Inconclusive>(check));
  const std::string reason = std::get<Inconclusive>(check).reason.value_or("");
  // The colon right after the port tells the servers apart: the API's base goes on with "/api", so
  // its sentence would not match this prefix.
  EXPECT_TRUE(reason.starts_with("could not reach http://127.0.0.1:9: ")) << reason;
}

TEST_F(BackendCheckTest, LocalOnlyModeSendsNothing) {
  testing::ScopedEnv local("KELM_LOCAL_ONLY", " TRUE ");
  auto check = run(check_backends());
  ASSERT_TRUE(std::holds_alternative<Inconclusive>(check));
  EXPECT_EQ(std::get<Inconclusive>(check).reason, "local-only mode: Kelm's hosts are not contacted");
  // The reason alone would not prove silence, so the service's request list is checked as well.
  EXPECT_TRUE(service_.requests().empty());
}

TEST_F(BackendCheckTest, TheProbesAreRecordedAsRedactedCallsToTheMakersHosts) {
  (void)run(check_backends());
  auto calls = store::list_debug_calls(testing::process_debug_log(), "http", 2);
  ASSERT_TRUE(calls) << calls.error();
  ASSERT_EQ(calls->size(), 2u);
  EXPECT_EQ((*calls)[0].path, "/healthz");
  // The first row carries the API's host although the API is probed second, so the list runs from
  // newest to oldest. The log keeps host and port without the scheme, hence the cut.
  EXPECT_EQ((*calls)[0].host, service_.api_base().substr(std::string_view("http://").size()));
  EXPECT_TRUE((*calls)[0].redacted);
  EXPECT_EQ((*calls)[0].response, std::nullopt);
}

}  // namespace
}  // namespace kelm::cloud
