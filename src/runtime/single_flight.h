#pragma once
// One holder at a time per numbered slot, across every caller of the process: the background
// passes use their position in the pass table, so the scheduler, pass_now and the index commands
// that run a pass's work never run it twice at once. A second caller waits its turn; waiters are
// served in arrival order and woken on their own executor.

#include <cstddef>
#include <memory>

#include <boost/asio/awaitable.hpp>

namespace kelm::runtime {

inline constexpr std::size_t kFlightSlots = 32;

// Holds the slot from take() until it goes out of scope, however the holder's work ends; a waiter
// dropped before its turn leaves the queue (or hands the turn on when it was already granted).
class Flight {
 public:
  explicit Flight(std::size_t slot);  // slot < kFlightSlots
  Flight(const Flight&) = delete;
  Flight& operator=(const Flight&) = delete;
  ~Flight();

  boost::asio::awaitable<void> take();

  struct Waiter;

 private:
  std::size_t slot_;
  std::shared_ptr<Waiter> waiter_;
  bool held_ = false;
};

}  // namespace kelm::runtime
