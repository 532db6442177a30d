// The settings view's pass list under many clients: `clients` threads each asking for every pass's
// status as the `pass_status` command does, back to back, while one writer holds the store lock
// for a few milliseconds at a time as a pass storing mail does. Prints the answer's time at the
// median and the 99th percentile. A plain program, run by hand:
//
//   kelm_bench_pass_status [--clients N] [--seconds N] [--hold-ms N]
//
// The answer reads on one of the store's readers, beside the writer's holds: what it waits for is
// a free reader, queued behind the other clients. (Through the writer's lock, as it read before,
// each answer waited its turn behind the writer's holds and every other client's.)

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "bench_store.h"
#include "scheduler/pass_status.h"
#include "store/passes.h"
#include "store/settings.h"
#include "store/store.h"

namespace {

using Clock = std::chrono::steady_clock;

double percentile(std::vector<double> values, double p) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  const auto at = static_cast<std::size_t>(p * static_cast<double>(values.size() - 1));
  return values[at];
}

}  // namespace

int main(int argc, char** argv) {
  int clients = 100;
  int seconds = 10;
  int hold_ms = 5;
  for (int i = 1; i + 1 < argc; i += 2) {
    if (std::strcmp(argv[i], "--clients") == 0) clients = std::atoi(argv[i + 1]);
    if (std::strcmp(argv[i], "--seconds") == 0) seconds = std::atoi(argv[i + 1]);
    if (std::strcmp(argv[i], "--hold-ms") == 0) hold_ms = std::atoi(argv[i + 1]);
  }
  static kelm::bench::BenchFolder folder("kelm-bench-pass-status");
  auto opened = kelm::store::open_store(folder.path / "index.sqlite3");
  if (!opened) {
    std::fprintf(stderr, "cannot open the store: %s\n", opened.error().c_str());
    return 1;
  }
  kelm::store::Store& store = **opened;
  // Every pass has run once, so each answer reads all of its keys.
  for (kelm::store::Pass pass : kelm::store::kWalkingOrder) {
    const auto key = std::string(kelm::store::pass_row(pass).key);
    if (!kelm::store::record_pass_run(store, key, "2026-03-02T09:00:00.000Z", "Done.", true, false)) {
      std::fprintf(stderr, "cannot record a pass run\n");
      return 1;
    }
  }

  std::atomic<bool> stop{false};
  std::thread writer([&] {
    while (!stop) {
      {
        auto lock = kelm::store::lock_store(store);
        if (!lock) return;
        std::this_thread::sleep_for(std::chrono::milliseconds(hold_ms));
      }
      std::this_thread::yield();
    }
  });
  std::mutex mutex;
  std::vector<double> times;
  std::vector<std::thread> threads;
  for (int c = 0; c < clients; ++c) {
    threads.emplace_back([&] {
      std::vector<double> mine;
      while (!stop) {
        const auto began = Clock::now();
        auto list = kelm::scheduler::collect_pass_statuses(store, kelm::store::kWalkingOrder);
        if (list.size() != kelm::store::kWalkingOrder.size()) std::abort();
        mine.push_back(std::chrono::duration<double, std::milli>(Clock::now() - began).count());
      }
      std::lock_guard guard(mutex);
      times.insert(times.end(), mine.begin(), mine.end());
    });
  }
  std::this_thread::sleep_for(std::chrono::seconds(seconds));
  stop = true;
  for (auto& thread : threads) thread.join();
  writer.join();
  std::printf("pass_status, %d clients, writer holding %d ms: %zu answers, p50 %.1f ms, p99 %.1f ms\n",
              clients, hold_ms, times.size(), percentile(times, 0.5), percentile(times, 0.99));
  return 0;
}
