#include "support/kelm_process.h"

#include <cstdlib>
#include <sstream>

#include <gtest/gtest.h>

#include "support/temp_dir.h"

namespace kelm::support {

std::filesystem::path kelm_binary() { return KELM_PROGRAM_PATH; }

Environment kelm_environment(const std::filesystem::path& folder) {
  Environment environment = current_environment();
  for (auto it = environment.begin(); it != environment.end();) {
    const std::string& name = it->first;
    bool drop = name == "DISPLAY" || name == "WAYLAND_DISPLAY" || name == "OLLAMA_HOST" ||
                name.starts_with("KELM_");
    it = drop ? environment.erase(it) : std::next(it);
  }
  point_home_into(environment, folder);
  // No desktop handler of this machine (a real browser) may be started by a program under test.
  for (const auto& [name, sub] : {std::pair{"XDG_DATA_DIRS", "system/share"}, std::pair{"XDG_CONFIG_DIRS", "system/xdg"}}) {
    std::filesystem::path dir = folder / sub;
    std::error_code ignored;
    std::filesystem::create_directories(dir, ignored);
    environment[name] = dir.string();
  }
  return environment;
}

Result<KelmRun> run_kelm(const std::vector<std::string>& args, const Environment& environment, std::string input) {
  ProgramCall call;
  call.argv.push_back(kelm_binary().string());
  call.argv.insert(call.argv.end(), args.begin(), args.end());
  call.environment = environment;
  call.input = std::move(input);
  KELM_TRY(ProgramRun ran, run_program(call));
  if (ran.signal != 0) return fail("kelm ended by signal " + std::to_string(ran.signal) + ": " + ran.err);

  KelmRun run;
  run.exit_code = ran.exit_code;
  run.err = ran.err;
  std::istringstream out(ran.out);
  std::string line;
  while (std::getline(out, line)) {
    try {
      run.lines.push_back(nlohmann::ordered_json::parse(line));
    } catch (const nlohmann::json::exception&) {
      return fail("kelm printed a line that is not JSON: " + line);
    }
  }
  return run;
}

nlohmann::ordered_json call_kelm(const Environment& environment, const std::string& name,
                                 const nlohmann::json& args, std::string& err) {
  auto ran = run_kelm({"--call", name, args.dump()}, environment);
  EXPECT_TRUE(ran) << name << ": " << ran.error();
  if (!ran || ran->lines.empty()) return nullptr;
  EXPECT_EQ(ran->exit_code, ran->lines.back()["ok"] == true ? 0 : 1) << name << ": " << ran->err;
  err = ran->err;
  return ran->lines.back();
}

}  // namespace kelm::support
