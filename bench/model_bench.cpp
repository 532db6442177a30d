// Model calls: the router's own cost per call over the stand-in's answer time (a direct request
// to the same stand-in), on the local route and on the API route; and streamed-reply parsing
// (Anthropic server-sent events, Ollama's NDJSON lines) in MB/s beside a plain line split of the
// same bytes.

#include <benchmark/benchmark.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>

#include "model/router.h"
#include "model/stream.h"
#include "model/wire.h"
#include "net/endpoints.h"
#include "net/http_client.h"
#include "netlog/http.h"
#include "platform/keychain.h"
#include "platform/keychain_memory.h"
#include "runtime/runtime.h"
#include "standins/model_services.h"
#include "store/log_stores.h"
#include "store/settings.h"
#include "store/store.h"
#include "support/http_standin.h"
#include "support/temp_dir.h"

namespace {

using namespace kelm;

struct Services {
  support::TempDir dir;
  support::HttpStandin ollama;
  support::HttpStandin openai;
  platform::MemoryKeychain keyring;
  platform::KeychainBackendScope scope{keyring};
  runtime::Runtime runtime;

  Services() {
    ollama.script("POST", "/api/chat", standins::ollama_chat_reply("A short summary.", "llama3.1:8b"));
    openai.script("POST", "/v1/responses", standins::openai_response("A short answer.", "gpt-6.1-sol", 20, 5));
    const auto file = dir.write_file("endpoints.json", nlohmann::json({{"openai", openai.base_url()}}).dump());
    ::setenv("KELM_TEST_ENDPOINTS", file.c_str(), 1);
    (void)net::init_endpoints();
    store::open_debug_log(dir / "index.sqlite3");
    store::open_usage_log(dir / "index.sqlite3");
    if (auto* usage = store::usage_log_store()) (void)store::save_setting(*usage, "ai.openai.flavour", "api");
    (void)platform::save_provider_api_key(platform::Provider::kOpenai, std::string("sk-bench"));
  }
};

Services& services() {
  static auto* s = new Services();
  return *s;
}

void BM_StandinDirect(benchmark::State& state) {
  auto& s = services();
  net::HttpRequest request;
  request.method = "POST";
  request.url = (state.range(0) == 0 ? s.ollama.base_url() + "/api/chat" : s.openai.base_url() + "/v1/responses");
  request.body = R"({"model":"m"})";
  for (auto _ : state) benchmark::DoNotOptimize(net::http_send(request));
}
BENCHMARK(BM_StandinDirect)->Arg(0)->Arg(1)->ArgNames({"api"})->UseRealTime();

void BM_RouterCall(benchmark::State& state) {
  auto& s = services();
  const auto route = state.range(0) == 0 ? model::Route::kLocal : model::Route::kOpenai;
  model::ModelRequest request;
  request.prompt = "Summarise this conversation in two sentences.";
  request.model = state.range(0) == 0 ? "llama3.1:8b" : "gpt-6.1-sol";
  for (auto _ : state) {
    auto reply = s.runtime.spawn_future(model::route_model_call(s.ollama.base_url(), nullptr, request, route)).get();
    if (!reply) state.SkipWithError(reply.error().message.c_str());
  }
}
BENCHMARK(BM_RouterCall)->Arg(0)->Arg(1)->ArgNames({"api"})->UseRealTime();

// The two records every routed call writes before it answers, the HTTP exchange's (its `called`
// fact and its row in one commit) and the model call's, each with its ring trim: most of the
// router's own cost.
void BM_LogHttpCall(benchmark::State& state) {
  (void)services();
  net::HttpRequest request;
  request.method = "POST";
  request.url = "http://127.0.0.1:11434/api/chat";
  for (auto _ : state) netlog::log_http_call(request, 200, true, std::chrono::milliseconds(3), std::nullopt);
}
BENCHMARK(BM_LogHttpCall)->UseRealTime();

void BM_LogModelCall(benchmark::State& state) {
  (void)services();
  for (auto _ : state) {
    model::log_model_call("local", "llama3.1:8b", "Summarise this conversation in two sentences.",
                          std::string("A short summary."), true, 3, std::nullopt);
  }
}
BENCHMARK(BM_LogModelCall)->UseRealTime();

// About 4 MB of one Anthropic stream with a tool call, repeated.
const std::string& sse_bytes() {
  static const std::string bytes = [] {
    std::vector<std::string> pieces(40, "Some words of the answer, ");
    const std::string one = standins::anthropic_stream_text(pieces, "search_mail", {"{\"q\":", "\"x\"}"}, false);
    std::string out;
    while (out.size() < (4u << 20)) out += one;
    return out;
  }();
  return bytes;
}

const std::string& ndjson_bytes() {
  static const std::string bytes = [] {
    std::string out;
    const std::string line =
        nlohmann::json({{"model", "llama3.1:8b"}, {"created_at", "2026-12-15T10:00:00.123Z"},
                        {"message", {{"role", "assistant"}, {"content", "some words "}}}, {"done", false}})
            .dump() +
        "\n";
    while (out.size() < (4u << 20)) out += line;
    return out;
  }();
  return bytes;
}

constexpr std::size_t kChunk = 4096;

void BM_ParseSse(benchmark::State& state) {
  const std::string& bytes = sse_bytes();
  for (auto _ : state) {
    model::ProviderStream stream(model::Provider::kClaude);
    std::string buffer;
    for (std::size_t i = 0; i < bytes.size(); i += kChunk) {
      buffer.append(bytes, i, kChunk);
      model::take_sse_events(buffer, [&stream](std::string_view data) {
        benchmark::DoNotOptimize(model::parse_stream_event(stream, data));
      });
    }
    benchmark::DoNotOptimize(stream.text.size());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes.size()));
}
BENCHMARK(BM_ParseSse);

