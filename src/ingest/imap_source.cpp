#include "ingest/imap_source.h"

#include <utility>

#include "ingest/imap_bodies.h"
#include "ingest/imap_fetch.h"

namespace kelm::ingest {

namespace {

namespace asio = boost::asio;

// The driver awaits each operation before the next, so the source is never used by two tasks.
class ImapMailSource final : public MailSource {
 public:
  explicit ImapMailSource(ImapSource source) : source_(std::move(source)) {}
  // The pass is over: a session that did not fail serves the mailbox's next pass.
  ~ImapMailSource() override { give_back_session(source_); }
  ImapMailSource(const ImapMailSource&) = delete;
  ImapMailSource& operator=(const ImapMailSource&) = delete;

  asio::awaitable<Result<NewMail>> fetch_new(std::optional<std::string> cursor) override {
    co_return kept_on_success(co_await imap_sync_folders(source_, std::move(cursor)));
  }

  std::vector<std::string> arrange_body_queue(std::vector<std::string> queue) const override {
    return group_by_folder(source_.account, std::move(queue));
  }

  // A message that is gone is an answer, not a failure: the session stays for the next body.
  asio::awaitable<Result<std::optional<FetchedBody>>> fetch_bodies(std::string id) override {
    co_return kept_on_success(co_await imap_fetch_bodies(source_, std::move(id)));
  }

  asio::awaitable<Result<std::optional<FlagSweep>>> sweep_flags(
      std::string cursor, std::optional<std::string> state) override {
    auto swept = kept_on_success(
        co_await imap_sweep_flags(source_, std::move(cursor), std::move(state)));
    if (!swept) co_return std::unexpected(std::move(swept).error());
    co_return std::optional<FlagSweep>(std::move(*swept));
  }

  asio::awaitable<Result<std::optional<ListWalk>>> walk_lists(
      std::string cursor, std::optional<std::string> state) override {
    auto walked = kept_on_success(
        co_await imap_walk_lists(source_, std::move(cursor), std::move(state)));
    if (!walked) co_return std::unexpected(std::move(walked).error());
    co_return std::optional<ListWalk>(std::move(*walked));
  }

 private:
  // After any failure the connection may be mid-reply or dead; the next operation signs in anew.
  template <class T>
  Result<T> kept_on_success(Result<T> answer) {
    if (!answer) source_.session.reset();
    return answer;
  }

  ImapSource source_;
};

}  // namespace

std::unique_ptr<MailSource> make_imap_source(std::string account, std::string address,
                                             std::string app_password, ImapServer server) {
  ImapSource source;
  source.account = std::move(account);
  source.address = std::move(address);
  source.app_password = std::move(app_password);
  source.server = std::move(server);
  return std::make_unique<ImapMailSource>(std::move(source));
}

}  // namespace kelm::ingest
