#include "support/http_standin.h"

#include <gtest/gtest.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/write.hpp>
#include <string>
#include <thread>
#include <utility>

namespace kelm::support {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

// A raw client, so the stand-in's bytes on the wire are what the test sees.
class RawClient {
 public:
  explicit RawClient(std::uint16_t port) : socket_(io_) {
    socket_.connect(tcp::endpoint(asio::ip::address_v4::loopback(), port));
  }
  void send(std::string_view bytes) { asio::write(socket_, asio::buffer(bytes)); }
  // A read may bring in more than the text up to `mark`; the surplus stays in pending_ for the
  // next call. If the connection ends before the mark arrives, n is 0 and the result is empty.
  std::string read_until(std::string_view mark) {
    boost::system::error_code error;
    const size_t n = asio::read_until(socket_, asio::dynamic_buffer(pending_), mark, error);
    std::string out = pending_.substr(0, n);
    pending_.erase(0, n);
    return out;
  }
  // Blocks until the server closes, so it is for connections that something will end: a
  // "Connection: close" request, a cut reply or stop(). The error is ignored because end of stream
  // is the expected outcome.
  std::string read_to_end() {
    boost::system::error_code error;
    asio::read(socket_, asio::dynamic_buffer(pending_), error);
    return std::exchange(pending_, {});
  }

