// The readers of outside bytes at their bounds and past them, through the built program: the
// program's peak resident memory and time for a document read back from the attached folder
// (workspace_doc) at its 4 MiB bound and of 300 MiB, a line of `kelm --calls` nested as deep as a
// read may go and lines of 5 and 15 MB of "[", and a WhatsApp store of 2 GiB, the most that is
// copied, beside one of 3 GiB and a link to one. Each case runs in a fresh home; the table gives
// the best of --runs N rounds (3 unless told) and the start of the answer. A plain program
// printing a table, run by hand:
//
//   kelm_bench_reader_bounds [--runs N] [--program PATH]
//
// --program measures another kelm program in place of this build's (an earlier build, to set the
// figures side by side). The WhatsApp cases write up to 2 GiB into the scratch folder for a moment.

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/kelm_process.h"
#include "whole_process.h"

namespace fs = std::filesystem;

namespace {

using kelm::bench::die;

// A file of `size` bytes that takes no room on disk until it is copied.
void sparse_file(const fs::path& path, off_t size) {
  fs::create_directories(path.parent_path());
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  if (fd < 0 || ::ftruncate(fd, size) != 0) die("cannot make " + path.string());
  ::close(fd);
}

struct Case {
  std::string reader;
  std::string what;
  // Puts what the case reads in place under the scratch folder; answers the arguments of the call
  // and the standard input it reads (empty: none).
  std::function<std::pair<std::vector<std::string>, std::string>(const fs::path& scratch)> prepare;
};

fs::path whatsapp_store(const fs::path& scratch) {
  return scratch /
         "home/Library/Group Containers/group.net.whatsapp.WhatsApp.shared/ChatStorage.sqlite";
}

std::vector<Case> cases() {
  const auto document = [](std::uint64_t bytes, bool sparse) {
    return [bytes, sparse](const fs::path& scratch) {
      const fs::path folder = scratch / "work";
      fs::create_directories(folder / "docs");
      if (sparse) {
        sparse_file(folder / "docs/plan.md", static_cast<off_t>(bytes));
      } else {
        std::string line(99, 'w');
        line += '\n';
        std::ofstream out(folder / "docs/plan.md", std::ios::binary);
        for (std::uint64_t written = 0; written < bytes; written += line.size()) {
          out.write(line.data(), static_cast<std::streamsize>(
                                     std::min<std::uint64_t>(line.size(), bytes - written)));
        }
      }
      const std::string args =
          nlohmann::json{{"path", folder.string()}, {"name", "plan.md"}}.dump();
      return std::pair{std::vector<std::string>{"--call", "workspace_doc", args}, std::string()};
    };
  };
  const auto line = [](std::string text) {
    return [text](const fs::path&) {
      return std::pair{std::vector<std::string>{"--calls"}, text + "\n"};
    };
  };
  const auto store = [](std::uint64_t bytes, bool link) {
    return [bytes, link](const fs::path& scratch) {
      const fs::path file =
          link ? scratch / "elsewhere/ChatStorage.sqlite" : whatsapp_store(scratch);
      sparse_file(file, static_cast<off_t>(bytes));
      if (link) {
        fs::create_directories(whatsapp_store(scratch).parent_path());
        fs::create_symlink(file, whatsapp_store(scratch));
      }
      return std::pair{std::vector<std::string>{"--call", "whatsapp_sync", "{}"}, std::string()};
    };
  };
  constexpr std::uint64_t kMiB = 1 << 20;
  return {
      {"workspace_doc", "4 MiB, the most read", document(4 * kMiB, false)},
      {"workspace_doc", "300 MiB", document(300 * kMiB, true)},
      {"--calls line", "127 levels, the most read",
       line(R"({"id":1,"cmd":"relative_time","args":{"at":)" + std::string(125, '[') +
            std::string(125, ']') + "}}")},
      {"--calls line", "5 MB of [", line(std::string(5'000'000, '['))},
      {"--calls line", "15 MB of [", line(std::string(15'000'000, '['))},
      {"whatsapp_sync", "store of 2 GiB, the most copied", store(2048 * kMiB, false)},
      {"whatsapp_sync", "store of 3 GiB", store(3072 * kMiB, false)},
      {"whatsapp_sync", "link to a store of 3 GiB", store(3072 * kMiB, true)},
  };
}

struct Figures {
  double peak_mib = 0;
  double wall_s = 0;
  std::string answer;
};

Figures run_case(const Case& c, const std::string& program) {
  const kelm::bench::Scratch scratch("kelm-bench-bounds", {"in"});
  const auto env = kelm::bench::child_environment(scratch.path());
  const auto consent = kelm::bench::run_once(
      {program, "--call", "set_integration", R"({"id":"whatsapp","enabled":true})"}, env);
  if (consent.exit_code != 0) die("set_integration failed");
  auto [args, input] = c.prepare(scratch.path());
  const fs::path in = scratch.path() / "in/calls.jsonl";
  if (!input.empty()) std::ofstream(in, std::ios::binary) << input;
  std::vector<std::string> argv = {program};
  argv.insert(argv.end(), args.begin(), args.end());
  const fs::path out = scratch.path() / "out.jsonl";
  const auto run = kelm::bench::run_once(argv, env, out, input.empty() ? fs::path() : in);
  std::ifstream answer_file(out);
  std::string last;
  for (std::string text; std::getline(answer_file, text);) last = text;
  std::string answer = "(no answer)";
  try {
    const auto parsed = nlohmann::json::parse(last);
    if (parsed.value("ok", false)) {
      const std::string value =
          parsed["value"].is_string() ? parsed["value"].get<std::string>() : parsed["value"].dump();
      answer = "ok, " + std::to_string(value.size()) + " bytes";
    } else {
      answer =
          parsed["error"].is_string() ? parsed["error"].get<std::string>() : parsed["error"].dump();
    }
  } catch (const std::exception&) {
  }
  if (answer.size() > 64) answer = answer.substr(0, 61) + "...";
  return {run.peak_mib, run.wall_ms / 1e3, answer};
}

}  // namespace

int main(int argc, char** argv) {
  int runs = 3;
  std::string program = kelm::support::kelm_binary().string();
  for (int i = 1; i + 1 < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg == "--runs") runs = std::max(1, std::atoi(argv[i + 1]));
    if (arg == "--program") program = argv[i + 1];
  }
  if (!fs::exists(program)) die("no program at " + program + ": build the kelm target first");
  std::printf("Readers of outside bytes at and past their bounds: %s, best of %d\n",
              program.c_str(), runs);
  std::printf("  %-14s %-34s %9s %8s  %s\n", "reader", "case", "peak MiB", "wall s", "answer");
  for (const Case& c : cases()) {
    Figures best;
    for (int i = 0; i < runs; ++i) {
      const Figures figures = run_case(c, program);
      if (i == 0 || figures.peak_mib < best.peak_mib) best.peak_mib = figures.peak_mib;
      if (i == 0 || figures.wall_s < best.wall_s) best.wall_s = figures.wall_s;
      best.answer = figures.answer;
    }
    std::printf("  %-14s %-34s %9.1f %8.2f  %s\n", c.reader.c_str(), c.what.c_str(), best.peak_mib,
                best.wall_s, best.answer.c_str());
    std::fflush(stdout);
  }
  return 0;
}
