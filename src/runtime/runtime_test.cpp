/*
 * Exercises a coroutine runtime with GoogleTest: blocking sections on workers, the blocking pool,
 * reports of failed tasks, channels, timers and cancellation. A typical test builds a Runtime,
 * spawns a small coroutine on it and takes the result back through a std::future, so that the
 * expectations run on the test thread. Coroutines that observe several things return them in a
 * small struct. Many of them hold references or pointers to the test's locals, so a test has to
 * wait for its tasks before those locals go out of scope. Promises and shared futures fix the
 * order of events between the test thread, the workers and the pool.
 */
#include "runtime/runtime.h"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/strand.hpp>
#include <boost/system/system_error.hpp>

namespace kelm::runtime {
namespace {

using namespace std::chrono_literals;

// Only a safety net against a hang: every test proves its point by ordering, not by time.
constexpr auto kSafety = 60s;

// Waits for a task with the safety limit and returns its value; an exception stored by the task is
// rethrown here by get().
template <class T>
T get_within_safety(std::future<T>& future) {
  if (future.wait_for(kSafety) != std::future_status::ready) {
    ADD_FAILURE() << "the task did not finish";
    // There is no T to return at this point, and get() would block on the unfinished task, so the
    // whole test process ends.
    std::abort();
  }
  return future.get();
}

// --- run_blocking ---------------------------------------------------------------------------

struct ValueCases {
  Result<int> error;
  std::unique_ptr<int> move_only;
  int* reference_target = nullptr;
  bool reference_is_same = false;
};

// Sends three kinds of result through run_blocking: an error held in a Result, a type that cannot
// be copied, and a reference. Both the plain-thread test and the in-task test call it, so the two
// situations face the same demands.
ValueCases values_through_run_blocking(int& referenced) {
  ValueCases out;
  out.error = run_blocking([]() -> Result<int> { return fail("index lock poisoned"); });
  out.move_only = run_blocking([] { return std::make_unique<int>(42); });
  // The int& return type has to survive: a returned copy would not bind to this reference, and the
  // address comparison below shows that it is the very same object.
  int& same = run_blocking([&referenced]() -> int& { return referenced; });
  out.reference_is_same = &same == &referenced;
  return out;
}

// The ASSERT lines leave only this helper, not the calling test. They stand before the accesses
// that need them: error() needs a failed Result, and the dereference needs a non-null pointer.
void expect_values_unchanged(const ValueCases& got) {
  ASSERT_FALSE(got.error.has_value());
  EXPECT_EQ(got.error.error(), "index lock poisoned");
  ASSERT_NE(got.move_only, nullptr);
  EXPECT_EQ(*got.move_only, 42);
  EXPECT_TRUE(got.reference_is_same);
}

TEST(RunBlocking, OutsideAnyRuntimeRunsOnTheCallingThread) {
  EXPECT_EQ(Runtime::current(), nullptr);
  EXPECT_EQ(Runtime::current_flavour(), Flavour::kNone);
  // Filled in by the callable, so the later comparison with the test thread's id shows where the
  // callable ran, not merely that it returned 7.
  std::thread::id ran_on;
  const int value = run_blocking([&ran_on] {
    ran_on = std::this_thread::get_id();
    return 7;
  });
  EXPECT_EQ(value, 7);
  EXPECT_EQ(ran_on, std::this_thread::get_id());
  int referenced = 0;
  expect_values_unchanged(values_through_run_blocking(referenced));
}

// The defaults differ from what the test expects (kNone, false, 0 against kSingleThreaded, true,
// 11), so a callable that never ran cannot pass.
struct DirectRun {
  Flavour flavour = Flavour::kNone;
  bool same_thread = false;
  int value = 0;
};

asio::awaitable<DirectRun> run_directly_in_task() {
  DirectRun out;
  out.flavour = Runtime::current_flavour();
  // Taken before the blocking section, since inside the callable there would be nothing else to
  // compare the current thread with.
  const std::thread::id task_thread = std::this_thread::get_id();
  out.value = run_blocking([&out, task_thread] {
    out.same_thread = std::this_thread::get_id() == task_thread;
    return 11;
  });
  co_return out;
}

TEST(RunBlocking, OnASingleThreadedRuntimeRunsDirectly) {
  Runtime runtime({.flavour = Flavour::kSingleThreaded});
  auto future = runtime.spawn_future(run_directly_in_task());
  const DirectRun got = get_within_safety(future);
  EXPECT_EQ(got.flavour, Flavour::kSingleThreaded);
  EXPECT_TRUE(got.same_thread);
  EXPECT_EQ(got.value, 11);
}

// The coroutine frame keeps only the pointer, so the int must live until the task has finished;
// the test makes sure of that by waiting for the future.
asio::awaitable<ValueCases> values_in_task(int* referenced) {
  co_return values_through_run_blocking(*referenced);
}

TEST(RunBlocking, ReturnsTheOperationsValueUnchangedInsideTheRuntime) {
  Runtime runtime({.worker_threads = 2});
  int referenced = 0;
  auto future = runtime.spawn_future(values_in_task(&referenced));
  expect_values_unchanged(get_within_safety(future));
}

// Every blocker waits inside run_blocking for another task, which the test thread spawns only
// once all blockers are blocked (from outside the runtime, so it is queued, not run inline). That
// task can only run if the blocked workers' places in the executor were taken over.
struct Progress {
  explicit Progress(int blockers) : blockers(blockers) {}
  // Must equal the number of tasks that will call block_until_other_task_ran, because the call
  // that brings entered up to this number announces that all are blocked.
  const int blockers;
  std::atomic<int> entered{0};
  std::promise<void> all_entered;
  std::promise<void> other_ran;
  // Declared after other_ran because members are initialised in declaration order and this one
  // takes its future from that promise. It is shared since several blockers wait for the same
  // event, which a plain future does not allow.
  std::shared_future<void> other_ran_future{other_ran.get_future()};
};

asio::awaitable<void> mark_ran(std::promise<void>* ran) {
  ran->set_value();
  co_return;
}

// Returns true if the other task ran while this thread sat in the blocking section, and false if
// the safety limit passed first. Each blocker may call it once per Progress.
bool block_until_other_task_ran(Progress& progress) {
  return run_blocking([&progress] {
    // The increment is atomic and its result is compared, so exactly one caller sees the full
    // count. With two blockers the results are 1 and 2, and only the second sets the promise;
    // setting it twice would throw.
    if (++progress.entered == progress.blockers) progress.all_entered.set_value();
    return progress.other_ran_future.wait_for(kSafety) == std::future_status::ready;
  });
}

// Usable once per Progress, because a promise hands out its future a single time. If the blockers
// do not all arrive in time, the ASSERT returns before the spawn and the blockers then report
// false.
void spawn_other_once_all_blocked(Runtime& runtime, Progress& progress) {
  auto all_entered = progress.all_entered.get_future();
  ASSERT_EQ(all_entered.wait_for(kSafety), std::future_status::ready);
  runtime.spawn("other", mark_ran(&progress.other_ran));
}

asio::awaitable<bool> blocker(Progress& progress) {
  co_return block_until_other_task_ran(progress);
}

TEST(RunBlocking, AnotherReadyTaskProgressesWhileWorkersBlock) {
  for (const int workers : {1, 2}) {
    // Adds the worker count to any failure message, as both rounds share the same expectations.
    SCOPED_TRACE(workers);
    Runtime runtime({.worker_threads = workers});
    Progress progress(workers);
    std::vector<std::future<bool>> blockers;
    // As many blockers as workers, so no worker is left idle to pick up the other task. With two
    // workers and one blocker the test would pass even without any handover.
    for (int i = 0; i < workers; ++i) blockers.push_back(runtime.spawn_future(blocker(progress)));
    spawn_other_once_all_blocked(runtime, progress);
    for (auto& future : blockers) EXPECT_TRUE(get_within_safety(future));
  }
}

struct AfterFault {
  std::string caught;
  Flavour flavour_after = Flavour::kNone;
  bool other_progressed_after = false;
};

// Throws out of one blocking section and then enters a second on the same task. Only the second
// section counts towards progress, so the Progress is built for one blocker.
asio::awaitable<AfterFault> fault_then_block_again(Progress& progress) {
  AfterFault out;
  try {
    run_blocking([]() -> int { throw std::runtime_error("disk on fire"); });
  } catch (const std::runtime_error& e) {
    out.caught = e.what();
  }
  // Read after the exception has passed through run_blocking, to see that the thread still counts
  // as part of the multi-threaded runtime.
  out.flavour_after = Runtime::current_flavour();
  // The same thread must be a worker again: a second section must hand its place over again.
  out.other_progressed_after = block_until_other_task_ran(progress);
  co_return out;
}

asio::awaitable<int> answer() { co_return 5; }

TEST(RunBlocking, AnExceptionClosesTheSectionAndContinuesToTheCaller) {
  // With a single worker, the other task has nowhere to run unless the second section gives up its
  // place.
  Runtime runtime({.worker_threads = 1});
  Progress progress(1);
  auto future = runtime.spawn_future(fault_then_block_again(progress));
  spawn_other_once_all_blocked(runtime, progress);
  const AfterFault got = get_within_safety(future);
  EXPECT_EQ(got.caught, "disk on fire");
  EXPECT_EQ(got.flavour_after, Flavour::kMultiThreaded);
  EXPECT_TRUE(got.other_progressed_after);
  // A further task on the same runtime shows that the lone worker still takes work after the fault
  // and the handover.
  auto later = runtime.spawn_future(answer());
  EXPECT_EQ(get_within_safety(later), 5);
}

// --- on_blocking_pool ------------------------------------------------------------------------

struct PoolRun {
  int value = 0;
  bool off_the_task_thread = false;
  bool same_runtime = false;
  Flavour flavour_on_pool = Flavour::kNone;
  bool nested_run_blocking_on_same_thread = false;
};

asio::awaitable<PoolRun> call_on_pool(Runtime& runtime) {
  PoolRun out;
  const std::thread::id task_thread = std::this_thread::get_id();
  // The callable writes into out, which lives in this coroutine's frame. That works because the
  // frame stays suspended in co_await until the callable has finished.
  out.value = co_await runtime.on_blocking_pool([&out, &runtime, task_thread] {
    out.off_the_task_thread = std::this_thread::get_id() != task_thread;
    out.same_runtime = Runtime::current() == &runtime;
    out.flavour_on_pool = Runtime::current_flavour();
    const std::thread::id pool_thread = std::this_thread::get_id();
    // A run_blocking call made on a pool thread has to run in place, so the inner callable
    // compares its own thread with the one that called it.
    out.nested_run_blocking_on_same_thread =
        run_blocking([pool_thread] { return std::this_thread::get_id() == pool_thread; });
    return 21;
  });
  co_return out;
}

TEST(OnBlockingPool, RunsOnThePoolAndResumesWithTheValue) {
  Runtime runtime({.worker_threads = 2, .blocking_threads = 2});
  auto future = runtime.spawn_future(call_on_pool(runtime));
  const PoolRun got = get_within_safety(future);
  EXPECT_EQ(got.value, 21);
  EXPECT_TRUE(got.off_the_task_thread);
  EXPECT_TRUE(got.same_runtime);
  EXPECT_EQ(got.flavour_on_pool, Flavour::kMultiThreaded);
  EXPECT_TRUE(got.nested_run_blocking_on_same_thread);
}

// The pool's threads start with its first job; jobs that arrive together from several workers
// before then must still find exactly the configured number of threads, no fewer and no more.
struct PoolCrowd {
  // Jobs inside the callable at this moment; every job is held there until release, so the count
  // settles at the number of threads that serve the pool.
  std::atomic<int> running{0};
  // The highest value running has reached, kept separately because a short overshoot could be gone
  // when the test looks at running.
  std::atomic<int> most{0};
  std::mutex mutex;
  std::set<std::thread::id> threads;
  std::promise<void> release;
  std::shared_future<void> released{release.get_future()};
};

asio::awaitable<int> wait_on_pool(Runtime& runtime, PoolCrowd& crowd) {
  auto job = [&crowd] {
    const int now = ++crowd.running;
    int most = crowd.most.load();
    // Raises most to now unless another job has already stored something at least as high. A
    // failed exchange reloads most: with now at 2 and a stored value that has become 3, the loop
    // ends and the 3 stays.
    while (now > most && !crowd.most.compare_exchange_weak(most, now)) {
    }
    {
      // The inner block gives the mutex back before the long wait below, so the other jobs can
      // enter their thread ids in the meantime.
      std::lock_guard lock(crowd.mutex);
      crowd.threads.insert(std::this_thread::get_id());
    }
    crowd.released.wait();
    --crowd.running;
    return 1;
  };
  co_return co_await runtime.on_blocking_pool(std::move(job));
}

TEST(OnBlockingPool, JobsArrivingTogetherFirstFindExactlyThePoolsThreads) {
  constexpr int kPoolThreads = 3;
  // More jobs than threads, so with three threads three jobs are held and five wait in the queue.
  // A fourth thread would show up as a fourth running job.
  constexpr int kJobs = 8;
  Runtime runtime({.worker_threads = 4, .blocking_threads = kPoolThreads});
  PoolCrowd crowd;
  std::vector<std::future<int>> answers;
  for (int i = 0; i < kJobs; ++i) {
    answers.push_back(runtime.spawn_future(wait_on_pool(runtime, crowd)));
  }

  const auto deadline = std::chrono::steady_clock::now() + kSafety;
  // Polls until the expected number of jobs is running. On timeout the loop simply ends and the
  // expectation below reports the count.
  while (crowd.running.load() < kPoolThreads && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(1ms);
  }
  // A second set of threads, had the first jobs started one each, would take more jobs by now.
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(crowd.running.load(), kPoolThreads);
  crowd.release.set_value();
  int done = 0;
  // Each job returns 1, so the sum counts the finished jobs and shows that the queued five also
  // ran after the release.
  for (auto& answer : answers) done += get_within_safety(answer);
  EXPECT_EQ(done, kJobs);
  EXPECT_EQ(crowd.most.load(), kPoolThreads);
  std::lock_guard lock(crowd.mutex);
  EXPECT_EQ(crowd.threads.size(), static_cast<std::size_t>(kPoolThreads));
}

asio::awaitable<void> throw_on_pool(Runtime& runtime) {
  co_await runtime.on_blocking_pool([] { throw std::runtime_error("keyring went away"); });
}

TEST(OnBlockingPool, AnExceptionContinuesInTheCaller) {
  Runtime runtime({.worker_threads = 2});
  auto future = runtime.spawn_future(throw_on_pool(runtime));
  // A stored exception makes the future ready as well, so this wait covers the expected outcome;
  // get() is then called inside the try block, where the exception can be caught.
  ASSERT_EQ(future.wait_for(kSafety), std::future_status::ready);
  try {
    future.get();
    ADD_FAILURE() << "no exception";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "keyring went away");
  }
}

constexpr std::string_view kTimeout = "the system keyring did not answer within 60 seconds";

// Holds a pool call open until the test sets release, and reports its real end through finished.
// The callable keeps a reference to this object after the waiting task has ended, so the test
// waits for finished before going on.
struct SlowCall {
  std::promise<void> release;
  std::shared_future<void> released{release.get_future()};
  std::promise<int> finished;
};

// The callable captures only slow and none of the coroutine's locals, because the coroutine ends
// at the deadline while the callable is still running. It returns a plain int, which reaches the
// caller as a Result<int>.
asio::awaitable<Result<int>> slow_call_with_deadline(Runtime& runtime, SlowCall& slow) {
  co_return co_await runtime.on_blocking_pool(
      [&slow] {
        slow.released.wait();
        slow.finished.set_value(7);
        return 7;
      },
      10ms, Error(std::string(kTimeout)));
}

// Here the callable itself returns a Result<int>, and the caller still gets one Result<int>, not a
// nested one. The deadline is far away, so the value 5 should win.
asio::awaitable<Result<int>> quick_call_with_deadline(Runtime& runtime) {
  co_return co_await runtime.on_blocking_pool(
      []() -> Result<int> { return 5; }, std::chrono::milliseconds(kSafety), Error(std::string(kTimeout)));
}

// The operation fails well before its deadline, so the caller must see its own error and not the
// timeout sentence.
asio::awaitable<Result<void>> failing_call_with_deadline(Runtime& runtime) {
  co_return co_await runtime.on_blocking_pool(
      []() -> Result<void> { return fail("no secret service"); },
      std::chrono::milliseconds(kSafety), Error(std::string(kTimeout)));
}

TEST(OnBlockingPool, APassedDeadlineGivesTheSentenceAndTheRuntimeStaysHealthy) {
  // A single pool thread makes the later calls meaningful: the slow callable occupies it until the
  // release, so the quick and the failing call can run only if that thread has come back.
  Runtime runtime({.worker_threads = 2, .blocking_threads = 1});
  SlowCall slow;
  std::future<int> finished = slow.finished.get_future();
  auto late = runtime.spawn_future(slow_call_with_deadline(runtime, slow));
  const Result<int> got = get_within_safety(late);
  // f is still waiting for the release here, so the answer can only have come from the deadline.
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error(), kTimeout);

