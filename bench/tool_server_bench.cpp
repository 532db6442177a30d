// The local tool server at 100,000 messages: "tools/call" of list_mail over HTTP on loopback from
// one and from four clients at once (keep-alive connections, a live run's token), beside the same
// call in process through run_tool. The difference of the one-client time and the in-process time
// is what the server adds to a call. Google Benchmark; meant for a Release build:
//
//   build/release/bench/kelm_bench_tool_server

#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdio>
#include <memory>
#include <nlohmann/json.hpp>
#include <thread>
#include <vector>

#include "bench_store.h"
#include "cloud/auth_state.h"
#include "harness/tool_server.h"
#include "model/agent_paths.h"
#include "net/http_client.h"
#include "platform/keychain.h"
#include "platform/keychain_memory.h"
#include "runtime/runtime.h"
#include "tools/run_tool.h"

namespace {

constexpr std::size_t kMessages = 100'000;
const std::string kCall =
    R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"list_mail","arguments":{"limit":10}}})";

struct Served {
  // Every request builds its tool set afresh, which reads the search key: from an in-memory
  // keyring here, as the Secret Service's own latency is the system's.
  kelm::platform::MemoryKeychain keyring;
  kelm::platform::KeychainBackendScope keyring_scope{keyring};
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
    out->index = std::make_shared<kelm::store::Index>(
        kelm::bench::store_with_corpus(folder.path, kMessages));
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
        s.runtime.spawn_future(kelm::tools::run_tool(set, context, "list_mail", {{"limit", 10}}))
            .get();
    if (!result.ok) state.SkipWithError(result.text.c_str());
    benchmark::DoNotOptimize(result);
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
}
BENCHMARK(BM_RunToolInProcess)->Unit(benchmark::kMicrosecond)->UseRealTime();

// One client with its connection kept alive between calls; false when a call did not succeed.
class Client {
 public:
  Client() : client_(std::make_shared<kelm::net::HttpClient>(kelm::net::HttpLimits{})) {
    request_ = kelm::net::client_request(client_, "POST", *kelm::harness::mcp_url());
    request_.headers = {{"Authorization", "Bearer " + served().token},
                        {"Content-Type", "application/json"}};
    request_.body = kCall;
  }
  bool call() {
    auto response = kelm::net::http_send(request_);
    return response && response->status == 200 &&
           response->body.find("\"isError\":false") != std::string::npos;
  }

 private:
  kelm::net::HttpClientHandle client_;
  kelm::net::HttpRequest request_;
};

// One call at a time: its time less the in-process time is what the server adds.
void BM_ToolsCallOneClient(benchmark::State& state) {
  Client client;
  for (auto _ : state) {
    if (!client.call()) {
      state.SkipWithError("tools/call failed");
      break;
    }
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
}
BENCHMARK(BM_ToolsCallOneClient)->Unit(benchmark::kMicrosecond)->UseRealTime();

// Four clients at once, 50 calls each per iteration: items per second is the server's throughput.
void BM_ToolsCallFourClients(benchmark::State& state) {
  constexpr int kClients = 4;
  constexpr int kCalls = 50;
  std::vector<std::unique_ptr<Client>> clients;
  for (int i = 0; i < kClients; ++i) clients.push_back(std::make_unique<Client>());
  std::atomic<bool> failed{false};
  for (auto _ : state) {
    std::vector<std::thread> threads;
    for (auto& client : clients) {
      threads.emplace_back([&client, &failed] {
        for (int i = 0; i < kCalls; ++i) {
          if (!client->call()) failed = true;
        }
      });
    }
    for (auto& thread : threads) thread.join();
    if (failed) {
      state.SkipWithError("tools/call failed");
      break;
    }
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()) * kClients * kCalls);
}
BENCHMARK(BM_ToolsCallFourClients)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
