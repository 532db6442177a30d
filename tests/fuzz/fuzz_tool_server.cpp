// Request bodies of the local tool server, as a command-line agent (or any local process with a
// run's token) sends them: read as the server reads them, then walked, copied and echoed as the
// server does with what it read (the id and the params go back in the answer; the params give the
// tool's name and its arguments). Nesting beyond the reader's limit must end as a refused request,
// never as a walk that overflows the stack.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <string_view>

#include "harness/tool_server.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const kelm::harness::McpBodyRead read = kelm::harness::read_mcp_body(text);
  if (!read.body) {
    if (read.refusal.status != 200 && read.refusal.status != 400) std::abort();
    return 0;
  }
  const kelm::harness::McpBody& body = *read.body;
  const nlohmann::json answer = {{"jsonrpc", "2.0"}, {"id", body.id}, {"result", body.params}};
  if (answer["id"] != body.id || answer["result"] != body.params) std::abort();
  (void)answer.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  if (body.params.is_object()) {
    const auto arguments = body.params.find("arguments");
    if (arguments != body.params.end()) {
      const nlohmann::json copy = *arguments;
      (void)copy.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    }
  }
  (void)kelm::harness::mcp_tool_json({{"function", body.params}});
  return 0;
}