  slow.release.set_value();
  EXPECT_EQ(get_within_safety(finished), 7);  // f ran to its end; its value went nowhere

  auto quick = runtime.spawn_future(quick_call_with_deadline(runtime));
  const Result<int> in_time = get_within_safety(quick);
  ASSERT_TRUE(in_time.has_value());
  EXPECT_EQ(*in_time, 5);

  auto failing = runtime.spawn_future(failing_call_with_deadline(runtime));
  const Result<void> refused = get_within_safety(failing);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error(), "no secret service");
}

// --- spawn -----------------------------------------------------------------------------------

// Sends this process's stderr to a file for the lifetime of the object.
class StderrToFile {
 public:
  // Text still buffered in stderr is flushed first so that it goes to the old target. The old
  // descriptor is kept in saved_, and file can be closed because STDERR_FILENO is a duplicate that
  // refers to the same open file.
  StderrToFile() : path_(testing::TempDir() + "runtime_test_stderr.txt") {
    std::fflush(stderr);
    saved_ = dup(STDERR_FILENO);
    const int file = open(path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    dup2(file, STDERR_FILENO);
    close(file);
  }
  ~StderrToFile() {
    // Flushed before the descriptor is switched back, otherwise text buffered during the capture
    // would appear on the real stderr.
    std::fflush(stderr);
    dup2(saved_, STDERR_FILENO);
    close(saved_);
    std::remove(path_.c_str());
  }
  // Opens the file anew on each call, so a caller can poll it while other threads are still
  // writing to stderr.
  std::string contents() const {
    std::ifstream in(path_);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  }

 private:
  std::string path_;
  int saved_ = -1;
};

// Takes the text by value so that the coroutine frame owns it when the body runs later.
asio::awaitable<void> fail_with(std::string what) {
  throw std::runtime_error(what);
  // Never reached, but its presence makes this function a coroutine. Without it the throw would
  // happen right at the call, in the test, and not inside the spawned task.
  co_return;
}

TEST(Spawn, ReportsAFailureWithTheTaskName) {
  // Declared before the runtime so that it is destroyed after it, and stderr stays redirected
  // until the runtime is gone.
  StderrToFile captured;
  Runtime runtime({.worker_threads = 2});
  runtime.spawn("mail sync", fail_with("the server hung up"));
  const std::string want = "task \"mail sync\" failed: the server hung up\n";
  const auto give_up = std::chrono::steady_clock::now() + kSafety;
  std::string seen;
  // spawn gives back no future to wait for, so the test reads the file repeatedly until the line
  // appears or the limit passes.
  while ((seen = captured.contents()).find(want) == std::string::npos &&
         std::chrono::steady_clock::now() < give_up) {
    std::this_thread::sleep_for(5ms);
  }
  // Compares the whole captured text, so a second report or any extra output fails the test too.
  EXPECT_EQ(seen, want);
}

// --- channels --------------------------------------------------------------------------------

struct Drained {
  std::vector<int> values;
  bool ended_again = false;
};

asio::awaitable<Drained> drain(Channel<int>& channel) {
  // The loop tests whether the optional holds something, not the number in it, so the first value,
  // 0, does not end the draining.
  Drained out;
  while (std::optional<int> value = co_await channel.receive()) out.values.push_back(*value);
  // Asks once more after the end was seen, since a closed channel has to keep reporting the end
  // rather than leave a later receiver waiting.
  out.ended_again = !(co_await channel.receive()).has_value();
  co_return out;
}

TEST(Channel, DeliversInOrderFromAPlainThreadAndEndsAfterClose) {
  Runtime runtime({.worker_threads = 2});
  Channel<int> channel(runtime.executor());
  auto drained = runtime.spawn_future(drain(channel));
  std::vector<int> sent;
  // Only the producer touches sent while it runs; the test reads it after join(), so it needs no
  // lock.
  std::thread producer([&channel, &sent] {
    for (int i = 0; i < 1000; ++i) {
      channel.send(i);
      sent.push_back(i);
    }
    channel.close();
  });
  producer.join();
  // A closed channel refuses the value, which therefore must not show up among the drained ones
  // either.
  EXPECT_FALSE(channel.try_send(1000));
  const Drained got = get_within_safety(drained);
  EXPECT_EQ(got.values, sent);
  EXPECT_TRUE(got.ended_again);
}

asio::awaitable<std::optional<std::string>> receive_one(Channel<std::string>& channel) {
  co_return co_await channel.receive();
}

TEST(Channel, CloseEndsEveryWaitingReceiver) {
  Runtime runtime({.worker_threads = 2});
  Channel<std::string> channel(runtime.executor());
  auto first = runtime.spawn_future(receive_one(channel));
  auto second = runtime.spawn_future(receive_one(channel));
  // Nothing makes sure that both receivers are already waiting here. One that arrives after the
  // close must also get nullopt, so the expectations hold in either order.
  channel.close();
  EXPECT_EQ(get_within_safety(first), std::nullopt);
  EXPECT_EQ(get_within_safety(second), std::nullopt);
}

// --- timers and cancellation -----------------------------------------------------------------

asio::awaitable<std::chrono::steady_clock::duration> timed_sleep(std::chrono::milliseconds d) {
  // The clock starts inside the task, so time spent queued before the task first runs is not
  // counted as sleep.
  const auto start = std::chrono::steady_clock::now();
  co_await sleep_for(d);
  co_return std::chrono::steady_clock::now() - start;
}

TEST(SleepFor, ResumesNoEarlierThanTheDelay) {
  Runtime runtime({.worker_threads = 2});
  auto slept = runtime.spawn_future(timed_sleep(30ms));
  EXPECT_GE(get_within_safety(slept), 30ms);
}

asio::awaitable<Result<void>> sleep_an_hour(CancelToken token, std::promise<void>* started) {
  // Signals that the task is running, just before it begins to sleep. The cancel may therefore
  // arrive slightly ahead of the wait, and the sentence is expected in that case too.
  started->set_value();
  co_return co_await sleep_for(std::chrono::hours(1), std::move(token), "the run was stopped");
}

asio::awaitable<Result<void>> short_sleep(CancelToken token) {
  co_return co_await sleep_for(1ms, std::move(token), "the run was stopped");
}

TEST(CancelToken, CancelEndsASleepingTaskWithTheSentence) {
  Runtime runtime({.worker_threads = 2});
  CancelToken token;
  std::promise<void> started;
  auto sleeping = runtime.spawn_future(sleep_an_hour(token, &started));
  started.get_future().wait();
  // Cancelling through a copy and then asking the original shows that copies of a token share one
  // state.
  CancelToken copy = token;
  copy.cancel();
  EXPECT_TRUE(token.cancelled());
  const Result<void> got = get_within_safety(sleeping);
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error(), "the run was stopped");

