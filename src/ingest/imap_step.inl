#pragma once
// The body of imap_step. The race itself (timer, cancellation, strand) lives in imap_session.cpp
// so that Asio's heavy headers stay out of every file that includes imap_session.h; this template
// only moves the step's answer out of the raced coroutine.

#include <boost/asio/awaitable.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "core/result.h"

namespace kelm::ingest {

namespace detail {

// Runs work against the step deadline on a strand of the caller's executor; true when work
// finished first (also by an exception, which is dropped). On expiry work is cancelled (its
// pending read or write ends at once) and the answer is false.
boost::asio::awaitable<bool> race_step_deadline(boost::asio::awaitable<void> work);

std::string step_deadline_sentence(std::string_view label);
// For a step that ended by an exception instead of an answer (a fault of the program).
std::string step_without_answer_sentence(std::string_view label);

template <class T>
boost::asio::awaitable<void> run_step_into(boost::asio::awaitable<Result<T>> step,
                                           std::optional<Result<T>>& answer) {
  answer.emplace(co_await std::move(step));
}

}  // namespace detail

template <class T>
boost::asio::awaitable<Result<T>> imap_step(std::string label,
                                            boost::asio::awaitable<Result<T>> step) {
  std::optional<Result<T>> answer;
  const bool finished =
      co_await detail::race_step_deadline(detail::run_step_into<T>(std::move(step), answer));
  if (!finished) co_return fail(ErrorKind::kTimeout, detail::step_deadline_sentence(label));
  if (!answer) co_return fail(detail::step_without_answer_sentence(label));
  co_return std::move(*answer);
}

}  // namespace kelm::ingest
