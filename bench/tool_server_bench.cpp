// The local tool server at 100,000 messages: "tools/call" of list_mail over HTTP on loopback from
// one and from four clients at once (keep-alive connections, a live run's token), beside the same
// call in process through run_tool. The difference of the one-client time and the in-process time
// is what the server adds to a call. Google Benchmark; meant for a Release build:
//
//   build/release/bench/kelm_bench_tool_server

#include <benchmark/benchmark.h>

#include <cstdio>
#include <memory>

#include <nlohmann/json.hpp>

#include "bench_store.h"
#include "cloud/auth_state.h"
#include "harness/tool_server.h"
#include "model/agent_paths.h"
#include "net/http_client.h"
#include "runtime/runtime.h"
#include "tools/run_tool.h"

namespace {

constexpr std::size_t kMessages = 100'000;
const std::string kCall =
    R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"list_mail","arguments":{"limit":10}}})";

struct Served {
  std::shared_ptr<kelm::store::Index> index;
  kelm::runtime::Runtime runtime;
  kelm::cloud::AuthState auth;
  std::string token;
  std::optional<kelm::harness::McpGrantGuard> guard;
};

Served& served() {
  static kelm::bench::BenchFolder folder("kelm-tool-server-bench");
  static Served* state = [] {
    // No agent search on the way: the tool set asks whether `claude` is there.
    kelm::model::set_claude_bin_override((folder.path / "no-claude").string());
    auto* out = new Served();
    out->index = std::make_shared<kelm::store::Index>(kelm::bench::store_with_corpus(folder.path, kMessages));
    kelm::harness::mcp_start(out->runtime, {[index = out->index] { return index; }, &out->auth});
    if (!kelm::harness::mcp_port()) std::abort();
    kelm::harness::McpGrant grant;
    grant.account = "acct";
    grant.tier = kelm::agents::Tier::kCorpus;
    auto [token, guard] = kelm::harness::register_mcp_grant(std::move(grant));
    out->token = std::move(token);
    out->guard.emplace(std::move(guard));
    return out;
  }();
  return *state;
}

void BM_RunToolInProcess(benchmark::State& state) {
  Served& s = served();
  kelm::tools::ToolContext context;
  context.account = "acct";
  context.store = &s.index->get()->get();
  context.session = &s.auth;
  const auto set = kelm::tools::build_tool_set(kelm::agents::Tier::kCorpus, context);
  for (auto _ : state) {
    auto result =
        s.runtime.spawn_future(kelm::tools::run_tool(set, context, "list_mail", {{"limit", 10}})).get();
    if (!result.ok) state.SkipWithError(result.text.c_str());
    benchmark::DoNotOptimize(result);
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
}
BENCHMARK(BM_RunToolInProcess)->Unit(benchmark::kMicrosecond)->UseRealTime();

void BM_ToolsCallOverHttp(benchmark::State& state) {
  Served& s = served();
  // One client per benchmark thread, its connection kept alive between calls.
  const auto client = std::make_shared<kelm::net::HttpClient>(kelm::net::HttpLimits{});
  auto request = kelm::net::client_request(client, "POST", *kelm::harness::mcp_url());
  request.headers = {{"Authorization", "Bearer " + s.token}, {"Content-Type", "application/json"}};
  request.body = kCall;
  for (auto _ : state) {
    auto response = kelm::net::http_send(request);
    if (!response || response->status != 200 || response->body.find("\"isError\":false") == std::string::npos) {
      state.SkipWithError(response ? response->body.c_str() : response.error().c_str());
      break;
    }
    benchmark::DoNotOptimize(response);
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
}
BENCHMARK(BM_ToolsCallOverHttp)->Unit(benchmark::kMicrosecond)->UseRealTime()->Threads(1)->Threads(4);

}  // namespace

BENCHMARK_MAIN();