  // A token that was cancelled before the wait ends it at once; a fresh one lets it finish.
  auto after = runtime.spawn_future(short_sleep(token));
  const Result<void> again = get_within_safety(after);
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(again.error(), "the run was stopped");
  auto uncancelled = runtime.spawn_future(short_sleep(CancelToken()));
  EXPECT_TRUE(get_within_safety(uncancelled).has_value());
}

// Needs no runtime. The Subscription objects decide whether a callback is still registered: keep
// lives through the cancel, while gone is destroyed at the end of its block and takes its callback
// with it.
TEST(CancelToken, ASubscriptionDroppedBeforeCancelIsNotCalled) {
  CancelToken token;
  int kept = 0;
  int dropped = 0;
  CancelToken::Subscription keep = token.on_cancel([&kept] { ++kept; });
  {
    CancelToken::Subscription gone = token.on_cancel([&dropped] { ++dropped; });
  }
  token.cancel();
  // The second cancel must have no effect, which is why kept is expected to be 1 and not 2.
  token.cancel();
  EXPECT_EQ(kept, 1);
  EXPECT_EQ(dropped, 0);
  int late = 0;
  // Subscribing to a token that is already cancelled runs the callback during on_cancel itself, so
  // late is 1 straight away.
  CancelToken::Subscription after = token.on_cancel([&late] { ++late; });
  EXPECT_EQ(late, 1);
}

