#pragma once
// A blocking HTTP client over libcurl: one request per call, its own connection, no shared state,
// safe from any thread. Async code reaches it through the runtime's blocking pool. Every failure is
// a sentence that names what happened and the host, never the query string, headers or body.

#include <chrono>
#include <functional>
#include <string>
#include <string_view>

#include "core/result.h"
#include "net/http_header.h"

namespace kelm::net {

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
  // A PEM file of certificates trusted in addition to the system store (test certificates).
  std::string extra_ca_file;
};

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
// limits are errors.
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
// or idle), as opposed to a refused or broken connection.
bool is_timeout_error(std::string_view error);

}  // namespace kelm::net
