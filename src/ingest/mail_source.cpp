#include "ingest/mail_source.h"

namespace kelm::ingest {

std::string_view to_string(SetAside why) {
  switch (why) {
    case SetAside::kTooLarge:
      return "too_large";
    case SetAside::kUnreadable:
      return "unreadable";
  }
  return "unreadable";
}

boost::asio::awaitable<Result<std::optional<FlagSweep>>> MailSource::sweep_flags(
    std::string /*cursor*/, std::optional<std::string> /*state*/) {
  co_return std::optional<FlagSweep>{};
}

boost::asio::awaitable<Result<std::optional<ListWalk>>> MailSource::walk_lists(
    std::string /*cursor*/, std::optional<std::string> /*state*/) {
  co_return std::optional<ListWalk>{};
}

std::vector<std::string> MailSource::arrange_body_queue(std::vector<std::string> queue) const {
  return queue;
}

std::optional<std::string> MailSource::secret_after_pass() const { return std::nullopt; }

}  // namespace kelm::ingest
