/*
 * Checks the choice of the instance folder, the hand-over between two claims made in one process,
 * the take-over after the first listener is gone, and the filtering of links. Each test works in
 * its own temporary folder, so the locks of different tests do not meet.
 */
#include "app/single_instance.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>

#include "app/app.h"
#include "runtime/runtime.h"
#include "support/recording_host.h"
#include "support/temp_dir.h"

namespace kelm::app {
namespace {

TEST(InstanceFolder, UsesTheRuntimeFolderOrAPrivateOneInTmp) {
  support::TempDir dir;
  auto runtime_dir = instance_folder("/run/user/1000", dir.path());
  ASSERT_TRUE(runtime_dir);
  EXPECT_EQ(*runtime_dir, std::filesystem::path("/run/user/1000"));

  auto fallback = instance_folder(nullptr, dir.path());
  ASSERT_TRUE(fallback) << fallback.error();
  EXPECT_EQ(*fallback, dir / ("kelm-" + std::to_string(::geteuid())));
  struct stat info{};
  ASSERT_EQ(::stat(fallback->c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0700u);

  // A folder others can enter is not used.
  ::chmod(fallback->c_str(), 0755);
  // A relative value leads to the same fallback folder, whose mode is now 0755, so the group and
  // other bits get it refused.
  auto open = instance_folder("relative", dir.path());
  ASSERT_FALSE(open);
  EXPECT_EQ(open.error(), fallback->string() + " is not a private folder of this user");
}

TEST(SingleInstance, ASecondClaimHandsItsLaunchToTheFirst) {
  support::TempDir dir;
  // The lock is free, so this claim's own empty launch is not sent anywhere.
  auto first = claim_single_instance(dir.path(), {});
  ASSERT_TRUE(first) << first.error();
  ASSERT_NE(first->listener, nullptr);

  // Guards launches, which the callback fills on the listener's thread.
  std::mutex mutex;
  std::condition_variable arrived;
  std::vector<SecondLaunch> launches;
  first->listener->start([&](SecondLaunch launch) {
    std::lock_guard lock(mutex);
    launches.push_back(std::move(launch));
    arrived.notify_all();
  });

  // flock belongs to the open file, so a second open in the same process is locked out just as
  // another process would be.
  auto second = claim_single_instance(dir.path(), {{"/usr/bin/kelm", "app.kelm.desktop://x"}, "/home/f"});
  ASSERT_TRUE(second) << second.error();
  EXPECT_EQ(second->listener, nullptr);

  // The acknowledgement is sent before the callback runs, so the second claim can return before
  // the launch is in the list.
  std::unique_lock lock(mutex);
  ASSERT_TRUE(arrived.wait_for(lock, std::chrono::seconds(10), [&] { return !launches.empty(); }));
  EXPECT_EQ(launches[0].args, (std::vector<std::string>{"/usr/bin/kelm", "app.kelm.desktop://x"}));
  EXPECT_EQ(launches[0].working_folder, "/home/f");
}

// The listener is destroyed without having been started, which must still free the lock and the
// socket path.
TEST(SingleInstance, TheNextStartAfterTheFirstEndedBecomesTheInstance) {
  support::TempDir dir;
  {
    auto first = claim_single_instance(dir.path(), {});
    ASSERT_TRUE(first);
    ASSERT_NE(first->listener, nullptr);
  }
  auto again = claim_single_instance(dir.path(), {});
  ASSERT_TRUE(again) << again.error();
  EXPECT_NE(again->listener, nullptr);
}

TEST(SingleInstance, OnlySchemeLinksBecomeOneDeepLinkEventAndTheWindowIsRaised) {
  runtime::Runtime runtime;
  support::RecordingHost host;
  App app(runtime, host);

  // The first entry looks like a link but stands in the program's place, so it is dropped. Of the
  // rest only the upper-case one has the scheme, and it keeps its spelling.
  on_second_instance(app, {{"app.kelm.desktop:/oauth", "--serve", "APP.KELM.DESKTOP://oauth/callback?code=1",
                            "https://x.example", "app.kelm.desktopx://no"},
                           "/"});
  on_second_instance(app, {{"/usr/bin/kelm", "https://x.example"}, "/"});
  runtime.stop();

  auto emitted = host.emitted();
  ASSERT_EQ(emitted.size(), 1u);
  EXPECT_EQ(emitted[0].event, "deep-link://new-url");
  // The first argument is the program path, never a link.
  EXPECT_EQ(emitted[0].payload, command::Json::array({"APP.KELM.DESKTOP://oauth/callback?code=1"}));
  // Both launches raise the window, including the one without a link.
  EXPECT_EQ(host.raised(), 2);
}

}  // namespace
}  // namespace kelm::app