void BM_ParseNdjson(benchmark::State& state) {
  const std::string& bytes = ndjson_bytes();
  for (auto _ : state) {
    model::NdjsonLines lines;
    std::size_t text = 0;
    for (std::size_t i = 0; i < bytes.size(); i += kChunk) {
      model::take_ollama_chunks(lines, std::string_view(bytes).substr(i, kChunk),
                                [&text](const auto& chunk) {
                                  if (chunk && chunk->message)
                                    text += chunk->message->content.size();
                                });
    }
    benchmark::DoNotOptimize(text);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes.size()));
}
BENCHMARK(BM_ParseNdjson);

// The ceiling: the same bytes in the same chunks cut into lines and nothing else.
void BM_PlainLineSplit(benchmark::State& state) {
  const std::string& bytes = state.range(0) == 0 ? sse_bytes() : ndjson_bytes();
  for (auto _ : state) {
    std::string carry;
    std::size_t lines = 0;
    for (std::size_t i = 0; i < bytes.size(); i += kChunk) {
      carry.append(bytes, i, kChunk);
      std::size_t start = 0;
      for (auto end = carry.find('\n'); end != std::string::npos; end = carry.find('\n', start)) {
        benchmark::DoNotOptimize(std::string(carry, start, end - start));
        ++lines;
        start = end + 1;
      }
      carry.erase(0, start);
    }
    benchmark::DoNotOptimize(lines);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes.size()));
}
BENCHMARK(BM_PlainLineSplit)->Arg(0)->Arg(1)->ArgNames({"ndjson"});

// The readers' own cut of the same bytes into events (ndjson 0) or lines (ndjson 1), nothing
// parsed: what the parsing above costs beyond finding where each piece ends. The lines are handed
// out checked for UTF-8 and trimmed, a pass that the reading of chunks folds into its own for the
// lines the server writes plainly.
void BM_SplitOnly(benchmark::State& state) {
  const bool ndjson = state.range(0) == 1;
  const std::string& bytes = ndjson ? ndjson_bytes() : sse_bytes();
  for (auto _ : state) {
    std::size_t seen = 0;
    const auto count = [&seen](std::string_view piece) { seen += piece.size(); };
    model::NdjsonLines lines;
    std::string buffer;
    for (std::size_t i = 0; i < bytes.size(); i += kChunk) {
      if (ndjson) {
        lines.take(std::string_view(bytes).substr(i, kChunk), count);
      } else {
        buffer.append(bytes, i, kChunk);
        model::take_sse_events(buffer, count);
      }
    }
    benchmark::DoNotOptimize(seen);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes.size()));
}
BENCHMARK(BM_SplitOnly)->Arg(0)->Arg(1)->ArgNames({"ndjson"});

}  // namespace

BENCHMARK_MAIN();
