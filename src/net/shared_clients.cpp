#include "net/shared_clients.h"

namespace kelm::net {
namespace {

using std::chrono::seconds;

// Never destroyed: a request on the blocking pool may still hold its client while the process
// exits, and the connections go with the process anyway.
HttpClientHandle& built(HttpLimits limits) { return *new HttpClientHandle(std::make_shared<HttpClient>(limits)); }

}  // namespace

// Shared by the process on purpose: one pool of connections to each service, so calls from every
// command and pass reuse them instead of opening their own.
HttpClientHandle chat_http_client() {
  static HttpClientHandle& client = built({.connect = seconds(10), .idle = seconds(120), .total = {}});
  return client;
}

HttpClientHandle account_http_client() {
  static HttpClientHandle& client = built({.connect = seconds(10), .idle = {}, .total = seconds(30)});
  return client;
}

HttpClientHandle turn_http_client() {
  static HttpClientHandle& client = built({.connect = seconds(10), .idle = seconds(150), .total = {}});
  return client;
}

}  // namespace kelm::net
