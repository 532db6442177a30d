#include "shell/serve.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>

#include <algorithm>
#include <atomic>
#include <map>

#include <boost/asio/awaitable.hpp>
#include <fmt/format.h>

#include "core/json_reader.h"
#include "net/http_server.h"
#include "shell/message_route.h"
#include "platform/opener.h"
#include "runtime/runtime.h"
#include "command/wire.h"

namespace kelm::shell {

using command::deliver_call;
using command::event_message;
using command::to_line;

namespace {

namespace asio = boost::asio;

// Without a page source, GET / answers this one page.
constexpr std::string_view kPlaceholderPage = R"html(<!doctype html>
<html lang="en"><head><meta charset="utf-8"><title>Kelm</title></head>
<body><h1>Kelm</h1><p>Kelm is running. Its page is not part of this build yet.</p></body></html>
)html";

std::string_view header(const net::ServerRequest& request, std::string_view name) {
  for (const auto& [key, value] : request.headers) {
    if (key == name) return value;
  }
  return {};
}

bool has_header(const net::ServerRequest& request, std::string_view name) {
  for (const auto& [key, value] : request.headers) {
    if (key == name) return true;
  }
  return false;
}

bool same_secret(std::string_view a, std::string_view b) {
  return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

std::string query_value(std::string_view query, std::string_view key) {
  while (!query.empty()) {
    auto amp = query.find('&');
    auto piece = query.substr(0, amp);
    auto eq = piece.find('=');
    if (eq != std::string_view::npos && piece.substr(0, eq) == key) return std::string(piece.substr(eq + 1));
    if (amp == std::string_view::npos) break;
    query.remove_prefix(amp + 1);
  }
  return {};
}

// What the page sends to change its kept storage.
struct StorageChanges {
  std::vector<PageStorageItem> items;
};

const JsonRecord<StorageChanges>& json_shape(const StorageChanges*) {
  static const auto shape = JsonRecord<StorageChanges>("struct StorageChanges").field("items", &StorageChanges::items);
  return shape;
}

// The page's keys all begin so; a name the page would never write is not kept for it.
constexpr std::string_view kPageKeyPrefix = "kelm.";
constexpr std::size_t kMostKeyBytes = 1024;

net::ServerResponse refusal(int status, std::string sentence) {
  net::ServerResponse response;
  response.status = status;
  response.headers.emplace_back("content-type", "text/plain; charset=utf-8");
  response.body = std::move(sentence);
  return response;
}

}  // namespace

const JsonRecord<PageStorageItem>& json_shape(const PageStorageItem*) {
  static const auto shape = JsonRecord<PageStorageItem>("struct PageStorageItem")
                                .field("key", &PageStorageItem::key)
                                .field("value", &PageStorageItem::value);
  return shape;
}

struct ServeHost::Impl {
  explicit Impl(runtime::Runtime& rt) : runtime(rt), server(rt.executor()) {}

  runtime::Runtime& runtime;
  net::HttpServer server;
  std::string token;
  std::uint16_t port = 0;
  CallHandler handler;
  PageSource pages;
  MessageSource messages;
  PageStorage storage;
  std::atomic<std::uint64_t> next_route{1};
  std::atomic<std::uint64_t> next_event{1};
  std::mutex mutex;
  std::map<Route, std::shared_ptr<net::WebSocketSession>> sessions;

  // Rebinding a name to 127.0.0.1 must not give another site a way in: only our own address, and
  // only once (a second Host is read by some proxies and servers in place of the first).
  std::optional<net::ServerResponse> check_host(const net::ServerRequest& request) const {
    const auto hosts = std::count_if(request.headers.begin(), request.headers.end(),
                                     [](const auto& field) { return field.name == "host"; });
    if (hosts != 1 || header(request, "host") != fmt::format("127.0.0.1:{}", port)) {
      return refusal(403, "this server answers only requests for its own address");
    }
    return std::nullopt;
  }

  std::optional<net::ServerResponse> check_upgrade(const net::ServerRequest& request) const {
    if (auto refused = check_host(request)) return refused;
    if (!same_secret(query_value(request.query, "token"), token)) {
      return refusal(403, "the page bridge needs this launch's token");
    }
    // Browsers always send Origin on a WebSocket; a client that sends none is not a web page.
    if (has_header(request, "origin") && header(request, "origin") != fmt::format("http://127.0.0.1:{}", port)) {
      return refusal(403, "the page bridge answers only its own page");
    }
    return std::nullopt;
  }

