#pragma once
// The built kelm program for the tests that drive it as tests, scripts and the page do: a private
// home for each test, and one call or a run of lines on standard input.

#include <gtest/gtest.h>

#include <cstddef>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "support/kelm_process.h"
#include "support/temp_dir.h"

namespace kelm::app::testing {

class KelmBinary : public ::testing::Test {
 protected:
  KelmBinary() : env_(support::kelm_environment(dir_.path())) {}

  support::KelmRun run(const std::vector<std::string>& args, std::string input = "") {
    auto ran = support::run_kelm(args, env_, std::move(input));
    EXPECT_TRUE(ran) << ran.error();
    return ran.value_or(support::KelmRun{});
  }

  support::TempDir dir_;
  support::Environment env_;
};

// Arguments nested deeper than the strict reader's limit: each level one more open bracket.
inline std::string nested(std::string_view prefix, std::size_t depth, std::string_view suffix) {
  return std::string(prefix) + std::string(depth, '[') + std::string(depth, ']') + std::string(suffix);
}

}  // namespace kelm::app::testing
