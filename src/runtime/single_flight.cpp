#include "runtime/single_flight.h"

#include <array>
#include <deque>
#include <mutex>

#include <boost/asio/this_coro.hpp>

#include "runtime/runtime.h"

namespace kelm::runtime {

namespace asio = boost::asio;

struct Flight::Waiter {
  std::shared_ptr<Channel<bool>> wake;
  bool granted = false;
};

namespace {

class Flights {
 public:
  // Process-wide because the exclusion it gives must hold between every caller in the process: a
  // pass run by the scheduler and the same pass asked for by the page.
  static Flights& instance() {
    static Flights* flights = new Flights();
    return *flights;
  }

  // A waiter when the slot is busy; none when the caller holds it now.
  std::shared_ptr<Flight::Waiter> enter(std::size_t slot, asio::any_io_executor executor) {
    std::lock_guard lock(mutex_);
    auto& s = slots_[slot];
    if (!s.busy) {
      s.busy = true;
      return nullptr;
    }
    auto waiter = std::make_shared<Flight::Waiter>();
    waiter->wake = std::make_shared<Channel<bool>>(std::move(executor));
    s.waiters.push_back(waiter);
    return waiter;
  }

  // Hands the slot to the next waiter, or frees it.
  void leave(std::size_t slot) {
    std::lock_guard lock(mutex_);
    auto& s = slots_[slot];
    if (s.waiters.empty()) {
      s.busy = false;
      return;
    }
    auto next = s.waiters.front();
    s.waiters.pop_front();
    next->granted = true;
    next->wake->send(true);
  }

  void abandon(std::size_t slot, const std::shared_ptr<Flight::Waiter>& waiter) {
    bool pass_on = false;
    {
      std::lock_guard lock(mutex_);
      std::erase(slots_[slot].waiters, waiter);
      pass_on = waiter->granted;
    }
    if (pass_on) leave(slot);
  }

 private:
  struct Slot {
    bool busy = false;
    std::deque<std::shared_ptr<Flight::Waiter>> waiters;
  };
  std::mutex mutex_;
  std::array<Slot, kFlightSlots> slots_;
};

}  // namespace

Flight::Flight(std::size_t slot) : slot_(slot) {}

Flight::~Flight() {
  if (held_) {
    Flights::instance().leave(slot_);
  } else if (waiter_) {
    Flights::instance().abandon(slot_, waiter_);
  }
}

// The wait for a turn ends only when the turn comes (channel waits do not end on a cancelled
// task), so a turn is never handed to a caller that has gone.
asio::awaitable<void> Flight::take() {
  waiter_ = Flights::instance().enter(slot_, co_await asio::this_coro::executor);
  if (waiter_) (void)co_await waiter_->wake->receive();
  held_ = true;
}

}  // namespace kelm::runtime
