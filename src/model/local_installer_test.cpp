#include "model/local_installer.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <boost/asio/ip/tcp.hpp>
#include <fstream>
#include <memory>
#include <set>
#include <sstream>
#include <thread>

#include "core/crypto.h"
#include "core/text.h"
#include "model/model_fixture.h"
#include "platform/process.h"
#include "standins/fake_ollama.h"
#include "support/http_standin.h"

namespace kelm::model {
namespace {

using support::ScopedEnv;
using support::StandinReply;

// Reads the whole file in binary mode, so the string holds exactly the bytes that are served and
// hashed.
std::string read_bytes(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  std::stringstream bytes;
  bytes << in.rdbuf();
  return bytes.str();
}

// The vendor's archive as tests build it: bin/ollama is the fake server, with its script inside.
std::string build_archive(const support::TempDir& dir) {
  // The script file lies beside the program, so packing the "bin" folder carries both, and the
  // fake server finds its script wherever the installer unpacks it.
  const auto root = dir.make_dir("archive-root/bin");
  std::filesystem::copy_file(standins::fake_ollama_binary(), root / "ollama");
  ::chmod((root / "ollama").c_str(), 0755);
  standins::FakeOllamaScript script;
  script.start_after = std::chrono::milliseconds(300);
  std::ofstream(root / ".ollama.json") << standins::fake_ollama_script_text(script);
  platform::ProcessCall tar;
  tar.program = "/usr/bin/tar";
  // "-C" makes the members start at "bin/", which gives the bin/ollama layout that the installer
  // checks for in its staging folder.
  tar.args = {"-c", "-z", "-f", (dir / "built.tgz").string(), "-C", (dir / "archive-root").string(),
              "bin"};
  auto ran = platform::run_process(tar);
  EXPECT_TRUE(ran && ran->exit_code == 0) << (ran ? ran->err : ran.error());
  return read_bytes(dir / "built.tgz");
}

StandinReply archive_reply(const std::string& bytes) {
  StandinReply reply;
  reply.headers = {{"Content-Type", "application/x-gzip"}};
  reply.body = bytes;
  return reply;
}

// Sends the body as chunks of 1 MiB (1 << 20 bytes) instead of one sized body: 2.5 MiB become
// three chunks, the last of 0.5 MiB. The installer then has no total to report or compare.
StandinReply unsized_reply(const std::string& bytes) {
  StandinReply reply;
  reply.headers = {{"Content-Type", "application/x-gzip"}};
  for (std::size_t i = 0; i < bytes.size(); i += 1 << 20)
    reply.chunks.push_back({bytes.substr(i, 1 << 20)});
  return reply;
}

class InstallerTest : public testing::ModelTest {
 protected:
  // The base fixture comes first. The home is set to the same folder that config() names, so the
  // program is looked for where the installer puts it. The list opens with another file's digest
  // and names the wanted one with "./", so the lookup has to go by name and strip the prefix.
  void SetUp() override {
    ModelTest::SetUp();
    reset_local_server_state();
    set_local_server_home(data_);
    archive_ = build_archive(dir_);
    downloads_.script(
        "GET", "/sha256sum.txt",
        support::text_reply(200,
                            "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef  "
                            "ollama-darwin.tgz\n" +
                                sha256_hex(archive_) + "  ./ollama-linux-amd64.tgz\n"));
  }
  // The fake server runs from inside the data folder, so it is stopped before the base fixture is
  // torn down.
  void TearDown() override {
    standins::stop_fake_ollama_runs(data_ / "ollama" / "bin");
    reset_local_server_state();
    set_local_server_home({});
    ModelTest::TearDown();
  }

  InstallerConfig config() const {
    return {downloads_.base_url() + "/download/ollama-linux-amd64.tgz",
            downloads_.base_url() + "/sha256sum.txt", data_, {}};
  }

  // Runs the installation, noting every phase it shows on the way.
  std::vector<std::string> install() {
    // Shared because the observer is copied along with the config into the spawned task, and every
    // copy must add to the same list.
    auto seen = std::make_shared<std::vector<std::string>>();
    InstallerConfig watched = config();
    watched.observer = [seen](const InstallProgress& progress) {
      // Progress is reported for each chunk, so repeats in a row are folded: downloading,
      // downloading, verifying is kept as two entries.
      if (seen->empty() || seen->back() != progress.phase) seen->push_back(progress.phase);
    };
    auto done = runtime_.spawn_future(install_ollama(base_, watched, {std::chrono::seconds(10)}));
    // The list is read only after the task has ended, since the observer adds to it from the
    // runtime. get() then passes on an exception the task may have thrown.
    done.wait();
    std::vector<std::string> phases = *seen;
    done.get();
    return phases;
  }

