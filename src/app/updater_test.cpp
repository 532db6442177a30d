/*
 * Exercises the self-update path with real minisign signatures, a scripted HTTP host on loopback
 * and a program folder in a temporary directory. The first tests check the parts that need no
 * network: signature checks, the version word of a trusted comment, failure sentences and version
 * ordering. The SelfUpdate tests then let a manifest lead to a package, a signature check and a
 * staged tree, which a separate call swaps into place. Each of them scripts the host's answers by
 * path, runs the update coroutine to its end and compares exact JSON lines or sentences. The
 * programs minisign and tar must be installed, since keys, signatures and packages are made by
 * running them.
 */
#include "app/updater.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>

#include <fmt/format.h>

#include "runtime/runtime.h"
#include "command/wire.h"
#include "support/child_process.h"
#include "support/http_standin.h"
#include "support/temp_dir.h"

namespace kelm::app {
namespace {

namespace fs = std::filesystem;
using support::HttpStandin;
using support::StandinReply;

// Binary mode keeps package bytes unchanged. A file that cannot be opened reads as an empty
// string, so a missing file shows up as a failed comparison in the test and not as an error here.
std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// Returns void because gtest's ASSERT macros need it. A failed assertion leaves only this
// function: the caller carries on, with the test already marked as failed.
void run(std::vector<std::string> argv, const fs::path& dir) {
  support::ProgramCall call;
  call.argv = std::move(argv);
  call.working_dir = dir;
  auto ran = support::run_program(call);
  ASSERT_TRUE(ran) << ran.error();
  ASSERT_EQ(ran->exit_code, 0) << ran->err;
}

// A minisign key pair made with Debian's minisign, unencrypted (-W).
struct MinisignPair {
  MinisignPair(const support::TempDir& dir, std::string name) : folder(dir.make_dir(name)) {
    // The key has no password, so sign() can run later without a prompt.
    run({"minisign", "-G", "-W", "-p", (folder / "key.pub").string(), "-s", (folder / "key.sec").string()}, folder);
    // A minisign public key file holds a comment line and then the key itself. The second getline
    // overwrites the first line, which leaves the key.
    pub_line = [&] {
      std::istringstream lines(read_file(folder / "key.pub"));
      std::string line;
      std::getline(lines, line);
      std::getline(lines, line);
      return line;
    }();
  }
  // The signature file of `file`, whose trusted comment names `version`; legacy signs with the
  // older "Ed" form.
  std::string sign(const fs::path& file, bool legacy = false, std::string_view version = "0.2.0") const {
    std::vector<std::string> argv = {"minisign", "-S", "-s", (folder / "key.sec").string(), "-m", file.string(),
                                     "-x", file.string() + ".minisig", "-t",
                                     "version:" + std::string(version) + " kelm test"};
    if (legacy) argv.push_back("-l");
    run(argv, folder);
    return read_file(file.string() + ".minisig");
  }
  fs::path folder;
  std::string pub_line;
};

TEST(Minisign, VerifiesPrehashedAndLegacySignaturesAndRefusesEveryAlteration) {
  support::TempDir dir;
  MinisignPair pair(dir, "keys");
  MinisignPair other(dir, "other");
  const fs::path file = dir.write_file("package.bin", "the package bytes");
  auto key = read_minisign_key(pair.pub_line);
  ASSERT_TRUE(key) << key.error();

  const std::string prehashed = pair.sign(file);
  EXPECT_TRUE(verify_minisign("the package bytes", prehashed, *key));
  const std::string legacy = pair.sign(file, true);
  EXPECT_TRUE(verify_minisign("the package bytes", legacy, *key));

  EXPECT_EQ(verify_minisign("the package bytes!", prehashed, *key).error(),
            "the update's signature does not verify (minisign)");
  EXPECT_EQ(verify_minisign("the package bytes!", legacy, *key).error(),
            "the update's signature does not verify (minisign)");
  // The bytes are intact here. Only the key differs, and that has its own sentence, apart from the
  // one for altered bytes.
  EXPECT_EQ(verify_minisign("the package bytes", other.sign(file), *key).error(),
            "the update's signature was made with another key");
  // Minisign signs the trusted comment with a second signature. Changing the comment while the
  // package stays the same must therefore fail with the comment's own sentence.
  std::string comment_changed = prehashed;
  comment_changed.replace(comment_changed.find("kelm test"), 9, "kelm TEST");
  EXPECT_EQ(verify_minisign("the package bytes", comment_changed, *key).error(),
            "the trusted comment of the update's signature does not verify (minisign)");
  EXPECT_EQ(verify_minisign("the package bytes", "not a signature", *key).error(),
            "the update's minisign signature is not in minisign's format");
  EXPECT_EQ(read_minisign_key("bm90IGEga2V5").error(), "the update public key is not a minisign public key");
}

TEST(Minisign, AnswersTheTrustedCommentWhoseVersionWordNamesTheSignedVersion) {
  support::TempDir dir;
  MinisignPair pair(dir, "keys");
  const fs::path file = dir.write_file("package.bin", "the package bytes");
  auto key = read_minisign_key(pair.pub_line);
  ASSERT_TRUE(key) << key.error();
  const std::string signature = pair.sign(file, false, "1.4.2");
  EXPECT_EQ(verify_minisign("the package bytes", signature, *key).value_or(""), "version:1.4.2 kelm test");
  // This check takes no package bytes: signature text and key are enough. That makes it possible
  // to refuse an update by its signed version before anything is downloaded.
  EXPECT_EQ(verify_trusted_comment(signature, *key).value_or(""), "version:1.4.2 kelm test");

  struct Case {
    std::string comment;
    std::optional<std::string> version;
  };
  // A version is answered only when exactly one word begins with "version:" and has text right
  // after the colon. Tabs separate words as spaces do, "myversion:0.2.0" does not match, and two
  // version words give nothing instead of the first.
  const Case cases[] = {
      {"version:1.4.2 kelm test", "1.4.2"},
      {"timestamp:1700000000\tfile:kelm.tar.gz\tversion:0.2.0", "0.2.0"},
      {"  version:0.2.0-rc.1  ", "0.2.0-rc.1"},
      {"kelm 0.2.0", std::nullopt},
      {"version: 0.2.0", std::nullopt},
      {"version:0.2.0 version:0.1.0", std::nullopt},
      {"myversion:0.2.0", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.comment);
    EXPECT_EQ(signed_version(c.comment), c.version);
  }
}

TEST(UpdateErrorSentence, MatchesTheKeywordsInOrderIgnoringCase) {
  struct Case {
    std::string failure;
    std::string sentence;
  };
  // The first row holds both "minisign" and "timeout", and the signature sentence must win. A
  // matched failure is kept in parentheses after the sentence, while the last row matches no
  // keyword and comes back unchanged.
  const Case cases[] = {
      {"minisign: bad signature and timeout",
       "The download did not carry Kelm's signature, so it was discarded. Nothing was installed. (minisign: bad "
       "signature and timeout)"},
      {"VERIFICATION failed", "The download did not carry Kelm's signature, so it was discarded. Nothing was "
                              "installed. (VERIFICATION failed)"},
      {"PERMISSION denied",
       "Kelm could not replace itself on disk. If you are running it from a read-only location, move its folder "
       "somewhere you can write to first. (PERMISSION denied)"},
      {"Read-only file system",
       "Kelm could not replace itself on disk. If you are running it from a read-only location, move its folder "
       "somewhere you can write to first. (Read-only file system)"},
      {"operation timed out", "Could not reach updates.kelm.example. (operation timed out)"},
      {"could not connect to 127.0.0.1", "Could not reach updates.kelm.example. (could not connect to 127.0.0.1)"},
      {"DNS error", "Could not reach updates.kelm.example. (DNS error)"},
      {"Download request failed with status: 404 Not Found", "Download request failed with status: 404 Not Found"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.failure);
    EXPECT_EQ(update_error_sentence(c.failure, "updates.kelm.example"), c.sentence);
  }
}

TEST(NewerVersion, ComparesDottedNumbers) {
  EXPECT_TRUE(newer_version("0.2.0", "0.1.9"));
  // Parts compare as numbers: as text, "10" would sort before "9" and this update would be missed.
  EXPECT_TRUE(newer_version("0.10.0", "0.9.0"));
  EXPECT_TRUE(newer_version("1.0.0.1", "1.0.0"));
  EXPECT_FALSE(newer_version("0.1.0", "0.1.0"));
  EXPECT_FALSE(newer_version("0.1.0", "0.2.0"));
}

TEST(NewerVersion, APreReleaseIsOlderThanItsReleaseAndABuildOrdersNothing) {
  struct Case {
    std::string_view a, b;
    bool newer;
  };
  // Pre-release parts are compared one by one: numeric parts by value, so rc.10 follows rc.9, and
  // a word ranks above a number. When one list is the start of the other, the longer is newer. The
  // two rows that set 0.1.0+build.7 against 0.1.0 are false in both directions, which shows that
  // the versions count as equal.
  const Case cases[] = {
      {"0.1.0-rc1", "0.1.0", false},
      {"0.1.0", "0.1.0-rc1", true},
      {"0.1.1-rc1", "0.1.0", true},
      {"0.1.0-rc1", "0.0.9", true},
      {"0.1.0-rc.2", "0.1.0-rc.1", true},
      {"0.1.0-rc.10", "0.1.0-rc.9", true},
      {"0.1.0-rc.1", "0.1.0-rc.1", false},
      {"0.1.0-alpha.1", "0.1.0-alpha", true},
      {"0.1.0-alpha", "0.1.0-alpha.1", false},
      {"0.1.0-beta", "0.1.0-alpha.5", true},
      {"0.1.0-alpha", "0.1.0-1", true},
      {"0.1.0+build.7", "0.1.0", false},
      {"0.1.0", "0.1.0+build.7", false},
      {"0.1.0-rc1+build.7", "0.1.0", false},
      {"0.2.0+build.1", "0.1.0", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.a) + " against " + std::string(c.b));
    EXPECT_EQ(newer_version(c.a, c.b), c.newer);
  }
}

// A scripted update host, an installed program folder and a signed package of a newer one.
class SelfUpdate : public ::testing::Test {
 protected:
  SelfUpdate() : keys_(dir_, "keys") {
    install_ = dir_.make_dir("opt/kelm");
    dir_.write_file("opt/kelm/kelm", "old program");
    const fs::path tree = dir_.make_dir("build/tree");
    dir_.write_file("build/tree/kelm", "new program");
    dir_.write_file("build/tree/share/readme", "docs");
    package_path_ = dir_ / "build/kelm-0.2.0.tar.gz";
    // Packing "." from inside the tree puts kelm and share/readme at the root of the archive, so
    // they land directly in the program folder without a leading build/tree.
    run({"tar", "-czf", package_path_.string(), "-C", tree.string(), "."}, dir_.path());
    package_ = read_file(package_path_);
    signature_ = keys_.sign(package_path_);

    // The doubled braces are literal text here, as this string does not pass through fmt. The
    // updater fills them in, and with the values below the path becomes /v1/linux/x86_64/0.1.0,
    // the one offer() scripts.
    config_.endpoint = host_.base_url() + "/v1/{{target}}/{{arch}}/{{current_version}}";
    config_.public_key = keys_.pub_line;
    config_.current_version = "0.1.0";
    config_.arch = "x86_64";
    config_.install_dir = install_;
    // A sibling of the program folder, not a folder inside it, so staging leaves the installed
    // tree untouched until the swap.
    config_.staging_dir = dir_ / "opt/.kelm.update";
    // Short, so that the tests of stalled and silent hosts end quickly. The 300 ms also appears in
    // their expected sentences, so both must change together.
    config_.request_limit = std::chrono::milliseconds(300);
  }
  // The runtime stops while the host and config its work may use still exist. The variable is
  // process-wide, so leaving it set would put later tests in local-only mode.
  ~SelfUpdate() override {
    runtime_.stop();
    ::unsetenv("KELM_LOCAL_ONLY");
  }