// --- cancelling a task through its cancellation slot ----------------------------------------

// Runs task on a strand of the runtime with a cancellation signal, and cancels it after `after`.
// `emitted`, when given, is set once the signal has been emitted on the strand.
template <class T>
std::future<T> spawn_and_cancel(Runtime& runtime, asio::awaitable<T> task, std::chrono::milliseconds after,
                                std::shared_ptr<std::promise<void>> emitted = nullptr) {
  // A cancellation_signal must not be emitted while the task is using its slot. Running both the
  // task and the emit on one strand keeps them from overlapping.
  auto strand = asio::make_strand(runtime.executor());
  auto signal = std::make_shared<asio::cancellation_signal>();
  auto promise = std::make_shared<std::promise<T>>();
  std::future<T> future = promise->get_future();
  asio::co_spawn(strand, std::move(task),
                 // The signal must outlive the task: the task's cancellation state refers to it.
                 asio::bind_cancellation_slot(signal->slot(), [promise, signal](std::exception_ptr e, T value) {
                   // The completion handler receives both an exception and a value. When e is set,
                   // value is only a placeholder, so it must not be passed on.
                   if (e) {
                     promise->set_exception(e);
                   } else {
                     promise->set_value(std::move(value));
                   }
                 }));
  // The delay runs on a thread of its own, so it takes up no worker. The thread is detached and
  // holds shared ownership of the signal and the promise, as this function returns long before the
  // emit.
  std::thread([strand, signal, after, emitted] {
    std::this_thread::sleep_for(after);
    asio::dispatch(strand, [signal, emitted] {
      // A coroutine started by co_spawn reacts by default only to terminal cancellation; a weaker
      // type would be filtered out.
      signal->emit(asio::cancellation_type::terminal);
      if (emitted) emitted->set_value();
    });
  }).detach();
  return future;
}

