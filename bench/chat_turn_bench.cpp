// A turn's own work between model replies: nine steps, each a tool call, against a stand-in model
// server on 127.0.0.1 that answers every step at once. The conversation (a 40-message history)
// and the 26 tool definitions are sent whole on every step, so the cost is serialising them,
// reading the reply and shaping the tool result. Goal: under 5 ms per step.

#include <benchmark/benchmark.h>

#include <chrono>

#include <nlohmann/json.hpp>

#include "harness/turn.h"
#include "net/shared_clients.h"
#include "runtime/runtime.h"
#include "support/http_standin.h"

namespace {

using nlohmann::json;

kelm::support::StandinReply tool_call_reply() {
  kelm::support::StandinReply reply;
  reply.headers = {{"Content-Type", "application/x-ndjson"}};
  reply.body =
      R"({"message":{"role":"assistant","content":"","tool_calls":[{"function":{"name":"lookup","arguments":{"q":"x"}}}]},"done":false})"
      "\n"
      R"({"done":true,"eval_count":12,"eval_duration":1000000})"
      "\n";
  return reply;
}

void BM_NineStepTurn(benchmark::State& state) {
  kelm::support::HttpStandin server;
  server.script("POST", "/api/chat", tool_call_reply());
  kelm::runtime::Runtime runtime;
  kelm::tools::ToolSet tools;
  for (int i = 0; i < 26; ++i) {
    tools.names.push_back("tool_" + std::to_string(i));
    tools.definitions.push_back({{"type", "function"},
                                 {"function",
                                  {{"name", tools.names.back()},
                                   {"description", std::string(200, 'd')},
                                   {"parameters", {{"type", "object"}, {"properties", json::object()}}}}}});
  }
  json history = json::array();
  for (int i = 0; i < 40; ++i) {
    history.push_back({{"role", i % 2 ? "assistant" : "user"}, {"content", std::string(1500, 'w')}});
  }
  double total_ms = 0;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    kelm::harness::LoopContext loop;
    loop.server_address = server.base_url();
    loop.model = "qwen3:8b";
    loop.last_user_text = "hello";
    loop.client = kelm::net::turn_http_client();
    loop.tool_set = tools;
    kelm::tools::ToolContext context;
    json conversation = history;
    auto outcome = runtime
                       .spawn_future(kelm::harness::turn_step_loop(std::move(loop), tools.definitions, context,
                                                                  conversation, kelm::harness::EventSink{}))
                       .get();
    if (!outcome.gave_up) state.SkipWithError("the turn did not use its nine steps");
    total_ms += std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
  }
  state.counters["ms_per_step"] = total_ms / (static_cast<double>(state.iterations()) * 9);
}
BENCHMARK(BM_NineStepTurn)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
