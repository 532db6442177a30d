// `kelm --call index_sync` against the account service stand-in with a session in a real Secret
// Service: the progress lines, the report, what the other commands then read, and local-only mode.

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "cloud/tokens.h"
#include "platform/keychain.h"
#include "standins/account_records.h"
#include "support/kelm_process.h"
#include "support/child_process.h"
#include "support/http_standin.h"
#include "support/secret_service.h"
#include "support/temp_dir.h"
#include "support/websocket_client.h"

namespace kelm::mail {
namespace {

using nlohmann::json;
using standins::Face;

// Builds one entry of the mail list. Only the id "c1" is marked read, so the unread filter in the
// first test drops that one and keeps the others.
json listed(const std::string& id, const std::string& received_at) {
  return {{"id", id},
          {"thread_id", "t-" + id},
          {"from", {{"email", "dana@client.example"}, {"name", "Dana"}}},
          {"subject", "About " + id},
          {"received_at", received_at},
          {"is_read", id == "c1"},
          {"is_starred", false},
          {"has_attachments", false},
          {"direction", "in"},
          {"body_state", "available"},
          {"body_text", "Hello from " + id}};
}

// Three stages share one environment and data directory: a full sync, a second process that reads
// back what the first one stored, and a run refused in local-only mode.
TEST(IndexSyncProgram, ReadsTheCloudMailboxWithProgressAndAnswersTheReport) {
  auto secrets = support::ensure_secret_service();
  ASSERT_TRUE(secrets) << secrets.error();
  standins::AccountService service;
  service.set_account_json(
      R"({"user":{"id":"u","email":"founder@example.com","emails":["founder@example.com"]},)"
      R"("org":{"id":"org-9"},"scopes":["kelm.email.read"],"client_id":"kelm-desktop"})");
  standins::RecordData data;
  // The second time carries an offset: 08:15 at +01:00 is 07:15 UTC, which puts c2 between c1 and
  // c3.
  data.emails = {listed("c1", "2026-03-02T09:15:00.000Z"), listed("c2", "2026-03-02T08:15:00+01:00"),
                 listed("c3", "2026-03-01T09:15:00.000Z")};
  standins::serve_records(service, std::move(data));
  // c3 is in the list, but reading it alone answers 404. That is why the report below has three
  // inserted, two bodies fetched and one gone.
  service.script(Face::Api, "GET", "/v1/emails/c3", {support::json_reply(404, R"({"error":"gone"})")});
  const auto issued = service.issue_session();
  // The program runs as a separate process and takes its session from the keyring, so the tokens
  // must be stored before the first run. Their expiry is set 3600 seconds ahead.
  ASSERT_TRUE(platform::keychain_set(
      platform::keychain_service(), cloud::kTokensAccount,
      cloud::tokens_json({issued.access_token, issued.refresh_token, cloud::unix_now_secs() + 3600, {}})));

  support::TempDir dir;
  auto env = support::kelm_environment(dir.path());
  env["KELM_TEST_ENDPOINTS"] = dir.write_file("endpoints.json", service.endpoints_json()).string();
  auto run = support::run_kelm({"--call", "index_sync", R"({"full":true,"onEvent":{"$channel":1}})"}, env);
  ASSERT_TRUE(run) << run.error();
  ASSERT_EQ(run->exit_code, 0) << run->err;
  std::vector<std::string> kinds;
  for (const auto& line : run->lines) {
    // Only channel lines that carry data are progress steps; the final line, which holds the
    // report, is left out.
    if (line["t"] == "chan" && line.contains("data")) kinds.push_back(line["data"]["kind"]);
  }
  // The whole sequence is compared, so an extra, missing or reordered step fails the test.
  EXPECT_EQ(kinds, (std::vector<std::string>{"page", "body", "body", "chains", "done"}));
  const auto& report = run->lines.back()["value"];
  EXPECT_EQ(report["account"], "org-9");
  EXPECT_EQ(report["inserted"], 3);
  EXPECT_EQ(report["bodiesFetched"], 2);
  EXPECT_EQ(report["bodiesGone"], 1);

  // One request per line on standard input; the ids tie each answer to its command.
  const std::string reads =
      R"({"id":1,"cmd":"index_stats","args":{}})"
      "\n"
      R"({"id":2,"cmd":"index_mailbox","args":{"filter":{"unread":true}}})"
      "\n"
      R"({"id":3,"cmd":"mail_progress","args":{}})"
      "\n";
  auto read = support::run_kelm({"--calls"}, env, reads);
  ASSERT_TRUE(read) << read.error();
  ASSERT_EQ(read->exit_code, 0) << read->err;
  std::map<int, nlohmann::ordered_json> values;
  // Keyed by id, so the checks below do not depend on the order in which the answers arrive.
  for (const auto& line : read->lines) values[line["id"].get<int>()] = line["value"];
  EXPECT_EQ(values[1]["messages"], 3);
  EXPECT_TRUE(values[1]["lastTrouble"].is_null());
  EXPECT_FALSE(values[1]["lastAttemptAt"].is_null());
  // Stored in UTC, so the instant sent with an offset sorts where it belongs.
  ASSERT_EQ(values[2].size(), 2u);
  // c1 is filtered out as read. Of the two left, c2 on 2 March comes before c3 on 1 March, so the
  // list runs from newest to oldest.
  EXPECT_EQ(values[2][0]["id"], "c2");
  EXPECT_EQ(values[2][0]["received_at"], "2026-03-02T07:15:00.000Z");
  EXPECT_EQ(values[3]["account"], "org-9");
  EXPECT_TRUE(values[3]["address"].is_null());
  // The mail whose body was gone counts as done too; otherwise this would stay at two of three.
  EXPECT_EQ(values[3]["downloaded"]["done"], 3);

  env["KELM_LOCAL_ONLY"] = "on";
  // Taken before the refused run, so the comparison at the end shows that local-only mode sent the
  // service no request at all.
  const auto before = service.requests().size();
  auto refused = support::run_kelm({"--call", "index_sync", R"({"onEvent":{"$channel":1}})"}, env);
  ASSERT_TRUE(refused) << refused.error();
  EXPECT_EQ(refused->exit_code, 1);
  EXPECT_EQ(refused->lines.back()["error"],
            "local-only mode: Kelm's mailbox is not read. Connect a mailbox directly to fill the "
            "index.");
  EXPECT_EQ(service.requests().size(), before);
  (void)platform::keychain_delete(platform::keychain_service(), cloud::kTokensAccount);
}

// An account with one listed mail and a session in the Secret Service, and a trace collector
// named in the endpoints of the program's runs.
struct ExportingMailbox {
  // The tests unpack this struct with a structured binding, which goes by position. Reordering,
  // adding or removing a field means changing every such binding as well.
  standins::AccountService service;
  support::HttpStandin collector;
  support::TempDir dir;
  // Kept as parsed JSON so that a test can drop the collector's entry and write the file again for
  // a later run.
  json endpoints;
  support::Environment env;