asio::awaitable<int> pool_step_then_more(Runtime& runtime, std::atomic<bool>& step_done,
                                         std::atomic<bool>& went_on, bool on_worker) {
  int local = 0;
  auto step = [&local, &step_done] {
    // Much longer than the 150ms after which the test cancels, so the cancellation is requested at
    // about 150ms while the step goes on until about 600ms.
    std::this_thread::sleep_for(600ms);
    local = 41;  // the caller's frame must still be there
    step_done = true;
    return local;
  };
  int got = 0;
  if (on_worker) {
    got = co_await runtime.on_worker_or_pool(std::move(step));
  } else {
    got = co_await runtime.on_blocking_pool(std::move(step));
  }
  // Reached only if the co_await returned normally. A cancelled task throws at the wait instead,
  // so this stays false and the result 42 is never produced.
  went_on = true;
  co_return got + 1;
}

// On the pool or on the worker itself: the step runs to its end, then the task ends.
TEST(Cancellation, ACancelledPoolCallWaitsForItsStepAndThenEndsTheTaskAtTheWait) {
  for (const bool on_worker : {false, true}) {
    SCOPED_TRACE(on_worker ? "on the worker" : "on the pool");
    Runtime runtime;
    std::atomic<bool> step_done{false};
    std::atomic<bool> went_on{false};
    auto future =
        spawn_and_cancel(runtime, pool_step_then_more(runtime, step_done, went_on, on_worker), 150ms);
    // get() returns only once the task has ended, so the two flags below can be read without
    // further waiting, and the locals the task refers to are no longer needed by it.
    EXPECT_THROW(future.get(), boost::system::system_error);
    EXPECT_TRUE(step_done);
    EXPECT_FALSE(went_on);
  }
}

