#include "net/shared_clients.h"

#include <gtest/gtest.h>

#include <future>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "net/http_async.h"
#include "runtime/runtime.h"
#include "support/http_standin.h"

namespace kelm::net {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;
using support::Hold;
using support::HttpStandin;
using support::StandinReply;

HttpClientHandle client_with(HttpLimits limits) { return std::make_shared<HttpClient>(limits); }

// Answers with the query it was sent, so that each caller can tell its own answer.
StandinReply echo_query(const support::RecordedRequest& request) {
  StandinReply reply = support::text_reply(200, "");
  // Spread over two pieces so that requests at the same time overlap on the wire.
  reply.chunks = {{request.query, milliseconds(0)}, {"!", milliseconds(20)}};
  return reply;
}

TEST(SharedHttpClient, ConsecutiveRequestsReuseOneConnection) {
  HttpStandin standin;
  standin.script("GET", "/v1/a", support::text_reply(200, "a"));
  standin.script("POST", "/v1/b", support::json_reply(201, "{}"));
  auto client = client_with({.connect = seconds(10), .idle = {}, .total = seconds(30)});
  for (int i = 0; i < 3; ++i) {
    auto got = http_send(client_request(client, "GET", standin.base_url() + "/v1/a"));
    ASSERT_TRUE(got) << got.error();
    EXPECT_EQ(got->body, "a");
    HttpRequest post = client_request(client, "POST", standin.base_url() + "/v1/b");
    post.body = R"({"n":1})";
    auto posted = http_send(post);
    ASSERT_TRUE(posted) << posted.error();
    EXPECT_EQ(posted->status, 201);
  }
  EXPECT_EQ(standin.requests().size(), 6u);
  EXPECT_EQ(standin.connections(), 1u);

  // A request of no client keeps to a connection of its own, as before.
  HttpRequest alone;
  alone.url = standin.base_url() + "/v1/a";
  ASSERT_TRUE(http_send(alone));
  ASSERT_TRUE(http_send(alone));
  EXPECT_EQ(standin.connections(), 3u);
}

// Many tasks of the runtime use one client at once: every answer reaches its own caller, and the
// connections are reused rather than opened per request.
TEST(SharedHttpClient, RequestsAtTheSameTimeFromManyTasksEachGetTheirAnswer) {
  HttpStandin standin;
  standin.handle("GET", "/v1/echo", echo_query);
  auto client = client_with({.connect = seconds(10), .idle = seconds(10), .total = {}});
  runtime::Runtime runtime;
  constexpr int kTasks = 6;
  constexpr int kEach = 5;
  std::vector<std::future<std::vector<std::string>>> tasks;
  for (int t = 0; t < kTasks; ++t) {
    auto task = [](runtime::Runtime& rt, HttpClientHandle shared, std::string base,
                   int t) -> boost::asio::awaitable<std::vector<std::string>> {
      std::vector<std::string> bodies;
      for (int i = 0; i < kEach; ++i) {
        HttpRequest request = client_request(shared, "GET", base + "/v1/echo?" + std::to_string(t * 100 + i));
        auto got = co_await http_send_async(rt, std::move(request));
        bodies.push_back(got ? got->body : "failed: " + got.error());
      }
      co_return bodies;
    };
    tasks.push_back(runtime.spawn_future(task(runtime, client, standin.base_url(), t)));
  }
  for (int t = 0; t < kTasks; ++t) {
    const auto bodies = tasks[static_cast<std::size_t>(t)].get();
    ASSERT_EQ(bodies.size(), static_cast<std::size_t>(kEach));
    for (int i = 0; i < kEach; ++i) EXPECT_EQ(bodies[static_cast<std::size_t>(i)], std::to_string(t * 100 + i) + "!");
  }
  EXPECT_EQ(standin.requests().size(), static_cast<std::size_t>(kTasks * kEach));
  EXPECT_GE(standin.connections(), 1u);
  EXPECT_LE(standin.connections(), static_cast<std::size_t>(kTasks));
}

// The client's limits hold on its reused connections, a request's own total limit takes the
// place of the client's, and the next request after a limit ran out is answered.
TEST(SharedHttpClient, ItsTimeLimitsHoldAndTheNextRequestIsAnswered) {
  struct Case {
    std::string name;
    HttpLimits limits;
    std::optional<milliseconds> own_total;
    StandinReply reply;
    std::string error;
  };
  StandinReply held_head = support::text_reply(200, "never");
  held_head.hold = Hold::kAfterHead;
  StandinReply trickle = support::text_reply(200, "");
  for (int i = 0; i < 20; ++i) trickle.chunks.push_back({"x", milliseconds(100)});
  StandinReply silent = support::text_reply(200, "never");
  silent.hold = Hold::kSilent;
  const Case cases[] = {
      {"a reply that stops", {.connect = seconds(10), .idle = milliseconds(300), .total = {}}, {}, held_head,
       "stopped sending for 300 ms"},
      {"a reply that trickles", {.connect = seconds(10), .idle = seconds(10), .total = milliseconds(500)}, {},
       trickle, "took longer than 500 ms"},
      {"a request's own limit", {.connect = seconds(10), .idle = {}, .total = seconds(30)}, milliseconds(400),
       silent, "took longer than 400 ms"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    HttpStandin standin;
    standin.script("GET", "/v1/ok", support::text_reply(200, "ok"));
    standin.script("GET", "/v1/slow", c.reply);
    auto client = client_with(c.limits);
    // A connection is open and idle before the slow request takes it.
    ASSERT_TRUE(http_send(client_request(client, "GET", standin.base_url() + "/v1/ok")));
    HttpRequest slow = client_request(client, "GET", standin.base_url() + "/v1/slow");
    if (c.own_total) slow.total_timeout = *c.own_total;
    const auto start = std::chrono::steady_clock::now();
    auto got = http_send(slow);
    ASSERT_FALSE(got);
    EXPECT_NE(got.error().find(c.error), std::string::npos) << got.error();
    EXPECT_TRUE(is_timeout_error(got.error()));
    EXPECT_LT(std::chrono::steady_clock::now() - start, seconds(5));
    auto after = http_send(client_request(client, "GET", standin.base_url() + "/v1/ok"));
    ASSERT_TRUE(after) << after.error();
    EXPECT_EQ(after->body, "ok");
  }
}

// A server may close an idle connection whenever it likes: after its answer, or when the next
// request arrives. Either way the caller gets its answer over a new connection.
TEST(SharedHttpClient, AConnectionTheServerClosedIsReplacedWithoutTheCallerNoticing) {
  struct Case {
    std::string name;
    std::string method;
    StandinReply first;
    std::vector<StandinReply> then;
    std::size_t requests_seen;
  };
  StandinReply closes = support::text_reply(200, "first");
  closes.close_after = true;
  StandinReply drop = support::text_reply(200, "never");
  drop.hold = Hold::kDrop;
  const Case cases[] = {
      {"closed after the answer", "GET", closes, {support::text_reply(200, "second")}, 2},
      {"closed when the request came", "GET", support::text_reply(200, "first"),
       {drop, support::text_reply(200, "second")}, 3},
      {"closed when a body came", "POST", support::text_reply(200, "first"),
       {drop, support::text_reply(200, "second")}, 3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    HttpStandin standin;
    std::vector<StandinReply> replies{c.first};
    replies.insert(replies.end(), c.then.begin(), c.then.end());
    standin.script(c.method, "/v1/x", replies);
    auto client = client_with({.connect = seconds(10), .idle = {}, .total = seconds(30)});
    HttpRequest request = client_request(client, c.method, standin.base_url() + "/v1/x");
    if (c.method == "POST") request.body = "payload";
    auto first = http_send(request);
    ASSERT_TRUE(first) << first.error();
    EXPECT_EQ(first->body, "first");
    // Time for the server's close to arrive, as it would between two calls of the program.
    std::this_thread::sleep_for(milliseconds(50));
    auto second = http_send(request);
    ASSERT_TRUE(second) << second.error();
    EXPECT_EQ(second->body, "second");
    EXPECT_EQ(standin.connections(), 2u);
    const auto seen = standin.requests();
    ASSERT_EQ(seen.size(), c.requests_seen);
    EXPECT_EQ(seen.back().body, c.method == "POST" ? "payload" : "");
  }
}

TEST(SharedHttpClients, EachKindIsOneClientWithItsOwnLimits) {
  struct Case {
    std::string name;
    HttpClientHandle (*accessor)();
    HttpLimits want;
  };
  const Case cases[] = {
      {"chat", chat_http_client, {.connect = seconds(10), .idle = seconds(120), .total = {}}},
      {"account", account_http_client, {.connect = seconds(10), .idle = {}, .total = seconds(30)}},
      {"turn", turn_http_client, {.connect = seconds(10), .idle = seconds(150), .total = {}}},
  };
  std::set<HttpClient*> distinct;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Callers that arrive together all get the one client.
    std::vector<std::future<HttpClientHandle>> callers;
    for (int i = 0; i < 8; ++i) callers.push_back(std::async(std::launch::async, c.accessor));
    std::set<HttpClient*> seen;
    for (auto& caller : callers) seen.insert(caller.get().get());
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(*seen.begin(), c.accessor().get());
    distinct.insert(*seen.begin());
    const HttpLimits& limits = c.accessor()->limits();
    EXPECT_EQ(limits.connect, c.want.connect);
    EXPECT_EQ(limits.idle, c.want.idle);
    EXPECT_EQ(limits.total, c.want.total);
    const HttpRequest request = client_request(c.accessor(), "GET", "http://127.0.0.1:1/");
    EXPECT_EQ(request.client.get(), *seen.begin());
    EXPECT_EQ(request.total_timeout, c.want.total);
  }
  EXPECT_EQ(distinct.size(), 3u);
}

}  // namespace
}  // namespace kelm::net
