#pragma once
// A blocking HTTP client over libcurl, safe from any thread. A request either opens a connection
// of its own, closed when it is done, or goes through a shared `HttpClient`, whose connections
// stay open for the next request. Async code reaches it through the runtime's blocking pool.
// Every failure is a sentence that names what happened and the host, never the query string,
// headers or body.

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"
#include "net/http_header.h"

namespace kelm::net {

// How long a request may take; a zero duration turns that limit off (for connect: the network
// library's own limit of five minutes holds).
struct HttpLimits {
  std::chrono::milliseconds connect{0};  // name lookup, connect and TLS set-up
  std::chrono::milliseconds idle{0};     // no byte moved for so long
  std::chrono::milliseconds total{0};    // the whole exchange, however steadily data arrives
};

// A client shared by every call of one kind. Its connections stay open after a request and are
// reused by the next one to the same server; name lookups and TLS sessions are remembered too.
// Requests that run at the same time each get a connection of their own. A connection the server
// closed while it was idle is replaced without the caller noticing. Safe to use from any number of
// threads at once; it must outlive its requests, which hold a handle to it.
class HttpClient {
 public:
  explicit HttpClient(HttpLimits limits);
  ~HttpClient();
  HttpClient(const HttpClient&) = delete;
  HttpClient& operator=(const HttpClient&) = delete;

  // What every request built by `client_request` starts with.
  const HttpLimits& limits() const { return limits_; }

  // The idle connections and the shared caches; only the sender in http_client.cpp uses them.
  struct Connections;
  Connections& connections() const { return *connections_; }

 private:
  HttpLimits limits_;
  std::unique_ptr<Connections> connections_;
};

// A cheap, reference-counted reference to one shared client.
using HttpClientHandle = std::shared_ptr<HttpClient>;

struct HttpRequest {
  std::string method = "GET";
  std::string url;  // http:// or https://
  HttpHeaders headers;
  std::string body;  // sent as is; empty sends none unless the method is POST
  // A zero duration turns that limit off.
  std::chrono::milliseconds connect_timeout{std::chrono::seconds(10)};  // name lookup and connect
  std::chrono::milliseconds total_timeout{0};                           // the whole exchange
  std::chrono::milliseconds idle_timeout{std::chrono::seconds(60)};     // no byte moved for so long
  bool follow_redirects = false;  // at most 10, http and https only
  // A followed redirect must keep the URL's own scheme: an https download is never carried on
  // over http.
  bool redirects_keep_scheme = false;
  // A PEM file of certificates trusted in addition to the system store (test certificates). Such
  // a request never uses a shared client's connections or TLS sessions, which were checked
  // against the system store alone.
  std::string extra_ca_file;
  // A numeric address to connect to instead of looking the URL's host up (an IPv6 one in
  // brackets): the address a caller checked is then the address reached. The URL's host may be a
  // name or an address of either kind. Such a request never goes through a proxy.
  std::string pinned_address;
  // The shared client whose connections the request uses; empty: a connection of its own.
  HttpClientHandle client;
};

// A request over the client's connections, with the client's limits; a caller may still give this
// one request limits of its own.
HttpRequest client_request(HttpClientHandle client, std::string method, std::string url);

struct HttpResponseHead {
  int status = 0;
  HttpHeaders headers;  // names lower-cased, in arrival order
};

struct HttpResponse {
  int status = 0;
  HttpHeaders headers;  // names lower-cased, in arrival order
  std::string body;
};

// One request and its whole response. Any status is a response; only transport failures and
// limits are errors. A transport failure's kind says which step failed: kUnreachable (no
// connection), kConnectTimeout, kTimeout (the total limit), kStalled (the idle limit), kTls,
// kNoReply, kNotHttp, kBroken; other failures are kOther.
Result<HttpResponse> http_send(const HttpRequest& request);

// Called once with the final response head (not for 1xx or a followed redirect); false stops.
using OnHttpHead = std::function<bool(const HttpResponseHead&)>;
// Called with each piece of the body as it arrives, in order; false stops the stream.
using OnHttpChunk = std::function<bool(std::string_view)>;

// A request whose body is handed over as it arrives. A stream stopped by a callback is a success
// and answers the head; an error after the head (a stall, a broken connection) is still an error.
Result<HttpResponseHead> http_stream(const HttpRequest& request, const OnHttpHead& on_head,
                                     const OnHttpChunk& on_chunk);

// Whether an error of http_send or http_stream is one of its limits running out (connect, total
// or idle), as opposed to a refused or broken connection: its kind is kConnectTimeout, kTimeout
// or kStalled.
bool is_timeout_error(const Error& error);

}  // namespace kelm::net