// Shares ownership of the channel, so the channel lives as long as the task's frame. A closed
// channel would give -1, which differs from every value the test sends.
asio::awaitable<int> receive_one(std::shared_ptr<Channel<int>> channel) {
  auto got = co_await channel->receive();
  co_return got.value_or(-1);
}

// --- on_worker_or_pool -----------------------------------------------------------------------

struct WhereItRan {
  int value = 0;
  bool on_the_task_thread = false;
  bool other_task_progressed = false;  // only asked of a multi-threaded runtime
};

// Pass a Progress only for a multi-threaded runtime. With null the callable does not wait for
// another task, and other_task_progressed stays false.
asio::awaitable<WhereItRan> call_on_worker_or_pool(Runtime& runtime, Progress* progress) {
  WhereItRan out;
  const std::thread::id task_thread = std::this_thread::get_id();
  auto job = [&out, task_thread, progress] {
    out.on_the_task_thread = std::this_thread::get_id() == task_thread;
    // Waits for a task that can only run if this worker's place was taken over.
    if (progress != nullptr) out.other_task_progressed = block_until_other_task_ran(*progress);
    return 34;
  };
  out.value = co_await runtime.on_worker_or_pool(std::move(job));
  co_return out;
}

TEST(OnWorkerOrPool, RunsOnTheWorkerOfAMultiThreadedRuntimeAndOnThePoolOfASingleThreadedOne) {
  {
    // With one worker, the other task can progress only if the worker running the callable has
    // handed over its place, while the callable itself stays on the task's thread.
    Runtime runtime({.worker_threads = 1});
    Progress progress(1);
    auto future = runtime.spawn_future(call_on_worker_or_pool(runtime, &progress));
    spawn_other_once_all_blocked(runtime, progress);
    const WhereItRan got = get_within_safety(future);
    EXPECT_EQ(got.value, 34);
    EXPECT_TRUE(got.on_the_task_thread);
    EXPECT_TRUE(got.other_task_progressed);
  }
  {
    Runtime runtime({.flavour = Flavour::kSingleThreaded});
    auto future = runtime.spawn_future(call_on_worker_or_pool(runtime, nullptr));
    const WhereItRan got = get_within_safety(future);
    EXPECT_EQ(got.value, 34);
    EXPECT_FALSE(got.on_the_task_thread);
  }
}

