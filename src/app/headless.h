#pragma once
// The headless driver: the real setup step and dispatcher without any window. It makes calls as
// the page would and prints, one JSON line each in the wire format, every channel message and
// event as it arrives and the answer. Nothing else goes to standard output.

#include <cstdio>
#include <istream>
#include <string_view>

#include "command/context.h"

namespace kelm::app {

// kelm --call NAME JSON: one call; a streaming command gets a channel. Answers the exit status:
// 0 when the command answered ok, 1 otherwise.
// `limits` are those of the command line, as for every run below.
int run_call(std::string_view name, std::string_view args_json, std::FILE* out,
             const command::RunLimits& limits = {});

// kelm --calls: calls read as JSON lines {"id":…,"cmd":…,"args":…}, run concurrently; every line
// printed for a call carries its id. Ends when the input has ended and every call is answered.
// Answers 0 when every call answered ok, 1 otherwise.
int run_calls(std::istream& in, std::FILE* out, const command::RunLimits& limits = {});

}  // namespace kelm::app