  std::filesystem::path data_ = dir_ / "data";
  // A port that is free at this moment, so the first probe finds nothing listening and the
  // installation has to start the server itself.
  std::string base_ = "http://127.0.0.1:" + std::to_string(support::free_loopback_port());
  // Must be declared after base_: members are initialised in the order of declaration, and this
  // one reads it.
  ScopedEnv host_{"OLLAMA_HOST", base_};
  // The first folder holds no programs; the system folders stay so that tar is found.
  ScopedEnv path_{"PATH", (dir_ / "no-bin").string() + ":/usr/bin:/bin"};
  support::HttpStandin downloads_;
  std::string archive_;
};

TEST_F(InstallerTest, DownloadsChecksUnpacksStartsAndPulls) {
  for (const bool sized : {true, false}) {
    SCOPED_TRACE(sized ? "with a length" : "without a length");
    // Each round must begin with nothing installed and nothing serving. With the first round's
    // program or server still there, the second would skip the download it is meant to test.
    reset_local_server_state();
    standins::stop_fake_ollama_runs(data_ / "ollama" / "bin");
    std::filesystem::remove_all(data_);
    downloads_.script("GET", "/download/ollama-linux-amd64.tgz",
                      sized ? archive_reply(archive_) : unsized_reply(archive_));
    const auto phases = install();
    const auto snapshot = ollama_state_snapshot();
    EXPECT_FALSE(snapshot.work);
    EXPECT_EQ(snapshot.error, std::nullopt);
    // Only the presence of each phase is checked, not the order.
    const std::set<std::string> seen(phases.begin(), phases.end());
    for (const std::string phase :
         {"downloading", "verifying", "installing", "starting", "pulling"}) {
      EXPECT_TRUE(seen.contains(phase)) << phase;
    }
    const auto bin = data_ / "ollama" / "bin";
    struct stat info {};
    ASSERT_EQ(::stat(data_.c_str(), &info), 0);
    EXPECT_EQ(::stat((data_ / "ollama").c_str(), &info), 0);
    // info now describes the install folder, which keeps the 0700 of the staging folder it was
    // renamed from.
    EXPECT_EQ(info.st_mode & 0777, 0700u);
    EXPECT_TRUE(platform::is_executable_file(bin / "ollama"));
    EXPECT_FALSE(std::filesystem::exists(data_ / "ollama-download" / "ollama-linux-amd64.tgz"));
    const auto runs = standins::fake_ollama_runs(bin);
    // One run and one pull: the installation neither starts the server twice nor asks for the
    // model again.
    ASSERT_EQ(runs.size(), 1u);
    EXPECT_EQ(runs[0]["argv"][1], "serve");
    int pulls = 0;
    for (const auto& request : standins::fake_ollama_requests(bin))
      pulls += request["path"] == "/api/pull";
    EXPECT_EQ(pulls, 1);
  }
}

TEST_F(InstallerTest, ADownloadThatDoesNotMatchIsDeletedAndNamedAndNeverUnpacked) {
  std::string tampered = archive_;
  // XOR with a non-zero value always changes the byte but not the length, so only the digest can
  // reveal the difference.
  tampered[tampered.size() / 2] ^= 0x5a;
  struct Case {
    std::string name;
    StandinReply archive;
    StandinReply list;
  };
  // The three ways to fail the check: other bytes, a list that names only another file, and no
  // list at all. All must end in the same sentence.
  const Case cases[] = {
      {"tampered", archive_reply(tampered),
       support::text_reply(200, sha256_hex(archive_) + "  ollama-linux-amd64.tgz\n")},
      {"not listed", archive_reply(archive_),
       support::text_reply(200, sha256_hex(archive_) + "  ollama-linux-arm64.tgz\n")},
      {"no list", archive_reply(archive_), support::text_reply(404, "not found")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    reset_local_server_state();
    downloads_.script("GET", "/download/ollama-linux-amd64.tgz", c.archive);
    downloads_.script("GET", "/sha256sum.txt", c.list);
    const auto phases = install();
    EXPECT_EQ(
        ollama_state_snapshot().error,
        "the downloaded archive does not match Ollama's published checksum, so Kelm deleted it");
    EXPECT_FALSE(ollama_state_snapshot().work);
    EXPECT_FALSE(std::filesystem::exists(data_ / "ollama-download" / "ollama-linux-amd64.tgz"));
    EXPECT_FALSE(std::filesystem::exists(data_ / "ollama"));
    // The phase is reported just before the unpacking, so its absence shows that the run stopped
    // at the check.
    EXPECT_EQ(std::count(phases.begin(), phases.end(), "installing"), 0);
  }
}

TEST_F(InstallerTest, ABrokenDownloadIsRecordedAndNotChecked) {
  // Half of the body under the full declared length, then a closed connection: the head is
  // accepted with a 2xx status and the failure comes while the body is read.
  StandinReply cut = archive_reply(archive_.substr(0, archive_.size() / 2));
  cut.headers.push_back({"Content-Length", std::to_string(archive_.size())});
  cut.close_after = true;
  struct Case {
    StandinReply reply;
    std::string want;
  };
  const Case cases[] = {
      {cut, "the download was cut off: "},
      {support::text_reply(503, "busy"),
       "could not download Ollama: the server said 503 Service Unavailable"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    reset_local_server_state();
    downloads_.script("GET", "/download/ollama-linux-amd64.tgz", c.reply);
    install();
    const auto error = ollama_state_snapshot().error;
    ASSERT_TRUE(error);
    // Only the beginning is compared, because the words after "cut off: " come from the transport.
    EXPECT_TRUE(error->starts_with(c.want)) << *error;
    EXPECT_FALSE(std::filesystem::exists(data_ / "ollama"));
  }
  // Counted over both cases: a failed download must end the run before the checksum list is asked
  // for.
  int lists = 0;
  for (const auto& request : downloads_.requests()) lists += request.path == "/sha256sum.txt";
  EXPECT_EQ(lists, 0);
}

TEST_F(InstallerTest, ASecondRequestWhileWorkIsUnderWayBeginsNothing) {
  downloads_.script("GET", "/download/ollama-linux-amd64.tgz", archive_reply(archive_));
  // Stands for work already under way, without a task behind it, so the record can change only if
  // the new request wrongly begins.
  set_ollama_progress("pulling", 1, 2);
  // Called from inside a coroutine so that there is a current runtime; without one, nothing would
  // be spawned in any case and the test would prove nothing. The config is a parameter, not a
  // capture, so it lives in the coroutine's own frame.
  run([](InstallerConfig config) -> boost::asio::awaitable<void> {
    begin_ollama_install("http://127.0.0.1:1", std::move(config));
    co_return;
  }(config()));
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_TRUE(downloads_.requests().empty());
  EXPECT_EQ(ollama_state_snapshot().work->phase, "pulling");
}

TEST(PublishedSha256, FindsTheLineOfTheFile) {
  const std::string a(64, 'a');
  // Mixed case on purpose: the digest must come back in lowercase.
  const std::string b = "0123456789ABCDEF0123456789abcdef0123456789abcdef0123456789abcdef";
  // Covers the variants in one list: two blanks or " *" before the name, a CRLF ending and a line
  // that is no entry.
  const std::string list =
      a + "  ollama-linux-arm64.tgz\n" + b + " *ollama-linux-amd64.tgz\r\nnot a line\n";
  EXPECT_EQ(published_sha256(list, "ollama-linux-amd64.tgz"), ascii_lower(b));
  EXPECT_EQ(published_sha256(list, "ollama-linux-arm64.tgz"), a);
  // A mere prefix of a listed name must not match.
  EXPECT_EQ(published_sha256(list, "ollama-linux"), std::nullopt);
  // At 27 characters the line is below the minimum of 66, so it is skipped before its digits are
  // looked at.
  EXPECT_EQ(published_sha256("xyz  ollama-linux-amd64.tgz", "ollama-linux-amd64.tgz"),
            std::nullopt);
}

TEST(InstallerRefusal, WithoutAChecksumListNothingIsDownloaded) {
  // All else is filled in, so the empty checksum address alone causes the refusal; the next check
  // differs only in having one.
  EXPECT_TRUE(
      installer_refusal({"https://ollama.com/download/ollama-linux-amd64.tgz", "", "/tmp/x", {}}));
  EXPECT_FALSE(installer_refusal(
      {"https://ollama.com/download/ollama-linux-amd64.tgz", "https://x/sha256sum.txt", "/tmp/x", {}}));
}

}  // namespace
}  // namespace kelm::model