TEST(Cancellation, AChannelStaysBufferedWhenAWaitingReceiversTaskIsCancelled) {
  Runtime runtime;
  auto channel = std::make_shared<Channel<int>>(runtime.executor());
  auto emitted = std::make_shared<std::promise<void>>();
  auto cancelled = spawn_and_cancel(runtime, receive_one(channel), 150ms, emitted);
  // Sends nothing until the cancellation has been emitted. Otherwise the value could arrive first
  // and the task would finish without ever having been cancelled while waiting.
  ASSERT_EQ(emitted->get_future().wait_for(30s), std::future_status::ready);
  // The wait is not torn out of the channel: the value it was waiting for still reaches it.
  channel->send(7);
  EXPECT_EQ(cancelled.get(), 7);
  // Values sent while nobody waits are kept for the next receiver.
  channel->send(8);
  channel->send(9);
  // Each get() finishes before the next receiver is spawned, so the two values must come out in
  // the order in which they were sent.
  EXPECT_EQ(runtime.spawn_future(receive_one(channel)).get(), 8);
  EXPECT_EQ(runtime.spawn_future(receive_one(channel)).get(), 9);
}

asio::awaitable<std::string> sleep_with_token(CancelToken token) {
  // An hour is far beyond the test's 30 second bound, so "slept" cannot be the outcome of a timely
  // run.
  auto slept = co_await sleep_for(std::chrono::hours(1), token, "stopped");
  co_return slept ? "slept" : slept.error();
}

TEST(Cancellation, ACancelledTaskEndsItsTokenSleepWithTheSentence) {
  Runtime runtime;
  const auto started = std::chrono::steady_clock::now();
  // Nobody cancels this token. The sentence can therefore come only from the cancellation of the
  // task itself, which must end the sleep as a returned error and not as an exception.
  auto sleeping = spawn_and_cancel(runtime, sleep_with_token(CancelToken()), 150ms);
  EXPECT_EQ(sleeping.get(), "stopped");
  EXPECT_LT(std::chrono::steady_clock::now() - started, 30s);
}

}  // namespace
}  // namespace kelm::runtime
