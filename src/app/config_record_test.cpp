#include "app/config_record.h"

#include <pthread.h>

#include <gtest/gtest.h>

#include <stdexcept>

namespace kelm::app {
namespace {

TEST(ConfigRecord, IsBuiltOnAThreadWithAnEightMebibyteStack) {
  std::size_t stack = 0;
  std::optional<ConfigRecord> record;
  auto built = build_on_own_thread(
      [&] {
        pthread_attr_t attr;
        pthread_getattr_np(pthread_self(), &attr);
        pthread_attr_getstacksize(&attr, &stack);
        pthread_attr_destroy(&attr);
        return build_config_record();
      },
      record);
  EXPECT_EQ(built, ConfigBuild::kBuilt);
  ASSERT_TRUE(record);
  EXPECT_EQ(record->window_label, "main");
  EXPECT_GE(stack, kConfigStackBytes);
}

TEST(ConfigRecord, ABuildThatEndsAbnormallyIsReportedAsFailed) {
  std::optional<ConfigRecord> record;
  auto built = build_on_own_thread([]() -> ConfigRecord { throw std::runtime_error("broken asset table"); }, record);
  EXPECT_EQ(built, ConfigBuild::kFailed);
  EXPECT_FALSE(record);
}

}  // namespace
}  // namespace kelm::app