  // The ASSERT macros return from the enclosing function, so this must return void, and a failure
  // here does not stop the calling test by itself. Callers wrap the call in
  // ASSERT_NO_FATAL_FAILURE for that reason. The org is spliced into the JSON text as it is, so it
  // must need no escaping.
  void open(const std::string& org, const std::string& mail) {
    auto secrets = support::ensure_secret_service();
    ASSERT_TRUE(secrets) << secrets.error();
    service.set_account_json(
        R"({"user":{"id":"u","email":"founder@example.com","emails":[]},"org":{"id":")" + org +
        R"("},"scopes":["kelm.email.read"],"client_id":"kelm-desktop"})");
    standins::RecordData data;
    data.emails = {listed(mail, "2026-03-02T09:15:00.000Z")};
    standins::serve_records(service, std::move(data));
    const auto issued = service.issue_session();
    ASSERT_TRUE(platform::keychain_set(
        platform::keychain_service(), cloud::kTokensAccount,
        cloud::tokens_json({issued.access_token, issued.refresh_token, cloud::unix_now_secs() + 3600, {}})));
    env = support::kelm_environment(dir.path());
    endpoints = json::parse(service.endpoints_json());
    // Added on top of the service's own endpoints; this entry is what makes the program's runs
    // export traces.
    endpoints["telemetry"] = collector.base_url();
    env["KELM_TEST_ENDPOINTS"] = dir.write_file("endpoints.json", endpoints.dump()).string();
  }
};

