// The OpenAI Responses event stream on any bytes, with the tool calls it gives handled as a turn
// handles them (provider_stream_target.h).

#include "provider_stream_target.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  return kelm::fuzz::read_provider_stream(kelm::model::Provider::kOpenai, data, size);
}