  // The manifest names 0.2.0 whatever the signature says, which lets a test offer a signature made
  // for another version. The date is a JSON value and not a string so that a test can send one of
  // the wrong type.
  void offer(std::string signature, std::string notes = "Faster sync", nlohmann::json pub_date = "2026-03-01") {
    nlohmann::json manifest = {{"version", "0.2.0"},
                               {"notes", notes},
                               {"pub_date", pub_date},
                               {"url", host_.base_url() + "/packages/kelm-0.2.0.tar.gz"},
                               {"signature", signature}};
    host_.script("GET", "/v1/linux/x86_64/0.1.0", support::json_reply(200, manifest.dump()));
  }
  // The package in three chunks, sent without a length.
  void serve_package_chunked(std::string bytes) {
    StandinReply reply;
    // The last chunk takes the remainder of the division. For 10 bytes third is 3, the chunks are
    // 3, 3 and 4 bytes long, and the running count goes 3, 6, 10.
    const std::size_t third = bytes.size() / 3;
  reply.chunks = {{bytes.substr(0, third)}, {bytes.substr(third, third)}, {bytes.substr(2 * third)}};
    host_.script("GET", "/packages/kelm-0.2.0.tar.gz", reply);
  }

  // Runs one install to its end and appends its progress lines to steps without clearing it, so a
  // test that installs twice clears it in between.
  Result<void> install(std::vector<std::string>& steps) {
    // Held through a shared pointer so that copies of the sink lock the same mutex.
    auto mutex = std::make_shared<std::mutex>();
    ProgressSink sink = [&steps, mutex](const command::Json& message) {
      std::lock_guard lock(*mutex);
      steps.push_back(command::to_line(message));
    };
    // get() blocks until the install has finished. The sink refers to the caller's vector, so
    // returning earlier could leave it writing to a vector that is gone.
    return runtime_.spawn_future(run_update_install(runtime_, config_, sink)).get();
  }
  command::Json standing() {
    return write_json(runtime_.spawn_future(run_update_standing(runtime_, config_)).get());
  }