 private:
  // Declared before socket_, which is constructed from it and must be destroyed first.
  asio::io_context io_;
  tcp::socket socket_;
  std::string pending_;
};

std::string round_trip(const HttpStandin& standin, std::string_view request) {
  RawClient client(standin.port());
  client.send(request);
  return client.read_to_end();
}

// Polls about once a millisecond, up to 5000 times. It is needed where the reply sends nothing,
// since the client then has no bytes to tell it that the request arrived.
void wait_for_requests(const HttpStandin& standin, size_t count) {
  for (int i = 0; i < 5000 && standin.requests().size() < count; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ASSERT_EQ(standin.requests().size(), count);
}

TEST(HttpStandin, AnswersTheScriptedReplyAndRecordsTheRequest) {
  HttpStandin standin;
  standin.script("POST", "/v1/items", json_reply(201, R"({"id":7})"));
  const std::string reply = round_trip(
      standin,
      "POST /v1/items?mode=fast&x=1 HTTP/1.1\r\nHost: a\r\nX-Trace: abc\r\nContent-Length: 5\r\n"
      "Connection: close\r\n\r\nhello");
  // The whole reply is compared, which pins the header order too: scripted headers, then the
  // computed length (8 bytes of JSON), then the connection header.
  EXPECT_EQ(reply,
            "HTTP/1.1 201 Created\r\nContent-Type: application/json\r\nContent-Length: 8\r\n"
            "Connection: close\r\n\r\n{\"id\":7}");
  const auto request = standin.last_request();
  ASSERT_TRUE(request.has_value());
  EXPECT_EQ(request->method, "POST");
  EXPECT_EQ(request->path, "/v1/items");
  EXPECT_EQ(request->query, "mode=fast&x=1");
  EXPECT_EQ(request->header("x-trace"), "abc");
  EXPECT_EQ(request->header("X-TRACE"), "abc");
  // Names are stored in lower case and in the order sent, so "Host" comes first as "host".
  EXPECT_EQ(request->headers.front(), (std::pair<std::string, std::string>{"host", "a"}));
  EXPECT_EQ(request->body, "hello");
  EXPECT_EQ(standin.base_url(), "http://127.0.0.1:" + std::to_string(standin.port()));
}

TEST(HttpStandin, TakesQueuedRepliesInOrderAndRepeatsTheLast) {
  HttpStandin standin;
  standin.script("GET", "/poll",
                 {text_reply(503, "busy"), text_reply(200, "one"), text_reply(200, "last")});
  const std::string request = "GET /poll HTTP/1.1\r\nHost: a\r\nConnection: close\r\n\r\n";
  // Four requests against three scripted replies, so the fourth shows the last one repeating.
  const std::string wants[] = {"busy", "one", "last", "last"};
  for (const auto& want : wants) {
    const std::string reply = round_trip(standin, request);
    // Including the blank line before the body proves that the body is exactly `want` and does not
    // merely end with it.
    EXPECT_TRUE(reply.ends_with("\r\n\r\n" + want)) << reply;
  }
  EXPECT_EQ(standin.requests().size(), 4u);
}

TEST(HttpStandin, RoutesByMethodExactPathAndLongestPrefix) {
  HttpStandin standin;
  // Scripted from the least to the most specific, so a lookup that took the first match would fail
  // here.
  standin.script("GET", "/files/", text_reply(200, "any file"), Match::kPrefix);
  standin.script("GET", "/files/a/", text_reply(200, "under a"), Match::kPrefix);
  standin.script("GET", "/files/a/readme", text_reply(200, "the readme"));
  struct Case {
    std::string_view request_line;
    std::string_view want_start;
    std::string_view want_body;
  };
  // "/files/a/readme" fits all three routes and takes the exact one; "/files/b" fits only the
  // shorter prefix. The POST fails on its method alone, as the same path answers a GET.
  const Case cases[] = {
      {"GET /files/a/readme", "HTTP/1.1 200", "the readme"},
      {"GET /files/a/other", "HTTP/1.1 200", "under a"},
      {"GET /files/b", "HTTP/1.1 200", "any file"},
      {"POST /files/b", "HTTP/1.1 404", "no scripted reply"},
      {"GET /elsewhere", "HTTP/1.1 404", "no scripted reply"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.request_line);
    const std::string reply = round_trip(
        standin, std::string(c.request_line) +
                     " HTTP/1.1\r\nHost: a\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
    EXPECT_TRUE(reply.starts_with(c.want_start)) << reply;
    EXPECT_TRUE(reply.ends_with(c.want_body)) << reply;
  }
  EXPECT_EQ(standin.requests().size(), std::size(cases));
}

TEST(HttpStandin, SendsScriptedChunksWithChunkedFraming) {
  HttpStandin standin;
  // The two bytes of one UTF-8 character are split over the last two pieces, which shows that
  // pieces are sent as given and not joined or realigned. The sizes on the wire are 8, 1, 7 and 3
  // bytes.
  standin.script("GET", "/events", sse_reply({"data: a\n", "\n", "data: \xC3", "\xA9\n\n"}));
  const std::string reply =
      round_trip(standin, "GET /events HTTP/1.1\r\nHost: a\r\nConnection: close\r\n\r\n");
  EXPECT_EQ(reply,
            "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nCache-Control: no-cache\r\n"
            "Transfer-Encoding: chunked\r\nConnection: close\r\n\r\n"
            "8\r\ndata: a\n\r\n1\r\n\n\r\n7\r\ndata: \xC3\r\n3\r\n\xA9\n\n\r\n0\r\n\r\n");
}

TEST(HttpStandin, KeepsAConnectionAliveAcrossRequests) {
  HttpStandin standin;
  standin.script("GET", "/a", text_reply(200, "first"));
  standin.script("GET", "/b", text_reply(200, "second"));
  RawClient client(standin.port());
  client.send("GET /a HTTP/1.1\r\nHost: a\r\n\r\n");
  // The first request leaves the connection open, so the client reads up to the known body;
  // reading to the end would block here.
  EXPECT_TRUE(client.read_until("first").ends_with("\r\n\r\nfirst"));
  client.send("GET /b HTTP/1.1\r\nHost: a\r\nConnection: close\r\n\r\n");
  EXPECT_TRUE(client.read_to_end().ends_with("\r\n\r\nsecond"));
}

TEST(HttpStandin, HoldsTheBodyAfterTheHeadUntilStopped) {
  HttpStandin standin;
  StandinReply reply = text_reply(200, "never sent");
  reply.hold = Hold::kAfterHead;
  standin.script("GET", "/slow", reply);
  RawClient client(standin.port());
  client.send("GET /slow HTTP/1.1\r\nHost: a\r\n\r\n");
  // The length of 10 is that of "never sent": the head promises the full body even though it is
  // held back.
  EXPECT_EQ(
      client.read_until("\r\n\r\n"),
      "HTTP/1.1 200 OK\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Length: 10\r\n\r\n");
  standin.stop();
  EXPECT_EQ(client.read_to_end(), "");
}

TEST(HttpStandin, SilentReplyRecordsTheRequestAndSendsNothing) {
  HttpStandin standin;
  StandinReply reply;
  reply.hold = Hold::kSilent;
  standin.script("POST", "/quiet", reply);
  RawClient client(standin.port());
  client.send("POST /quiet HTTP/1.1\r\nHost: a\r\nContent-Length: 2\r\n\r\nhi");
  // The request must be recorded before stop(), which could otherwise halt the server before it
  // had read it.
  wait_for_requests(standin, 1);
  standin.stop();
  EXPECT_EQ(client.read_to_end(), "");
  // Records stay readable after stop(), which ends the thread but keeps the State.
  EXPECT_EQ(standin.requests().front().body, "hi");
}

TEST(HttpStandin, HoldsAfterTheScriptedChunks) {
  HttpStandin standin;
  StandinReply reply = sse_reply({"data: one\n\n"});
  reply.hold = Hold::kAfterHead;
  standin.script("GET", "/stream", reply);
  RawClient client(standin.port());
  client.send("GET /stream HTTP/1.1\r\nHost: a\r\n\r\n");
  // "data: one\n\n" is 11 bytes, hence the size line "b". Reading through the chunk's own line
  // break leaves nothing pending for the check after stop().
  EXPECT_TRUE(client.read_until("one\n\n\r\n").ends_with("\r\n\r\nb\r\ndata: one\n\n\r\n"));
  standin.stop();
  EXPECT_EQ(client.read_to_end(), "");  // no terminating chunk: the body was held
}

TEST(HttpStandin, ACutReplyClosesTheConnectionBeforeTheBodyEnds) {
  struct Case {
    const char* name;
    StandinReply reply;
    std::string wire;  // everything the client reads until the connection closes
  };
  StandinReply chunked = sse_reply({"data: one\n\n"});
  chunked.hold = Hold::kCut;
  StandinReply plain = text_reply(200, "half");
  plain.hold = Hold::kCut;
  const Case cases[] = {
      {"chunked, without its closing chunk", chunked,
       "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nCache-Control: no-cache\r\n"
       "Transfer-Encoding: chunked\r\n\r\nb\r\ndata: one\n\n\r\n"},
      {"a body shorter than declared", plain,
       "HTTP/1.1 200 OK\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Length: 5\r\n\r\n"
       "half"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    HttpStandin standin;
    standin.script("GET", "/cut", c.reply);
    RawClient client(standin.port());
    // The request does not ask for a close and the expected heads carry no "Connection: close", so
    // the end of the stream comes from the cut alone.
    client.send("GET /cut HTTP/1.1\r\nHost: a\r\n\r\n");
    EXPECT_EQ(client.read_to_end(), c.wire);
  }
}

}  // namespace
}  // namespace kelm::support