  // A message's document is the founder's mail, only ever asked for by our own page (a frame's
  // load sends no Origin; a fetch sends ours). Its address is seen by the mail it shows, so it
  // carries the capability for that one document that only a holder of the token can make, never
  // the token itself.
  std::optional<net::ServerResponse> check_message(const net::ServerRequest& request,
                                                   const MessageRequest& wanted) const {
    const std::string capability = message_capability(token, wanted.id, wanted.images);
    if (capability.empty() || !same_secret(query_value(request.query, "cap"), capability)) {
      return refusal(403, "a message is shown only to the page of this launch");
    }
    if (!from_own_page(request)) return refusal(403, "a message is shown only in its own page");
    return std::nullopt;
  }

  // Whether what the browser says of where a request comes from, when it says it, is our page.
  bool from_own_page(const net::ServerRequest& request) const {
    if (has_header(request, "origin") && header(request, "origin") != fmt::format("http://127.0.0.1:{}", port)) {
      return false;
    }
    const auto site = header(request, "sec-fetch-site");
    return site.empty() || site == "same-origin";
  }

  // The page's storage is asked for by the page's own script, which sends the token in a header
  // (another page's script could send that header only after a preflight this server never
  // answers), and our Origin whenever the browser sends one.
  std::optional<net::ServerResponse> check_storage(const net::ServerRequest& request) const {
    if (auto refused = check_host(request)) return refused;
    const auto tokens = std::count_if(request.headers.begin(), request.headers.end(),
                                      [](const auto& field) { return field.name == kPageStorageTokenHeader; });
    if (tokens != 1 || !same_secret(header(request, kPageStorageTokenHeader), token)) {
      return refusal(403, "the page's storage needs this launch's token");
    }
    if (!from_own_page(request)) return refusal(403, "the page's storage answers only its own page");
    return std::nullopt;
  }

  static net::ServerResponse json_answer(const nlohmann::json& value) {
    net::ServerResponse response;
    response.headers.emplace_back("cache-control", "no-store");
    response.headers.emplace_back("content-type", "application/json");
    response.headers.emplace_back("x-content-type-options", "nosniff");
    response.body = to_line(value);
    return response;
  }

  // {"kept": false, "items": {}} until anything was kept, then {"kept": true, "items": {key: value}}.
  static asio::awaitable<net::ServerResponse> read_storage(std::weak_ptr<Impl> weak, net::ServerRequest request) {
    auto impl = weak.lock();
    if (!impl) co_return refusal(503, "the server is stopping");
    if (auto refused = impl->check_storage(request)) co_return *refused;
    if (!impl->storage.read) co_return refusal(404, "this program keeps no storage for the page");
    auto job = [read = impl->storage.read] { return read(); };
    auto kept = co_await impl->runtime.on_blocking_pool(std::move(job));
    if (!kept) co_return refusal(500, kept.error());
    nlohmann::json items = nlohmann::json::object();
    if (*kept) {
      for (const auto& item : **kept) {
        if (item.value) items[item.key] = *item.value;
      }
    }
    co_return json_answer({{"kept", kept->has_value()}, {"items", std::move(items)}});
  }

  static asio::awaitable<net::ServerResponse> write_storage(std::weak_ptr<Impl> weak, net::ServerRequest request) {
    auto impl = weak.lock();
    if (!impl) co_return refusal(503, "the server is stopping");
    if (auto refused = impl->check_storage(request)) co_return *refused;
    if (!impl->storage.write) co_return refusal(404, "this program keeps no storage for the page");
    auto changes = read_json_text<StorageChanges>(request.body);
    if (!changes) co_return refusal(400, "the page's storage could not read the changes: " + changes.error());
    for (const auto& item : changes->items) {
      if (!item.key.starts_with(kPageKeyPrefix) || item.key.size() > kMostKeyBytes) {
        co_return refusal(400, "the page keeps only its own keys (\"kelm.\" and a name)");
      }
    }
    auto job = [write = impl->storage.write, items = std::move(changes->items)] { return write(items); };
    auto done = co_await impl->runtime.on_blocking_pool(std::move(job));
    if (!done) co_return refusal(500, done.error());
    co_return json_answer(nlohmann::json::object());
  }