// Each pass ends by sending the traces not yet sent to the collector named for the run: the
// pass's own root span among them, and never a span twice.
TEST(IndexSyncProgram, EachPassExportsItsTracesOnce) {
  ExportingMailbox box;
  ASSERT_NO_FATAL_FAILURE(box.open("org-3", "e1"));
  // Bound by reference, so changes to env and endpoints below are changes to the box itself.
  auto& [service, collector, dir, endpoints, env] = box;
  collector.script("POST", "/v1/traces", support::json_reply(200, R"({"partialSuccess":{}})"));

  // The spans of every export so far, by the pass that sent them.
  auto exported_spans = [&collector] {
    // One element per request in the order received, so index 0 is the first run's export and
    // index 1 the second's. A body without the expected nesting makes at() throw, which fails the
    // test.
    std::vector<json> exports;
    for (const auto& request : collector.requests()) {
      EXPECT_EQ(request.method, "POST");
      EXPECT_EQ(request.path, "/v1/traces");
      exports.push_back(json::parse(request.body).at("resourceSpans").at(0).at("scopeSpans").at(0).at("spans"));
    }
    return exports;
  };
  // A match needs both the span name "synced" and a kelm.name attribute equal to the wanted pass;
  // other spans of the same export are passed over.
  auto root_span_named = [](const json& spans, const std::string& name) {
    for (const auto& span : spans) {
      if (span.at("name") != "synced") continue;
      for (const auto& attribute : span.at("attributes")) {
        if (attribute.at("key") == "kelm.name" && attribute.at("value").at("stringValue") == name) return true;
      }
    }
    return false;
  };

  // The full pass goes first and the incremental one second, which the indexes into exports below
  // rely on.
  for (const char* args : {R"({"full":true})", R"({"full":false})"}) {
    auto run = support::run_kelm({"--call", "index_sync", args}, env);
    ASSERT_TRUE(run) << run.error();
    ASSERT_EQ(run->exit_code, 0) << run->err;
  }
  const auto exports = exported_spans();
  // Must be an ASSERT, since the lines below index both elements.
  ASSERT_EQ(exports.size(), 2u);
  EXPECT_TRUE(root_span_named(exports[0], "full")) << exports[0].dump();
  EXPECT_TRUE(root_span_named(exports[1], "incremental")) << exports[1].dump();
  // The full pass's root was taken by the first export, so finding it here would mean that it was
  // sent twice.
  EXPECT_FALSE(root_span_named(exports[1], "full")) << exports[1].dump();
  std::set<std::string> ids;
  for (const auto& spans : exports) {
    // insert reports false for an id already in the set, so a span repeated within one export or
    // across the two fails here.
    for (const auto& span : spans) EXPECT_TRUE(ids.insert(span.at("spanId").get<std::string>()).second);
  }

  // Without a collector named for the run there is no export at all.
  endpoints.erase("telemetry");
  env["KELM_TEST_ENDPOINTS"] = dir.write_file("endpoints.json", endpoints.dump()).string();
  auto quiet = support::run_kelm({"--call", "index_sync", R"({"full":false})"}, env);
  ASSERT_TRUE(quiet) << quiet.error();
  ASSERT_EQ(quiet->exit_code, 0) << quiet->err;
  // Still the two requests of the earlier runs: the quiet run added none.
  EXPECT_EQ(collector.requests().size(), 2u);
  (void)platform::keychain_delete(platform::keychain_service(), cloud::kTokensAccount);
}

// A collector that refuses, fails or never answers changes nothing of the pass: the program
// answers its report, records no trouble, and the spans wait for the next export that is taken.
TEST(IndexSyncProgram, AFailedExportLeavesThePassAndItsSpansAsTheyWere) {
  ExportingMailbox box;
  ASSERT_NO_FATAL_FAILURE(box.open("org-4", "f1"));
  auto& [service, collector, dir, endpoints, env] = box;

  support::StandinReply silent;
  // The request is taken but no reply comes, so the run can only finish by giving up on the export
  // itself.
  silent.hold = support::Hold::kSilent;
  struct Case {
    std::string name;
    support::StandinReply reply;
  };
  const Case cases[] = {
      {"refused", support::text_reply(400, "bad spans")},
      {"failing", support::text_reply(503, "collector down")},
      {"silent", silent},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    collector.script("POST", "/v1/traces", c.reply);
    const auto sent_before = collector.requests().size();
    auto run = support::run_kelm({"--call", "index_sync", R"({"full":false})"}, env);
    ASSERT_TRUE(run) << run.error();
    ASSERT_EQ(run->exit_code, 0) << run->err;
    EXPECT_EQ(run->lines.back()["value"]["account"], "org-4");
    // Exactly one more request: a run tries its export once and does not repeat it, whether the
    // collector refuses, fails or stays silent.
    EXPECT_EQ(collector.requests().size(), sent_before + 1);
    // Read by a process of its own, so this checks what was saved in the store and not what the
    // sync run printed.
    auto stats = support::run_kelm({"--call", "index_stats"}, env);
    ASSERT_TRUE(stats) << stats.error();
    EXPECT_TRUE(stats->lines.back()["value"]["lastTrouble"].is_null()) << stats->lines.back().dump();
  }

  // The first export that is taken carries the root spans of every run before it.
  collector.script("POST", "/v1/traces", support::json_reply(200, R"({"partialSuccess":{}})"));
  // An incremental run like the three before it, so the root spans of all four carry the same name
  // and can be counted together.
  auto taken = support::run_kelm({"--call", "index_sync", R"({"full":false})"}, env);
  ASSERT_TRUE(taken) << taken.error();
  ASSERT_EQ(taken->exit_code, 0) << taken->err;
  const auto last = collector.last_request();
  ASSERT_TRUE(last);
  int roots = 0;
  const auto spans = json::parse(last->body)["resourceSpans"][0]["scopeSpans"][0]["spans"];
  for (const auto& span : spans) {
    if (span.at("name") != "synced") continue;
    for (const auto& attribute : span.at("attributes")) {
      // Adds one for each matching attribute. The default "" covers attributes whose value has no
      // stringValue, which are not counted.
      roots += attribute.at("key") == "kelm.name" &&
               attribute.at("value").value("stringValue", "") == "incremental";
    }
  }
  // Three runs whose exports were not taken plus this one make four. Fewer would mean that spans
  // were lost after a failed export.
  EXPECT_EQ(roots, 4) << spans.dump();
  (void)platform::keychain_delete(platform::keychain_service(), cloud::kTokensAccount);
}

