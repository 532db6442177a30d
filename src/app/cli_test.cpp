/*
 * Checks the command-line parser and the help and version texts: arguments go in as a list, and
 * the tests compare the fields that come out or the exact error sentence. Two of the refusal tests
 * run through tables, where a new bad input is one more row. Since whole messages are compared,
 * rewording one in the parser means changing it here too.
 */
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
  // With no JSON after the name the parser supplies an empty object, not an empty string.
  EXPECT_EQ(bare->call_args, "{}");

  auto serve = parse_command_line({"--serve", "--port", "8123", "app.kelm.desktop://oauth/callback?code=x"});
  ASSERT_TRUE(serve);
  EXPECT_EQ(serve->mode, Mode::kServe);
  EXPECT_EQ(serve->port, 8123);
  ASSERT_EQ(serve->rest.size(), 1u);
}

TEST(CommandLine, RefusesBadValuesQuotingThem) {
  // The number in "80x" is read as 80 and the leftover x fails it; "0" is read in full and fails
  // on the range.
  EXPECT_EQ(parse_command_line({"--port", "80x"}).error(), "--port takes a number from 1 to 65535, not \"80x\"");
  EXPECT_EQ(parse_command_line({"--port", "0"}).error(), "--port takes a number from 1 to 65535, not \"0\"");
  EXPECT_EQ(parse_command_line({"--call"}).error(), "--call needs a command name");
}

// A limit given on the command line reaches the program as its own; unset, none is given and each
// subsystem keeps its own.
TEST(CommandLine, ReadsLimitsInMillisecondsAndRefusesOthers) {
  using std::chrono::milliseconds;
  auto none = parse_command_line({"--serve"});
  ASSERT_TRUE(none);
  // A limit that was not given is empty rather than zero, so each of the three tests as false.
  EXPECT_FALSE(none->limits.model_call || none->limits.quest_run || none->limits.imap_idle);

  // The mode stands between two limits, which shows that a limit uses up its own number and leaves
  // the mode alone.
  auto all = parse_command_line({"--model-wait-ms", "3000", "--calls", "--quest-run-limit-ms",
                                 "4000", "--imap-idle-ms", "1"});
  ASSERT_TRUE(all) << all.error();
  EXPECT_EQ(all->mode, Mode::kCalls);
  EXPECT_EQ(all->limits.model_call, milliseconds(3000));
  EXPECT_EQ(all->limits.quest_run, milliseconds(4000));
  EXPECT_EQ(all->limits.imap_idle, milliseconds(1));

  // After a call's JSON, as before it.
  auto call = parse_command_line({"--call", "session", "{}", "--model-wait-ms", "250"});
  ASSERT_TRUE(call) << call.error();
  EXPECT_EQ(call->call_args, "{}");
  EXPECT_EQ(call->limits.model_call, milliseconds(250));

  struct Case {
    std::vector<std::string> args;
    std::string error;
  };
  // The rows cover a missing value, numbers below 1, characters left after the digits and a number
  // that does not fit in 64 bits.
  const Case cases[] = {
      {{"--model-wait-ms"}, "--model-wait-ms needs a number of milliseconds"},
      {{"--quest-run-limit-ms", "0"},
       "--quest-run-limit-ms takes a whole number of milliseconds above 0, not \"0\""},
      {{"--imap-idle-ms", "-5"},
       "--imap-idle-ms takes a whole number of milliseconds above 0, not \"-5\""},
      {{"--model-wait-ms", "3s"},
       "--model-wait-ms takes a whole number of milliseconds above 0, not \"3s\""},
      {{"--model-wait-ms", "99999999999999999999"},
       "--model-wait-ms takes a whole number of milliseconds above 0, not \"99999999999999999999\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args.back());
    auto line = parse_command_line(c.args);
    ASSERT_FALSE(line);
    EXPECT_EQ(line.error(), c.error);
  }
}

TEST(CommandLine, RefusesAnOptionItDoesNotKnow) {
  struct Case {
    std::vector<std::string> args;
    std::string error;
  };
  // The option in the third row ends in a character that only looks like the letter e, so it does
  // not equal --serve; retyped in plain ASCII it would parse and the test would fail. In the last
  // two rows the argument after "session" starts with two dashes, so it is read as an option and
  // not as the call's JSON.
  const Case cases[] = {
      {{"--bogus"}, "unknown option \"--bogus\""},
      {{"--serve", "-x"}, "unknown option \"-x\""},
      {{"--servе"}, "unknown option \"--servе\""},
      {{"--call", "session", "--port"}, "--port needs a number"},
      {{"--call", "session", "--verbose"}, "unknown option \"--verbose\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args.back());
    auto line = parse_command_line(c.args);
    ASSERT_FALSE(line);
    EXPECT_EQ(line.error(), c.error);
  }
  // A deep link, and a lone "-", are not options.
  auto link = parse_command_line({"app.kelm.desktop://open?from=x", "-"});
  ASSERT_TRUE(link) << link.error();
  EXPECT_EQ(link->rest.size(), 2u);
}

TEST(CommandLine, HelpNamesEveryMode) {
  auto text = help_text();
  for (const char* word : {"--serve", "--call", "--calls", "--version", "--help", "KELM_LOCAL_ONLY=1",
                           "--model-wait-ms", "--quest-run-limit-ms", "--imap-idle-ms"}) {
    EXPECT_NE(text.find(word), std::string::npos) << word;
  }
  // A backward search from position 0 can match only at the start, so this tests for a prefix.
  EXPECT_EQ(version_text().rfind("kelm ", 0), 0u);
}

}  // namespace
}  // namespace kelm::app
