#include <functional>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <nlohmann/json.hpp>

#include "cloud/auth_state.h"
#include "core/crypto.h"
#include "core/json_reader.h"
#include "core/text.h"
#include "index/accounts.h"
#include "ingest/graph_source.h"
#include "ingest/ms_sign_in.h"
#include "mail/commands.h"
#include "netlog/http.h"
#include "platform/keychain.h"
#include "platform/opener.h"
#include "runtime/runtime.h"
#include "store/store.h"

namespace kelm::mail {

namespace {

namespace asio = boost::asio;

constexpr std::size_t kExcerptChars = 300;

// Graph's answer to "who is this": the mailbox's address, "mail" first, else the sign-in name.
// The exchange carries the new access token, so it is not recorded in the debug-call log. It has
// limits of its own so a Graph that stops answering cannot hold the command forever.
asio::awaitable<Result<std::string>> graph_address(std::string access_token) {
  net::HttpRequest request;
  request.url = ingest::graph_base() + "/v1.0/me";
  request.headers.push_back({"Authorization", "Bearer " + access_token});
  request.connect_timeout = std::chrono::seconds(10);
  request.total_timeout = std::chrono::seconds(60);
  netlog::TimedReply timed = co_await netlog::send_timed(std::move(request));
  if (!timed.reply) co_return fail("could not reach Microsoft Graph: " + timed.reply.error());
  const int status = timed.reply->status;
  const std::string body = make_valid_utf8(timed.reply->body);
  if (status < 200 || status > 299) {
    const std::string detail = cut_chars(trim(body), kExcerptChars);
    const std::string head = "Microsoft Graph refused the request (" + netlog::status_text(status) + ")";
    if (detail.empty()) co_return fail(head + ", without saying why.");
    co_return fail(head + ": " + detail);
  }
  auto read = read_json_text<nlohmann::json>(body);
  if (!read) co_return fail(netlog::unreadable_answer("Microsoft Graph", "reply: " + read.error()));
  const nlohmann::json me = std::move(*read);
  for (const char* key : {"mail", "userPrincipalName"}) {
    if (me.is_object() && me.contains(key) && me[key].is_string()) {
      co_return me[key].get<std::string>();
    }
  }
  co_return fail("Microsoft Graph did not return an address for this account");
}

}  // namespace

GraphConnectHooks default_graph_connect_hooks() {
  GraphConnectHooks hooks;
  hooks.open_browser = [](const std::string& url) -> Result<void> {
    return platform::open_link(url, platform::WithoutHandler::kFail);
  };
  return hooks;
}

asio::awaitable<Result<index::MailAccount>> mail_connect_graph(runtime::Runtime& /*runtime*/,
                                                               std::shared_ptr<store::Index> index,
                                                               GraphConnectHooks hooks) {
  using namespace asio::experimental::awaitable_operators;
  // Before anything else: without a registration no port is opened and no browser started.
  KELM_CO_TRY_VOID(ingest::ms_config_check());
  if (!index) co_return fail("the local index was never opened");
  KELM_CO_TRY(store::Store & store, index->get());

  KELM_CO_TRY(cloud::Pkce pkce, cloud::new_pkce());
  const std::string state = new_uuid();
  KELM_CO_TRY(ingest::MsListenerPtr listener, co_await ingest::ms_listen());
  KELM_CO_TRY(std::uint16_t port, ingest::ms_listener_port(*listener));
  const std::string url = ingest::ms_authorize_url(port, state, pkce.challenge);

  auto opened = runtime::run_blocking([&] { return hooks.open_browser(url); });
  if (!opened) co_return fail("could not open your browser: " + opened.error());

  // The listener already listens, so a redirect that came early waits in its queue. The wait is
  // counted from the moment the browser was started; when it passes, the sign-in is cancelled,
  // which closes the port.
  asio::steady_timer deadline(co_await asio::this_coro::executor, hooks.deadline);
  auto outcome = co_await (ingest::ms_sign_in(std::move(listener), port, state, pkce.verifier) ||
                           deadline.async_wait(asio::as_tuple(asio::use_awaitable)));
  if (outcome.index() == 1) co_return fail("the sign-in didn't complete — try again");
  Result<ingest::MsTokens> tokens = std::move(std::get<0>(outcome));
  if (!tokens) co_return fail(std::move(tokens).error());

  KELM_CO_TRY(std::string address, co_await graph_address(tokens->access_token));

  const std::string secret = ingest::ms_tokens_json(*tokens);
  // A mailbox signed in before, or removed with its mail kept, keeps its account, its cursor, its
  // mail and the founder's decisions; only its tokens are replaced, so that its mail is not read a
  // second time under a new account.
  const std::function<bool(const index::MailAccountRow&)> same_address[] = {
      [&address](const index::MailAccountRow& row) {
        return index::same_mail_address(row.address, address);
      }};
  KELM_CO_TRY(auto found, runtime::run_blocking([&] {
                return index::find_mail_account(store, "graph", same_address[0]);
              }));
  if (!found) {
    // The entry first, then the row: a row never names a secret that was not kept. A failed insert
    // leaves the entry; nothing names it, and it holds only this sign-in's tokens. The mailbox is
    // looked for again as the row goes in, in the same transaction: when another program connected
    // it in between, its account stands, this entry goes, and the mailbox is taken up as found.
    const std::string id = new_uuid();
    const index::MailAccountRow row = index::new_mail_account(id, "graph", address, "mail." + id);
    KELM_CO_TRY_VOID(runtime::run_blocking([&] {
      return platform::keychain_set(platform::keychain_mail_service(), row.auth_ref, secret);
    }));
    KELM_CO_TRY(found, runtime::run_blocking([&] {
                  return index::insert_mail_account_unless_found(store, row, same_address);
                }));
    if (!found) co_return index::mail_account_view(row);
    static_cast<void>(runtime::run_blocking([&] {
      return platform::keychain_delete(platform::keychain_mail_service(), row.auth_ref);
    }));
  }
  KELM_CO_TRY_VOID(runtime::run_blocking([&] {
    return platform::keychain_set(platform::keychain_mail_service(), found->row.auth_ref, secret);
  }));
  if (found->removed) {
    KELM_CO_TRY_VOID(
        runtime::run_blocking([&] { return index::restore_mail_account(store, found->row); }));
  }
  co_return index::mail_account_view(found->row);
}

asio::awaitable<Result<index::MailAccount>> mail_connect_graph(
    runtime::Runtime& runtime, std::shared_ptr<store::Index> index) {
  co_return co_await mail_connect_graph(runtime, std::move(index), default_graph_connect_hooks());
}

}  // namespace kelm::mail