// The program started in serve mode catches up with the cloud mailbox once and tells the page.
TEST(IndexSyncProgram, TheStartUpCatchUpSendsTheIndexSyncedEvent) {
  auto secrets = support::ensure_secret_service();
  ASSERT_TRUE(secrets) << secrets.error();
  standins::AccountService service;
  const std::string account =
      R"({"user":{"id":"u","email":"founder@example.com","emails":[]},)"
      R"("org":{"id":"org-7"},"scopes":["kelm.email.read"],"client_id":"kelm-desktop"})";
  service.set_account_json(account);
  // The account read is held back long enough for the page to be connected before the event goes
  // out, even on a loaded machine.
  support::StandinReply slow = support::json_reply(200, "");
  // The account text travels in the delayed chunk, which is why the reply itself is built with an
  // empty body.
  slow.chunks = {{account, std::chrono::milliseconds(6000)}};
  service.script(Face::Api, "GET", "/v1/me", {slow});
  standins::RecordData data;
  data.emails = {listed("s1", "2026-03-02T09:15:00.000Z"), listed("s2", "2026-03-02T10:15:00.000Z")};
  standins::serve_records(service, std::move(data));
  const auto issued = service.issue_session();
  ASSERT_TRUE(platform::keychain_set(
      platform::keychain_service(), cloud::kTokensAccount,
      cloud::tokens_json({issued.access_token, issued.refresh_token, cloud::unix_now_secs() + 3600, {}})));

  support::TempDir dir;
  auto env = support::kelm_environment(dir.path());
  env["KELM_TEST_ENDPOINTS"] = dir.write_file("endpoints.json", service.endpoints_json()).string();
  auto served = support::serve_kelm(env, dir.path());
  ASSERT_TRUE(served) << served.error();
  // Points into served, so served must outlive every use of it.
  auto* client = &served->page;

  nlohmann::ordered_json payload;
  // Other messages may reach the page first. The loop reads up to 20 of them, waiting at most 15
  // seconds for each, and stops at the first index-synced payload.
  for (int i = 0; i < 20 && payload.is_null(); ++i) {
    auto text = client->receive(std::chrono::seconds(15));
    ASSERT_TRUE(text) << text.error();
    auto message = nlohmann::ordered_json::parse(*text);
    if (message.value("name", "") == "kelm://index-synced") payload = message["payload"];
  }
  // The ordered JSON keeps the keys as they were sent, so this pins their order too, and shows
  // that a good run has no "error" key.
  EXPECT_EQ(payload.dump(), R"({"ok":true,"inserted":2})");
  // Both mails fit in one listing, so a single request to it shows that the catch-up ran once.
  EXPECT_EQ(service.requests_to(Face::Api, "/v1/emails").size(), 1u);

  // Stops the server before the stored session goes.
  served->program.kill();
  (void)platform::keychain_delete(platform::keychain_service(), cloud::kTokensAccount);
}

}  // namespace
}  // namespace kelm::mail
