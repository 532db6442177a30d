#pragma once
// Replies of the model services in their real wire formats, for the scripted HTTP stand-in: the
// local model server (Ollama's /api/version, /api/tags, /api/chat one-shot and streamed as
// newline-delimited JSON), the OpenAI Responses API, the Anthropic Messages API (one-shot, event
// streams with tool calls, and its error bodies) and an OTLP/HTTP trace collector. Each stand-in
// records every request, so tests check the exact bodies the program sent.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "support/http_standin.h"

namespace kelm::standins {

// GET /api/version and GET /api/tags with these models.
void serve_ollama_basics(support::HttpStandin& server, const std::vector<std::string>& models);

// The body of a non-streamed /api/chat answer.
support::StandinReply ollama_chat_reply(const std::string& content, const std::optional<std::string>& model,
                                        const std::optional<std::string>& done_reason = "stop",
                                        std::optional<std::uint64_t> prompt_eval_count = 12,
                                        std::optional<std::uint64_t> eval_count = 5);
// A streamed /api/chat answer: one NDJSON line per piece of text, then the done line; `cut` splits
// every line in two pieces sent apart.
support::StandinReply ollama_chat_stream(const std::vector<std::string>& pieces, bool cut = false);
// Ollama's error body {"error": …} with the status.
support::StandinReply ollama_error(int status, const std::string& message);

// A completed Responses object with one message item (and a reasoning item before it).
support::StandinReply openai_response(const std::string& text, const std::string& model,
                                      std::uint64_t input_tokens, std::uint64_t output_tokens,
                                      bool cut_at_limit = false);
// A Messages object with one text block.
support::StandinReply anthropic_message(const std::string& text, const std::string& model,
                                        std::uint64_t input_tokens, std::uint64_t cache_read_tokens,
                                        std::uint64_t output_tokens,
                                        const std::string& stop_reason = "end_turn");
// {"type":"error","error":{"type":…,"message":…}} with the status.
support::StandinReply provider_error(int status, const std::string& type, const std::string& message);

// The event stream of an Anthropic answer: text in pieces, then one tool call whose input arrives
// in pieces; CRLF line ends when asked, and the bytes cut into `chunk_size` pieces.
std::string anthropic_stream_text(const std::vector<std::string>& text, const std::string& tool_name,
                                  const std::vector<std::string>& tool_input, bool crlf);
support::StandinReply chunked_event_stream(const std::string& bytes, std::size_t chunk_size);

// The event stream of an OpenAI Responses answer (model "gpt-6.1-sol"): its message text in pieces,
// then, when `tool_name` is given, one function call (call id "call_01") whose arguments text
// arrives in pieces, and the completed response with these token counts.
std::string openai_stream_text(const std::vector<std::string>& text, const std::string& tool_name,
                               const std::vector<std::string>& tool_arguments,
                               std::uint64_t input_tokens, std::uint64_t output_tokens);

// POST /v1/traces answering the status (an empty partialSuccess on 200).
void serve_trace_collector(support::HttpStandin& server, int status = 200);

}  // namespace kelm::standins
