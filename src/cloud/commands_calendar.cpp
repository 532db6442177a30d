#include "cloud/commands.h"

#include "cloud/command_args.h"
#include "cloud/endpoints.h"
#include "cloud/tokens.h"
#include "core/time.h"
#include "runtime/runtime.h"
#include "store/store.h"

namespace kelm::cloud {

namespace asio = boost::asio;

namespace {

// Today's brief written on this computer; none when the store is closed, the read fails or no
// brief is stored for today: the service is asked then, so none of these is reported. A brief
// whose reading has moved on since says what happened after it was written; when that cannot be
// read it is shown as it was written.
std::optional<Brief> local_brief_for_today(const std::shared_ptr<store::Index>& index,
                                           const Clock& clock) {
  if (!index) return std::nullopt;
  auto store = index->get();
  if (!store) return std::nullopt;
  const TimePoint now = clock.now();
  std::optional<Brief> shown;
  {
    auto lock = store::lock_store(store->get());
    if (!lock) return std::nullopt;
    auto brief = load_brief_for_date(*lock, local_day(now));
    if (!brief || !*brief) return std::nullopt;
    shown = std::move(**brief);
  }
  if (shown->coverage) {
    auto before = brief_written_before(store->get(), *shown->coverage, now);
    if (before) shown->written_before = std::move(*before);
  }
  return shown;
}

}  // namespace

asio::awaitable<CloudResult<CalendarPage>> calendar_list(AuthState& auth, CalendarQuery query) {
  std::string pairs;
  auto add = [&pairs](std::string_view key, const std::string& value) {
    if (!pairs.empty()) pairs += '&';
    pairs += query_pair(key, value);
  };
  if (query.from) add("from", *query.from);
  if (query.to) add("to", *query.to);
  if (query.cursor) add("cursor", *query.cursor);
  if (query.limit) add("limit", std::to_string(*query.limit));
  ApiRequest request;
  request.path = with_query("/v1/calendar", pairs);
  auto reply = co_await account_call(auth, std::move(request));
  if (!reply) co_return std::unexpected(std::move(reply.error()));
  auto page = parse_calendar_page(reply->body);
  if (!page) co_return std::unexpected(unreadable_reply("calendar", page.error()));
  co_return std::move(*page);
}

asio::awaitable<CloudResult<ContactsPage>> contacts_list(AuthState& auth, std::optional<std::string> cursor,
                                                        std::optional<std::uint32_t> limit) {
  ApiRequest request;
  request.path = with_query("/v1/contacts", paging_query(cursor, limit));
  auto reply = co_await account_call(auth, std::move(request));
  if (!reply) co_return std::unexpected(std::move(reply.error()));
  auto page = parse_contacts_page(reply->body);
  if (!page) co_return std::unexpected(unreadable_reply("contacts", page.error()));
  co_return std::move(*page);
}

asio::awaitable<CloudResult<ContactDetail>> contacts_get(AuthState& auth, std::string id) {
  ApiRequest request;
  request.path = "/v1/contacts/" + path_segment(id);
  auto reply = co_await account_call(auth, std::move(request));
  if (!reply) co_return std::unexpected(std::move(reply.error()));
  auto envelope = parse_contact_envelope(reply->body);
  if (!envelope) co_return std::unexpected(unreadable_reply("contact", envelope.error()));
  co_return std::move(envelope->contact);
}

asio::awaitable<CloudResult<std::optional<Brief>>> brief_get(AuthState& auth) {
  ApiRequest request;
  request.path = "/v1/brief";
  auto reply = co_await account_call(auth, std::move(request));
  if (!reply) co_return std::unexpected(std::move(reply.error()));
  auto envelope = parse_brief_envelope(reply->body);
  if (!envelope) co_return std::unexpected(unreadable_reply("brief", envelope.error()));
  co_return std::move(envelope->brief);
}

asio::awaitable<Reply<CalendarPage>> calendar(CommandContext& context, CalendarArgs args) {
  CalendarQuery query{std::move(args.from), std::move(args.to), std::move(args.cursor), args.limit};
  co_return reply_of(co_await calendar_list(context.auth, std::move(query)));
}

asio::awaitable<Reply<ContactsPage>> contacts(CommandContext& context, PageArgs args) {
  co_return reply_of(co_await contacts_list(context.auth, std::move(args.cursor), args.limit));
}

asio::awaitable<Reply<ContactDetail>> contact(CommandContext& context, IdArgs args) {
  co_return reply_of(co_await contacts_get(context.auth, std::move(args.id)));
}

// In local-only mode the account service is never asked, so no brief written here for today is
// the answer for none there, not a request to sign in.
asio::awaitable<Reply<std::optional<Brief>>> brief(CommandContext& context, NoArgs) {
  const auto& index = context.index;
  auto local = runtime::run_blocking(
      [&index, &clock = context.clock] { return local_brief_for_today(index, clock); });
  if (local) co_return std::optional<Brief>(std::move(*local));
  if (local_only()) co_return std::optional<Brief>();
  co_return reply_of(co_await brief_get(context.auth));
}

}  // namespace kelm::cloud
