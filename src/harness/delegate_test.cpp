#include "harness/delegate.h"

#include <gtest/gtest.h>

#include <future>
#include <memory>

#include "harness/run_registry.h"
#include "runtime/runtime.h"

namespace kelm::harness {
namespace {

using namespace std::chrono_literals;

bool wait_in_runtime(std::shared_ptr<RunControl> control, std::string call_id, std::chrono::milliseconds limit,
                     std::function<void()> meanwhile) {
  runtime::Runtime runtime;
  // The question is put to the founder once it is filed: only then may an answer come.
  auto asked = std::make_shared<std::promise<void>>();
  std::future<void> filed = asked->get_future();
  auto answer = runtime.spawn_future(wait_for_answer(control, call_id, limit, [asked] { asked->set_value(); }));
  filed.wait_for(30s);
  meanwhile();
  return answer.get();
}

TEST(WaitForAnswer, DeliversTheFoundersAnswerOnce) {
  auto control = std::make_shared<RunControl>("r");
  EXPECT_TRUE(wait_in_runtime(control, "c1", 10s, [&] {
    EXPECT_FALSE(control->answer_approval("wrong", true));
    EXPECT_TRUE(control->answer_approval("c1", true));
    EXPECT_FALSE(control->answer_approval("c1", false));
  }));
  EXPECT_FALSE(wait_in_runtime(control, "c2", 10s, [&] { control->answer_approval("c2", false); }));
}

TEST(WaitForAnswer, EndsUnapprovedWhenTheLimitPassesOrTheQuestionIsReplaced) {
  auto control = std::make_shared<RunControl>("r");
  EXPECT_FALSE(wait_in_runtime(control, "late", 50ms, [] {}));
  EXPECT_FALSE(control->answer_approval("zzz", true));
  // A newer question under the same id drops the older one, which stops waiting at once.
  const auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(wait_in_runtime(control, "same", 10s, [&] { control->wait_for_approval("same", [](bool) {}); }));
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
}

}  // namespace
}  // namespace kelm::harness
