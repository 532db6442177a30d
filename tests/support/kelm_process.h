#pragma once
// Runs the built kelm program the way the end-to-end tests need it: with a private home, chosen
// arguments, environment and standard input, its standard output read as JSON lines.

#include <filesystem>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/result.h"
#include "support/child_process.h"

namespace kelm::support {

// The kelm program of this build tree.
std::filesystem::path kelm_binary();

// This process's environment without a display and without Kelm's own variables, with HOME, the
// XDG folders and XDG_RUNTIME_DIR pointed into `folder`.
Environment kelm_environment(const std::filesystem::path& folder);

struct KelmRun {
  int exit_code = -1;
  std::vector<nlohmann::ordered_json> lines;  // standard output, one JSON value per line
  std::string err;
};

// Runs kelm to its end. Fails when it cannot start, when it ended by a signal or when a line of
// its standard output is not JSON.
Result<KelmRun> run_kelm(const std::vector<std::string>& args, const Environment& environment,
                         std::string input = "");

// The answer line of `kelm --call NAME ARGS`, checked as every program test checks it: the program
// ran and printed a line (else a test failure, answered as null), and its exit status agrees with
// the line's "ok". The run's standard error is put in `err`.
nlohmann::ordered_json call_kelm(const Environment& environment, const std::string& name,
                                 const nlohmann::json& args, std::string& err);

}  // namespace kelm::support
