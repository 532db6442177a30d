#include "app/cli.h"

#include <gtest/gtest.h>

namespace kelm::app {
namespace {

TEST(CommandLine, ReadsModesAndTheirArguments) {
  auto call = parse_command_line({"--call", "model_catalogue", "{\"a\":1}"});
  ASSERT_TRUE(call);
  EXPECT_EQ(call->mode, Mode::kCall);
  EXPECT_EQ(call->call_name, "model_catalogue");
  EXPECT_EQ(call->call_args, "{\"a\":1}");

  auto bare = parse_command_line({"--call", "session"});
  ASSERT_TRUE(bare);
  EXPECT_EQ(bare->call_args, "{}");

  auto serve = parse_command_line({"--serve", "--port", "8123", "app.kelm.desktop://oauth/callback?code=x"});
  ASSERT_TRUE(serve);
  EXPECT_EQ(serve->mode, Mode::kServe);
  EXPECT_EQ(serve->port, 8123);
  ASSERT_EQ(serve->rest.size(), 1u);
}

TEST(CommandLine, RefusesBadValuesQuotingThem) {
  EXPECT_EQ(parse_command_line({"--port", "80x"}).error(), "--port takes a number from 1 to 65535, not \"80x\"");
  EXPECT_EQ(parse_command_line({"--port", "0"}).error(), "--port takes a number from 1 to 65535, not \"0\"");
  EXPECT_EQ(parse_command_line({"--call"}).error(), "--call needs a command name");
}

TEST(CommandLine, HelpNamesEveryMode) {
  auto text = help_text();
  for (const char* word : {"--serve", "--call", "--calls", "--version", "--help", "KELM_LOCAL_ONLY=1"}) {
    EXPECT_NE(text.find(word), std::string::npos) << word;
  }
  EXPECT_EQ(version_text().rfind("kelm ", 0), 0u);
}

}  // namespace
}  // namespace kelm::app
