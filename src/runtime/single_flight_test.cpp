#include "runtime/single_flight.h"

#include <algorithm>
#include <chrono>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "runtime/runtime.h"

namespace kelm::runtime {
namespace {

using namespace std::chrono_literals;

// Holds the slot, notes its turn, waits a little, notes the end.
asio::awaitable<void> hold(std::size_t slot, std::string name, std::vector<std::string>* order,
                           std::mutex* mutex) {
  Flight flight(slot);
  co_await flight.take();
  {
    std::lock_guard lock(*mutex);
    order->push_back(name + " in");
  }
  co_await sleep_for(50ms);
  std::lock_guard lock(*mutex);
  order->push_back(name + " out");
}

TEST(SingleFlight, OneHolderPerSlotInArrivalOrder) {
  Runtime runtime({.worker_threads = 2});
  std::vector<std::string> order;
  std::mutex mutex;
  auto a = runtime.spawn_future(hold(3, "a", &order, &mutex));
  // b arrives once a holds the slot, however long a loaded machine takes to start a.
  const auto a_started = [&] {
    std::lock_guard lock(mutex);
    return !order.empty();
  };
  for (const auto until = std::chrono::steady_clock::now() + 30s;
       !a_started() && std::chrono::steady_clock::now() < until;) {
    std::this_thread::sleep_for(1ms);
  }
  ASSERT_TRUE(a_started());
  auto b = runtime.spawn_future(hold(3, "b", &order, &mutex));
  auto other = runtime.spawn_future(hold(4, "c", &order, &mutex));
  ASSERT_EQ(a.wait_for(30s), std::future_status::ready);
  ASSERT_EQ(b.wait_for(30s), std::future_status::ready);
  ASSERT_EQ(other.wait_for(30s), std::future_status::ready);
  std::vector<std::string> slot3;
  for (const auto& step : order) {
    if (step[0] != 'c') slot3.push_back(step);
  }
  EXPECT_EQ(slot3, (std::vector<std::string>{"a in", "a out", "b in", "b out"}));
  // Another slot is never held up: c started before a finished.
  const auto c_in = std::find(order.begin(), order.end(), "c in");
  const auto a_out = std::find(order.begin(), order.end(), "a out");
  EXPECT_LT(c_in, a_out);
}

// A holder that goes frees its slot: the next take does not wait for it.
asio::awaitable<void> take_after_a_holder_went(std::size_t slot) {
  {
    Flight first(slot);
    co_await first.take();
  }
  Flight again(slot);
  co_await again.take();
}

TEST(SingleFlight, TheSlotIsFreedWhenItsHolderGoes) {
  Runtime runtime;
  auto taken = runtime.spawn_future(take_after_a_holder_went(7));
  ASSERT_EQ(taken.wait_for(30s), std::future_status::ready);
  taken.get();
}

}  // namespace
}  // namespace kelm::runtime