  // Declaration order matters: keys_ makes its folder inside dir_ and so must come after it, and
  // runtime_ comes last so that it is destroyed before the config and host.
  support::TempDir dir_;
  MinisignPair keys_;
  fs::path install_;
  fs::path package_path_;
  std::string package_;
  std::string signature_;
  HttpStandin host_;
  UpdaterConfig config_;
  runtime::Runtime runtime_;
};

TEST_F(SelfUpdate, InstallReportsProgressInOrderStagesPrivatelyAndSwapsInAtRelaunch) {
  offer(signature_);
  serve_package_chunked(package_);
  std::vector<std::string> steps;
  auto installed = install(steps);
  ASSERT_TRUE(installed) << installed.error();
  const std::size_t third = package_.size() / 3;
  // The count in "got" is the running total and not the size of one chunk. The total stays null
  // throughout because a chunked answer announces no length.
  EXPECT_EQ(steps, (std::vector<std::string>{
                       R"({"step":"started","total":null})",
                       fmt::format(R"({{"step":"downloading","got":{},"total":null}})", third),
                       fmt::format(R"({{"step":"downloading","got":{},"total":null}})", 2 * third),
                       fmt::format(R"({{"step":"downloading","got":{},"total":null}})", package_.size()),
                       R"({"step":"installing"})",
                       R"({"step":"installed","version":"0.2.0"})",
                   }));
  EXPECT_EQ(host_.requests().front().path, "/v1/linux/x86_64/0.1.0");
  // Staged, not yet in place; the staging folder is private.
  EXPECT_EQ(read_file(install_ / "kelm"), "old program");
  struct stat info {};
  ASSERT_EQ(::stat(config_.staging_dir.c_str(), &info), 0);
  // The mask drops the file type bits and leaves the permissions: full access for the owner, none
  // for group or others.
  EXPECT_EQ(info.st_mode & 0777, 0700u);

  // Installing only stages the new tree. This separate call puts it in place and answers true when
  // it did so.
  auto applied = apply_staged_update(config_);
  ASSERT_TRUE(applied) << applied.error();
  EXPECT_TRUE(*applied);
  EXPECT_EQ(read_file(install_ / "kelm"), "new program");
  EXPECT_EQ(read_file(install_ / "share/readme"), "docs");
  EXPECT_EQ(read_file(dir_ / "opt/kelm.previous/kelm"), "old program");
  // The first call used up the staged update, so a second finds nothing to apply and answers
  // false, which is not an error.
  EXPECT_FALSE(*apply_staged_update(config_));
}

// The restart an installed update asks for, in a child process of its own: asking ends the loop as
// SIGTERM does, and once the loop's exit steps are done the installed program takes the process's
// place with the command line the loop set; a program that cannot start is said so.
TEST(Relaunch, EndsTheLoopThenTheInstalledProgramTakesThePlaceWithTheSameArguments) {
  support::TempDir dir;
  const fs::path install = dir.make_dir("opt/kelm");
  const fs::path seen = dir / "seen";
  // A shell script plays the installed program. It records its arguments and exits with 7, a code
  // the child below never uses itself, so seeing 7 proves that the script really took over the
  // process.
  dir.write_file("opt/kelm/kelm", "#!/bin/sh\nprintf '%s ' \"$@\" > '" + seen.string() + "'\nexit 7\n");
  ASSERT_EQ(::chmod((install / "kelm").c_str(), 0755), 0);
  EXPECT_EQ(relaunch_if_asked(install), std::nullopt) << "nothing happens before a restart is asked";

  // Runs in a fork because a successful relaunch replaces the whole process, which would otherwise
  // be the test runner. The exit code tells the outcome: 7 from the script, 5 for the expected
  // failure sentence, 90 for a failed wait or another signal, 91 for any other return.
  const auto restart_in_child = [](const fs::path& folder) {
    const pid_t child = ::fork();
    if (child == 0) {
      sigset_t end;
      sigemptyset(&end);
      sigaddset(&end, SIGTERM);
      // SIGTERM must be blocked before the restart is asked for. It then stays pending until
      // sigwait takes it; unblocked, its default action would kill the child first.
      pthread_sigmask(SIG_BLOCK, &end, nullptr);
      // The first entry is the program's own name, which a shell script does not see among its
      // arguments. That is why the recorded text starts at --serve.
      set_relaunch_command({"kelm", "--serve", "--port", "0"});
      ask_relaunch();
      int got = 0;
      if (sigwait(&end, &got) != 0 || got != SIGTERM) _exit(90);
      const auto failed = relaunch_if_asked(folder);
      // Reached only when the program could not be started, since a successful start does not
      // return. _exit skips the exit handlers and buffered output the child copied from the test
      // runner.
      _exit(failed && failed->starts_with("Kelm could not start again: ") ? 5 : 91);
    }
    int status = 0;
    EXPECT_EQ(::waitpid(child, &status, 0), child);
    // A child killed by a signal has no exit code and gives -1, which matches none of the expected
    // values.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  };
  EXPECT_EQ(restart_in_child(install), 7);
  // The script prints a space after each argument, hence the one at the end.
  EXPECT_EQ(read_file(seen), "--serve --port 0 ");
  EXPECT_EQ(restart_in_child(dir / "nowhere"), 5);
}

TEST_F(SelfUpdate, AManifestThatCannotBeReadIsTheUpdateServersAndNotTheReadersWords) {
  host_.script("GET", "/v1/linux/x86_64/0.1.0", support::text_reply(200, "<html>busy</html>"));
  std::vector<std::string> steps;
  auto installed = install(steps);
  ASSERT_FALSE(installed);
  EXPECT_NE(
      installed.error().find(
          "The update server sent an answer Kelm could not read. Kelm will try again shortly."),
      std::string::npos)
      << installed.error();
  EXPECT_EQ(installed.error().find("line 1"), std::string::npos) << installed.error();
  EXPECT_EQ(read_file(install_ / "kelm"), "old program");
}

TEST_F(SelfUpdate, AnnouncedLengthIsTheTotalOfEveryMessage) {
  offer(signature_);
  host_.script("GET", "/packages/kelm-0.2.0.tar.gz", support::text_reply(200, package_));
  std::vector<std::string> steps;
  ASSERT_TRUE(install(steps));
  // The shortest run is started, one downloading, installing and installed. How many downloading
  // messages there are depends on how the body arrives, so the last one is found by counting back
  // from the end: with four messages, index 1.
  ASSERT_GE(steps.size(), 4u);
  EXPECT_EQ(steps.front(), fmt::format(R"({{"step":"started","total":{}}})", package_.size()));
  EXPECT_EQ(steps[steps.size() - 3],
            fmt::format(R"({{"step":"downloading","got":{},"total":{}}})", package_.size(), package_.size()));
}

TEST_F(SelfUpdate, APackageWhoseSignatureDoesNotVerifyIsDiscardedAndNothingIsInstalled) {
  MinisignPair stranger(dir_, "stranger");
  // This overwrites the signature file on disk, but signature_ still holds the text of the right
  // one for the second half of the test.
  offer(stranger.sign(package_path_));
  serve_package_chunked(package_);
  std::vector<std::string> steps;
  auto installed = install(steps);
  EXPECT_EQ(installed.error(),
            "The download did not carry Kelm's signature, so it was discarded. Nothing was installed. (the update's "
            "signature was made with another key)");
  EXPECT_TRUE(steps.empty()) << "a signature of another key is refused before the download";
  EXPECT_EQ(read_file(install_ / "kelm"), "old program");
  EXPECT_FALSE(fs::exists(config_.staging_dir / "staged.json"));

  // A package changed after signing is refused the same way.
  offer(signature_);
  std::string altered = package_;
  // Flips a single bit and keeps the length. Key and trusted comment still match, so this package
  // passes the early check and is refused only once its bytes are verified.
  altered.back() ^= 1;
  serve_package_chunked(altered);
  steps.clear();
  EXPECT_EQ(install(steps).error(),
            "The download did not carry Kelm's signature, so it was discarded. Nothing was installed. (the update's "
            "signature does not verify (minisign))");
  EXPECT_EQ(read_file(install_ / "kelm"), "old program");
}

TEST_F(SelfUpdate, AStalledDownloadEndsWithoutInstallingAndARefusedOneSaysItsStatus) {
  offer(signature_);
  StandinReply stalled;
  // Ten bytes arrive and then the host goes quiet without closing, so only the request limit can
  // end the download. The progress already reported stays in steps.
  stalled.chunks = {{package_.substr(0, 10)}};
  stalled.hold = support::Hold::kAfterHead;
  host_.script("GET", "/packages/kelm-0.2.0.tar.gz", stalled);
  std::vector<std::string> steps;
  EXPECT_EQ(install(steps).error(),
            "Could not reach 127.0.0.1. (timed out: the request to 127.0.0.1 took longer than 300 ms)");
  EXPECT_EQ(steps, (std::vector<std::string>{R"({"step":"started","total":null})",
                                             R"({"step":"downloading","got":10,"total":null})"}));
  EXPECT_EQ(read_file(install_ / "kelm"), "old program");

  host_.script("GET", "/packages/kelm-0.2.0.tar.gz", support::text_reply(404, "gone"));
  steps.clear();
  EXPECT_EQ(install(steps).error(), "Download request failed with status: 404 Not Found");
  // A refused request does not even report "started": that message waits for an answer with a
  // usable status.
  EXPECT_TRUE(steps.empty());
}

// Whoever answers the manifest may name any version: a package genuinely signed for an older one
// is refused before anything is downloaded.
TEST_F(SelfUpdate, ASignedOlderPackageOfferedAsNewerIsRefusedBeforeItsDownload) {
  // The same bytes under another name. Their signatures are genuine, so only the version in the
  // trusted comment can give the refusal.
  const fs::path older = dir_.write_file("build/kelm-0.1.5.tar.gz", package_);
  struct Case {
    std::string what;
    std::string signature;
    std::string error;
  };
  const Case cases[] = {
      {"signed for an older version", keys_.sign(older, false, "0.1.5"),
       "The download did not carry Kelm's signature, so it was discarded. Nothing was installed. (the update's "
       "signature is for version 0.1.5, not for the 0.2.0 the update host offered (minisign))"},
      {"signed for no version", keys_.sign(older, false, "") ,
       "The download did not carry Kelm's signature, so it was discarded. Nothing was installed. (the update's "
       "signature does not name the version it signs (minisign))"},
  };
  // The package is really on offer, so the check of the request log at the end shows that the
  // updater chose not to fetch it.
  serve_package_chunked(package_);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    offer(c.signature);
    std::vector<std::string> steps;
    EXPECT_EQ(install(steps).error(), c.error);
    EXPECT_TRUE(steps.empty());
    EXPECT_EQ(read_file(install_ / "kelm"), "old program");
    EXPECT_FALSE(fs::exists(config_.staging_dir / "staged.json"));
  }
  for (const auto& request : host_.requests()) EXPECT_NE(request.path, "/packages/kelm-0.2.0.tar.gz");
}

// A server on 127.0.0.1 that answers every request with a chunked body that never ends, until the
// client goes away.
class EndlessBody {
 public:
  // Port 0 lets the system pick a free port, and getsockname reads back which one it was. The
  // thread starts last, when the socket already listens. If the setup fails the test is marked as
  // failed and no thread is started.
  EndlessBody() {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(listener_, 8) != 0 ||
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
      ADD_FAILURE() << "the endless server cannot listen";
      return;
    }
    port_ = ntohs(address.sin_port);
    thread_ = std::thread([this] { serve(); });
  }
  // Shutting the listener down wakes the thread out of accept4, which then fails and ends serve().
  // The join comes before the close so that the thread cannot use a descriptor number that has
  // been given away again.
  ~EndlessBody() {
    ::shutdown(listener_, SHUT_RDWR);
    if (thread_.joinable()) thread_.join();
    ::close(listener_);
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/packages/kelm-0.2.0.tar.gz"; }

 private:
  void serve() {
    for (;;) {
      const int connection = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (connection < 0) return;
      // Ten seconds for each read and write, so a client that stays connected but does nothing
      // cannot hold the thread, and with it the destructor's join, for ever.
      const timeval limit{10, 0};
      ::setsockopt(connection, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
      ::setsockopt(connection, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
      std::string request;
      char buffer[4096];
      while (request.find("\r\n\r\n") == std::string::npos) {
        const ssize_t n = ::recv(connection, buffer, sizeof buffer, 0);
        if (n <= 0) break;
        request.append(buffer, static_cast<std::size_t>(n));
      }
      const std::string head = "HTTP/1.1 200 OK\r\nContent-Type: application/gzip\r\nTransfer-Encoding: chunked\r\n\r\n";
      // Chunk sizes are written in hex: 10000 is 65536 bytes, so sixteen chunks make 1 MiB. The
      // zero-length chunk that would end the body is never sent.
      const std::string chunk = "10000\r\n" + std::string(0x10000, 'x') + "\r\n";
      // Without MSG_NOSIGNAL, writing to a client that has hung up would raise SIGPIPE and end the
      // test process.
      bool open = ::send(connection, head.data(), head.size(), MSG_NOSIGNAL) > 0;
      while (open) {
        // A short count is treated like an error: the client left or the time limit struck partway
        // through a chunk.
        open = ::send(connection, chunk.data(), chunk.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(chunk.size());
      }
      ::close(connection);
    }
  }

  int listener_ = -1;
  std::uint16_t port_ = 0;
  std::thread thread_;
};

TEST_F(SelfUpdate, APackageBeyondTheSizeBoundIsRefusedWhetherAnnouncedOrEndless) {
  config_.max_package_bytes = std::uint64_t{1} << 20;
  const std::string sentence =
      "The update package is larger than 1 MiB, more than any Kelm release, so it was not downloaded. Nothing was "
      "installed.";
  // Raised well above the fixture's 300 ms so that the size bound ends these downloads and not the
  // clock.
  config_.request_limit = std::chrono::seconds(20);

  // Announced: refused on its head, before a byte of the body is kept.
  offer(signature_);
  // One byte over the bound, 1048577 against 1048576, so the comparison is tested right at its
  // edge.
  host_.script("GET", "/packages/kelm-0.2.0.tar.gz", support::text_reply(200, std::string((1 << 20) + 1, 'x')));
  std::vector<std::string> steps;
  EXPECT_EQ(install(steps).error(), sentence);
  EXPECT_TRUE(steps.empty());

  // Endless: refused once it outgrows the bound, long before any time limit.
  EndlessBody endless;
  // Sends no notes and no date, which the updater must accept as missing.
  nlohmann::json manifest = {{"version", "0.2.0"}, {"url", endless.url()}, {"signature", signature_}};
  host_.script("GET", "/v1/linux/x86_64/0.1.0", support::json_reply(200, manifest.dump()));
  steps.clear();
  EXPECT_EQ(install(steps).error(), sentence);
  ASSERT_FALSE(steps.empty());
  const auto last = nlohmann::json::parse(steps.back());
  EXPECT_EQ(last["step"], "downloading");
  // Progress may be reported up to the bound, but the piece that crosses it must not be reported.
  EXPECT_LE(last["got"].get<std::uint64_t>(), std::uint64_t{1} << 20);
  EXPECT_EQ(read_file(install_ / "kelm"), "old program");
  EXPECT_FALSE(fs::exists(config_.staging_dir / "staged.json"));
}

// The package will run: it is fetched over https, plain http only from this machine's own
// loopback address, and no redirect changes the scheme.
TEST_F(SelfUpdate, APackageAddressThatIsNotHttpsIsRefusedAndARedirectKeepsItsScheme) {
  const std::string refused =
      "The update host named a package address that is not https, so nothing was downloaded. Nothing was installed.";
  struct Case {
    std::string url;
    std::string error;  // empty: installed
  };
  // The plain http rows are refused for their host, the others for their scheme or the lack of
  // one. The row that installs must stay last: it leaves staged.json behind, and each refused row
  // checks that this file does not exist.
  const Case cases[] = {
      {"http://updates.kelm.example/packages/kelm-0.2.0.tar.gz", refused},
      {"http://10.0.0.1/packages/kelm-0.2.0.tar.gz", refused},
      {"ftp://127.0.0.1/packages/kelm-0.2.0.tar.gz", refused},
      {"file:///etc/passwd", refused},
      {"//updates.kelm.example/kelm.tar.gz", refused},
      {host_.base_url() + "/packages/moved-to-https", "the server at 127.0.0.1 redirected to an address of another scheme"},
      {host_.base_url() + "/packages/moved", ""},
  };
  // The target is the same host and port, so the change of scheme is the only reason to refuse it.
  StandinReply to_https = support::text_reply(302, "");
  to_https.headers.push_back({"Location", "https://127.0.0.1:" + std::to_string(host_.port()) + "/packages/kelm-0.2.0.tar.gz"});
  host_.script("GET", "/packages/moved-to-https", to_https);
  StandinReply moved = support::text_reply(302, "");
  moved.headers.push_back({"Location", "/packages/kelm-0.2.0.tar.gz"});
  host_.script("GET", "/packages/moved", moved);
  serve_package_chunked(package_);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    nlohmann::json manifest = {{"version", "0.2.0"}, {"url", c.url}, {"signature", signature_}};
    host_.script("GET", "/v1/linux/x86_64/0.1.0", support::json_reply(200, manifest.dump()));
    std::vector<std::string> steps;
    auto installed = install(steps);
    if (c.error.empty()) {
      EXPECT_TRUE(installed) << installed.error();
    } else {
      EXPECT_EQ(installed.error(), c.error);
      EXPECT_TRUE(steps.empty());
      EXPECT_FALSE(fs::exists(config_.staging_dir / "staged.json"));
    }
  }
}

TEST_F(SelfUpdate, StandingTellsReadyCurrentAndUnreachable) {
  // Notes of nothing but white space and a date that is not a string both become null, and the
  // update still counts as ready.
  offer(signature_, "  \n ", 20260301);
  EXPECT_EQ(command::to_line(standing()),
            R"({"state":"ready","version":"0.2.0","current":"0.1.0","notes":null,"date":null})");
  offer(signature_);
  EXPECT_EQ(command::to_line(standing()),
            R"({"state":"ready","version":"0.2.0","current":"0.1.0","notes":"Faster sync","date":"2026-03-01"})");

  // Status 204 is how the host says there is nothing newer. The standing reports that as a state,
  // while an install turns it into an error sentence.
  host_.script("GET", "/v1/linux/x86_64/0.1.0", support::text_reply(204, ""));
  EXPECT_EQ(command::to_line(standing()), R"({"state":"current","version":"0.1.0"})");
  std::vector<std::string> steps;
  EXPECT_EQ(install(steps).error(), "Kelm is already up to date.");
  EXPECT_TRUE(steps.empty());

  StandinReply silent;
  silent.hold = support::Hold::kSilent;
  host_.script("GET", "/v1/linux/x86_64/0.1.0", silent);
  // The x in the raw string delimiters is needed because the text itself contains a parenthesis
  // followed by a quote, which would end a plain raw string.
  EXPECT_EQ(command::to_line(standing()),
            R"x({"state":"unreachable","version":"0.1.0","why":"Could not reach 127.0.0.1. (timed out: the request )x"
            R"x(to 127.0.0.1 took longer than 300 ms)"})x");
}

TEST_F(SelfUpdate, WithoutAKeyNoCheckIsMade) {
  config_.public_key = "";
  EXPECT_EQ(command::to_line(standing()),
            R"({"state":"unreachable","version":"0.1.0","why":"Kelm cannot check for updates: no update public key )"
            R"(is configured"})");
  std::vector<std::string> steps;
  EXPECT_EQ(install(steps).error(), "Kelm cannot check for updates: no update public key is configured");
  // The empty request log shows that the refusal comes before the manifest is fetched, for the
  // standing and the install alike.
  EXPECT_TRUE(host_.requests().empty());
}

TEST_F(SelfUpdate, LocalOnlyModeNeitherChecksNorInstalls) {
  // An update is on offer, so the empty request log below comes from the mode and not from a lack
  // of anything to fetch.
  offer(signature_);
  ::setenv("KELM_LOCAL_ONLY", "on", 1);
  EXPECT_EQ(command::to_line(standing()),
            R"({"state":"idle","version":"0.1.0","why":"local-only mode — Kelm is not asked whether there is a )"
            R"(newer one"})");
  std::vector<std::string> steps;
  EXPECT_EQ(install(steps).error(), "Local-only mode is on, so Kelm does not download or install updates.");
  EXPECT_TRUE(host_.requests().empty());
}

}  // namespace
}  // namespace kelm::app