  static asio::awaitable<net::ServerResponse> serve_message(std::shared_ptr<Impl> impl, net::ServerRequest request) {
    auto wanted = read_message_query(request.query);
    if (!wanted) co_return refusal(400, "a message is asked for by its id");
    if (auto refused = impl->check_message(request, *wanted)) co_return *refused;
    if (!impl->messages) co_return refusal(404, "no stored message has this id");
    auto source = impl->messages;
    auto job = [source, wanted = std::move(*wanted)]() { return source(wanted); };
    auto file = co_await impl->runtime.on_blocking_pool(std::move(job));
    if (!file) co_return refusal(500, file.error());
    if (!*file) co_return refusal(404, "no stored message has this id");
    net::ServerResponse response;
    response.headers.emplace_back("cache-control", "no-store");
    response.headers.emplace_back("content-type", (*file)->content_type);
    if ((*file)->security_policy) response.headers.emplace_back("content-security-policy", *(*file)->security_policy);
    response.headers.emplace_back("x-content-type-options", "nosniff");
    response.headers.emplace_back("referrer-policy", "no-referrer");
    response.body = std::move((*file)->body);
    co_return response;
  }

  static asio::awaitable<net::ServerResponse> serve_page(std::weak_ptr<Impl> weak, net::ServerRequest request) {
    auto impl = weak.lock();
    if (!impl) co_return refusal(503, "the server is stopping");
    if (auto refused = impl->check_host(request)) co_return *refused;
    if (request.path == kMessagePath) {
      auto answer = co_await serve_message(impl, std::move(request));
      co_return answer;
    }
    net::ServerResponse response;
    // The page's files need no token, so fetching them proves nothing: a local process that only
    // ever asks for them must not hold room the founder's page needs.
    response.proves_client = false;
    response.headers.emplace_back("cache-control", "no-store");
    if (!impl->pages) {
      if (request.path != "/") co_return refusal(404, "not found");
      response.headers.emplace_back("content-type", "text/html; charset=utf-8");
      response.headers.emplace_back("content-security-policy", "default-src 'none'; frame-ancestors 'none'");
      response.body = std::string(kPlaceholderPage);
      co_return response;
    }
    auto file = impl->pages(request.path);
    if (!file) co_return refusal(404, file.error());
    response.headers.emplace_back("content-type", file->content_type);
    // The page is never shown inside another page's frame, where a site could draw over it.
    if (file->security_policy) {
      response.headers.emplace_back("content-security-policy", *file->security_policy + "; frame-ancestors 'none'");
    }
    response.body = std::move(file->body);
    co_return response;
  }

