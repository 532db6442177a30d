// Readers of outside bytes end to end, through the built kelm program: what each costs at its
// worst stays near what the program costs anyway, whatever size the bytes came in. The peak is
// the program's own resident set, read by wait4 in a small process that starts it, beside a goal
// far above what the bounded readers take and far below what reading the bytes whole did.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/kelm_process.h"
#include "support/temp_dir.h"

namespace kelm::app {
namespace {

namespace fs = std::filesystem;

// The program's goal, beside the sanitizers' own shadow memory and allocator, which cost about
// three times a program's memory by their own account; their quarantine of freed blocks is kept
// small for the measured runs.
#if defined(__SANITIZE_ADDRESS__)
constexpr long kSanitizerOverhead = 3;
#else
constexpr long kSanitizerOverhead = 1;
#endif
constexpr long kGoalKib = kSanitizerOverhead * 150 * 1024;

// A file of `size` bytes that takes no room on disk: every byte reads as zero.
void sparse_file(const fs::path& path, off_t size) {
  fs::create_directories(path.parent_path());
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::ftruncate(fd, size), 0);
  ::close(fd);
}

class OutsideBytesProgram : public ::testing::Test {
 protected:
  OutsideBytesProgram() : env_(support::kelm_environment(dir_.path())) {
    env_["ASAN_OPTIONS"] += ":quarantine_size_mb=16";
  }

  // The last answer of a measured run of `kelm ARGS` with `input` on its standard input, and the
  // program's peak.
  nlohmann::ordered_json measured(const std::vector<std::string>& args, const std::string& input,
                                  long& peak_kib) {
    auto run = support::run_kelm_measured(args, env_, dir_.path(), input);
    EXPECT_TRUE(run) << run.error();
    if (!run || run->run.lines.empty()) return nullptr;
    peak_kib = run->peak_kib;
    return run->run.lines.back();
  }

  fs::path whatsapp_store() const {
    return dir_ /
           "home/Library/Group Containers/group.net.whatsapp.WhatsApp.shared/ChatStorage.sqlite";
  }

  support::TempDir dir_;
  support::Environment env_;
};

TEST_F(OutsideBytesProgram, EachReaderRefusesWhatIsPastItsBoundAtTheCostOfItsLength) {
  const fs::path folder = dir_.make_dir("work");
  sparse_file(folder / "docs/big.md", 300LL << 20);
  sparse_file(dir_ / "sparse/store", 3LL << 30);
  ASSERT_EQ(
      support::run_kelm({"--call", "set_integration", R"({"id":"whatsapp","enabled":true})"}, env_)
          ->exit_code,
      0);
  struct Case {
    std::string what;
    std::function<void()> prepare;
    std::vector<std::string> args;
    std::string input;
    std::string error;  // the start of the refusal
  };
  const Case cases[] = {
      {"a document of 300 MiB",
       [] {},
       {"--call", "workspace_doc",
        nlohmann::json{{"path", folder.string()}, {"name", "big.md"}}.dump()},
       "",
       "`docs/big.md` is 314572800 bytes, too large to read whole."},
      {"a call of 5 MB of \"[\"",
       [] {},
       {"--calls"},
       std::string(5'000'000, '[') + "\n",
       "the line is not JSON: recursion limit exceeded at line 1 column 128"},
      {"a WhatsApp store that is a link to a sparse file of 3 GiB",
       [&] { fs::create_symlink(dir_ / "sparse/store", whatsapp_store()); },
       {"--call", "whatsapp_sync", "{}"},
       "",
       "The WhatsApp store's ChatStorage.sqlite is a link to another file"},
      {"a WhatsApp store that is a sparse file of 3 GiB",
       [&] {
         fs::remove(whatsapp_store());
         sparse_file(whatsapp_store(), 3LL << 30);
       },
       {"--call", "whatsapp_sync", "{}"},
       "",
       "The WhatsApp store holds 3 GiB, more than the 2 GiB Kelm copies to read it"},
  };
  fs::create_directories(whatsapp_store().parent_path());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    c.prepare();
    long peak_kib = 0;
    const auto answer = measured(c.args, c.input, peak_kib);
    const std::string error =
        answer.is_object() && answer.contains("error") && answer["error"].is_string()
            ? answer["error"].get<std::string>()
            : answer.dump().substr(0, 300);
    EXPECT_TRUE(error.starts_with(c.error)) << error;
    EXPECT_LE(peak_kib, kGoalKib) << "peak " << peak_kib / 1024 << " MiB, goal " << kGoalKib / 1024
                                  << " MiB";
  }
  // Nothing of the store was copied.
  EXPECT_FALSE(fs::exists(dir_ / "home/.local/share/app.kelm.desktop/wa-snapshot"));
}

}  // namespace
}  // namespace kelm::app