  static asio::awaitable<void> serve_session(std::weak_ptr<Impl> weak, Host* host,
                                             std::shared_ptr<net::WebSocketSession> session) {
    auto impl = weak.lock();
    if (!impl) co_return;
    const Route route = impl->next_route.fetch_add(1);
    {
      std::lock_guard lock(impl->mutex);
      impl->sessions.emplace(route, session);
    }
    while (true) {
      auto text = co_await session->receive_text();
      if (!text) break;
      command::Received received = command::receive_frame(*text);
      if (!received.call) {
        session->send_text(to_line(received.refusal));
        continue;
      }
      auto& invoke = received.call;
      PageCall call{std::move(invoke->cmd), std::move(invoke->args), CallReply(host, route, std::move(invoke->id))};
      deliver_call(impl->handler, std::move(call));
    }
    std::lock_guard lock(impl->mutex);
    impl->sessions.erase(route);
  }
};

ServeHost::ServeHost(runtime::Runtime& runtime) : impl_(std::make_shared<Impl>(runtime)) {}

ServeHost::~ServeHost() { stop(); }

void ServeHost::set_handler(CallHandler handler) { impl_->handler = std::move(handler); }

void ServeHost::set_page_source(PageSource pages) { impl_->pages = std::move(pages); }

void ServeHost::set_message_source(MessageSource messages) { impl_->messages = std::move(messages); }

void ServeHost::set_page_storage(PageStorage storage) { impl_->storage = std::move(storage); }

Result<std::string> ServeHost::start(std::uint16_t port, PortTaken taken) {
  KELM_TRY(token_, make_token());
  impl_->token = token_;

  std::weak_ptr<Impl> weak = impl_;
  impl_->server.route(
      "GET", "/", [weak](net::ServerRequest request) { return Impl::serve_page(weak, std::move(request)); },
      net::PathMatch::kPrefix);
  impl_->server.route("GET", std::string(kPageStoragePath),
                      [weak](net::ServerRequest request) { return Impl::read_storage(weak, std::move(request)); });
  impl_->server.route("POST", std::string(kPageStoragePath),
                      [weak](net::ServerRequest request) { return Impl::write_storage(weak, std::move(request)); });

  net::WebSocketRoute ipc;
  ipc.check = [weak](const net::ServerRequest& request) -> std::optional<net::ServerResponse> {
    auto impl = weak.lock();
    if (!impl) return refusal(503, "the server is stopping");
    return impl->check_upgrade(request);
  };
  ipc.run = [weak, host = static_cast<Host*>(this)](std::shared_ptr<net::WebSocketSession> session) {
    return Impl::serve_session(weak, host, std::move(session));
  };
  impl_->server.route_websocket("/ipc", std::move(ipc));

  auto listening = impl_->server.listen(port);
  if (!listening && port != 0 && taken == PortTaken::kTakeAnother) listening = impl_->server.listen(0);
  KELM_TRY(std::uint16_t bound, std::move(listening));
  impl_->port = bound;
  return fmt::format("http://127.0.0.1:{}/#token={}", bound, token_);
}

void ServeHost::stop() {
  clicks_.close();
  impl_->server.stop();
  std::lock_guard lock(impl_->mutex);
  impl_->sessions.clear();
}

std::uint16_t ServeHost::port() const { return impl_->port; }

void ServeHost::deliver(Route route, const Json& message) {
  std::shared_ptr<net::WebSocketSession> session;
  {
    std::lock_guard lock(impl_->mutex);
    auto it = impl_->sessions.find(route);
    if (it == impl_->sessions.end()) return;
    session = it->second;
  }
  session->send_text(to_line(message));
}

void ServeHost::emit(std::string_view event, const Json& payload) {
  const std::string line = to_line(event_message(event, impl_->next_event.fetch_add(1), payload));
  std::lock_guard lock(impl_->mutex);
  for (auto& [route, session] : impl_->sessions) session->send_text(line);
}

// Serve mode may run on a desktop or on a machine reached over ssh; on the latter the address is
// printed for the founder to open wherever their browser is.
Result<void> ServeHost::open_url(std::string_view url) {
  return platform::open_link(url, platform::WithoutHandler::kPrintAddress);
}

Result<void> ServeHost::open_path(std::string_view) { return fail("there is no desktop to open files on in serve mode"); }
Result<void> ServeHost::reveal_path(std::string_view) {
  return fail("there is no desktop to open files on in serve mode");
}

// The page may be open in a browser on another machine, so there is no file system here it could
// browse; the sentence says where the choice can be made instead.
void ServeHost::show_dialog(DialogRequest, DialogDone done) {
  done(fail("Serve mode has no file dialog. Open Kelm in its own window to choose a file or folder."));
}

// Serve mode on a desktop still has the desktop's notification service; without a session bus
// the toast fails with the desktop's reason.
Result<void> ServeHost::show_toast(std::string_view title, std::string_view body,
                                   std::function<void()> on_click) {
  return platform::show_toast({std::string(title), std::string(body), clicks_.guard(std::move(on_click))});
}

// A connected page is the program's window in serve mode.
bool ServeHost::has_window() {
  std::lock_guard lock(impl_->mutex);
  return !impl_->sessions.empty();
}

void ServeHost::raise_window() {}

std::string message_capability(std::string_view token, std::string_view id, bool images) {
  const std::string text = std::string(images ? "1:" : "0:") + std::string(id);
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  if (HMAC(EVP_sha256(), token.data(), static_cast<int>(token.size()),
           reinterpret_cast<const unsigned char*>(text.data()), text.size(), digest, &size) == nullptr) {
    return {};
  }
  std::string hex;
  hex.reserve(2 * size);
  for (unsigned int i = 0; i < size; ++i) hex += fmt::format("{:02x}", digest[i]);
  return hex;
}

Result<std::string> make_token() {
  unsigned char bytes[32];
  if (RAND_bytes(bytes, sizeof bytes) != 1) return fail("could not draw a random token from the system");
  std::string hex;
  hex.reserve(64);
  for (unsigned char b : bytes) hex += fmt::format("{:02x}", b);
  return hex;
}

}  // namespace kelm::shell
