#include "net/http_client.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "net/http_async.h"
#include "net/sse.h"
#include "runtime/runtime.h"
#include "support/http_standin.h"

namespace kelm::net {
namespace {

using std::chrono::milliseconds;
using support::Hold;
using support::HttpStandin;
using support::StandinReply;

// Sets (or unsets, with nullopt) environment variables for one test and puts them back after.
class EnvironmentGuard {
 public:
  // The name is kept as a bare pointer and must outlive the guard; the tests pass string literals.
  void set(const char* name, std::optional<std::string> value) {
    const char* old = std::getenv(name);
    // The old value is copied before the change, because `setenv` may invalidate the pointer
    // `getenv` returned.
    saved_.push_back({name, old ? std::optional<std::string>(old) : std::nullopt});
    apply(name, value);
  }
  ~EnvironmentGuard() {
    // Undone newest first: if a name was set twice, its first entry holds the original value and
    // so has to be applied last.
    for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) apply(it->first, it->second);
  }

 private:
  static void apply(const char* name, const std::optional<std::string>& value) {
    // Unset and empty are different states of a variable, so nullopt removes it instead of writing
    // an empty string.
    if (value) {
      ::setenv(name, value->c_str(), 1);
    } else {
      ::unsetenv(name);
    }
  }
  // One entry for each call of `set`, in call order; nullopt marks a variable that did not exist.
  std::vector<std::pair<const char*, std::optional<std::string>>> saved_;
};

TEST(HttpClient, GetSendsHeadersAndReadsStatusHeadersAndBody) {
  HttpStandin standin;
  StandinReply reply = support::json_reply(200, R"({"ok":true})");
  // The same header twice, in two spellings and with another between them: the values must stay
  // separate, in arrival order, under lower-cased names.
  reply.headers.emplace_back("Set-Cookie", "a=1");
  reply.headers.emplace_back("X-Trace", "t-1");
  reply.headers.emplace_back("set-cookie", "b=2");
  standin.script("GET", "/v1/thing", reply);

  HttpRequest request;
  request.url = standin.base_url() + "/v1/thing?page=2";
  request.headers = {
      {"Authorization", "Bearer abc"}, {"X-Empty", ""}, {"Accept", "application/json"}};
  auto response = http_send(request);
  ASSERT_TRUE(response) << response.error();
  EXPECT_EQ(response->status, 200);
  EXPECT_EQ(response->body, R"({"ok":true})");
  const HttpHeaders want_headers = {{"content-type", "application/json"},
                                    {"set-cookie", "a=1"},
                                    {"x-trace", "t-1"},
                                    {"set-cookie", "b=2"},
                                    {"content-length", "11"}};
  // Has to stop the test on a mismatch, since the loop below indexes both lists by the length of
  // the wanted one.
  ASSERT_EQ(response->headers.size(), want_headers.size());
  for (size_t i = 0; i < want_headers.size(); ++i) {
    EXPECT_EQ(response->headers[i].name, want_headers[i].name);
    EXPECT_EQ(response->headers[i].value, want_headers[i].value);
  }
  EXPECT_EQ(find_header(response->headers, "X-TRACE"), "t-1");

  const auto sent = standin.last_request();
  ASSERT_TRUE(sent);
  EXPECT_EQ(sent->method, "GET");
  EXPECT_EQ(sent->path, "/v1/thing");
  EXPECT_EQ(sent->query, "page=2");
  EXPECT_EQ(sent->header("authorization"), "Bearer abc");
  EXPECT_EQ(sent->header("accept"), "application/json");
  // libcurl takes a bare "Name:" line as an order to leave that header out, so an empty value
  // needs special handling to be sent. The entry itself is searched for, so a dropped header fails
  // here.
  const bool has_empty = std::ranges::any_of(
      sent->headers, [](const auto& h) { return h.first == "x-empty" && h.second.empty(); });
  EXPECT_TRUE(has_empty);
  EXPECT_EQ(sent->header("expect"), "");
  EXPECT_EQ(sent->body, "");
}

TEST(HttpClient, SendsTheBodyWithEveryMethod) {
  HttpStandin standin;
  struct Case {
    std::string method;
    std::string body;
  };
  // POST appears with and without a body because its empty body is still sent as one of zero
  // length, while an empty DELETE sends none.
  const Case cases[] = {{"POST", R"({"name":"x"})"},
                        {"POST", ""},
                        {"PUT", "put body"},
                        {"PATCH", "patch body"},
                        {"DELETE", ""}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.body);
    // The reply names the method, so an answer scripted for another method would show in the body.
    standin.script(c.method, "/items/1", support::text_reply(201, "done " + c.method));
    HttpRequest request;
    request.method = c.method;
    request.url = standin.base_url() + "/items/1";
    request.headers = {{"Content-Type", "application/json"}};
    request.body = c.body;
    auto response = http_send(request);
    ASSERT_TRUE(response) << response.error();
    EXPECT_EQ(response->status, 201);
    EXPECT_EQ(response->body, "done " + c.method);
    const auto sent = standin.last_request();
    ASSERT_TRUE(sent);
    EXPECT_EQ(sent->method, c.method);
    EXPECT_EQ(sent->body, c.body);
    EXPECT_EQ(sent->header("content-type"), "application/json");
  }
}

TEST(HttpClient, AnErrorStatusIsAResponse) {
  HttpStandin standin;
  standin.script("GET", "/missing", support::text_reply(404, "gone"));
  HttpRequest request;
  request.url = standin.base_url() + "/missing";
  auto response = http_send(request);
  ASSERT_TRUE(response) << response.error();
  EXPECT_EQ(response->status, 404);
  EXPECT_EQ(response->body, "gone");
}

TEST(HttpClient, FollowsRedirectsOnlyWhenAsked) {
  HttpStandin standin;
  StandinReply moved = support::text_reply(302, "moved");
  // A relative target, so following it also means resolving it against the first URL.
  moved.headers.emplace_back("Location", "/new");
  standin.script("GET", "/old", moved);
  standin.script("GET", "/new", support::text_reply(200, "here"));
  HttpRequest request;
  request.url = standin.base_url() + "/old";
  auto direct = http_send(request);
  ASSERT_TRUE(direct) << direct.error();
  EXPECT_EQ(direct->status, 302);
  EXPECT_EQ(find_header(direct->headers, "location"), "/new");

  // The same request goes out again with only this flag changed, so the different outcome is due
  // to it alone.
  request.follow_redirects = true;
  auto followed = http_send(request);
  ASSERT_TRUE(followed) << followed.error();
  EXPECT_EQ(followed->status, 200);
  EXPECT_EQ(followed->body, "here");
  // The head must be that of the last reply only; headers of the 302 on the way must not be mixed
  // in.
  EXPECT_EQ(find_header(followed->headers, "location"), std::nullopt);
}

// GET /silent reads the request and sends nothing; GET /trickle sends a comment every 10 ms for
// 4 s, past any total limit of the tests.
void script_slow_replies(HttpStandin& standin) {
  StandinReply silent;
  silent.hold = Hold::kSilent;
  standin.script("GET", "/silent", silent);
  StandinReply trickle;
  trickle.headers = {{"Content-Type", "text/event-stream"}};
  // The 10 ms gaps stay far below the tests' 300 ms idle limit, so this reply can only run out the
  // total limit of 1 s.
  for (int i = 0; i < 400; ++i) trickle.chunks.push_back({": tick\n", milliseconds(10)});
  standin.script("GET", "/trickle", trickle);
}

// Every limit and failure ends with its own sentence, naming the host and nothing of the query,
// the userinfo, the headers or the body.
TEST(HttpClient, FailuresEndWithASentenceThatNamesTheHostAndNoSecret) {
  HttpStandin standin;
  StandinReply stalled_body = support::text_reply(200, "never");
  stalled_body.hold = Hold::kAfterHead;
  standin.script("GET", "/stalled", stalled_body);
  script_slow_replies(standin);
  StandinReply stall_mid_stream = support::sse_reply({"data: one\n\n"});
  stall_mid_stream.hold = Hold::kAfterHead;
  standin.script("GET", "/stream", stall_mid_stream);

  // Placed in the query, the userinfo, a header and the body, so that one search of the message
  // covers all four.
  const std::string secret = "s3cret-token";
  const support::ClosedPort closed;
  const std::string base = standin.base_url();
  const std::string userinfo_base =
      "http://user:" + secret + "@127.0.0.1:" + std::to_string(standin.port());
  struct Case {
    std::string name;
    std::string url;
    std::string want;
    // Method and headers have defaults, so a row gives them only when the case is about them.
    std::string method = "GET";
    HttpHeaders headers = {};
  };
  // The first three rows run out the idle limit at different points: after the head, before any
  // byte, and after a first event. The trickle is never idle that long and meets the total limit.
  // The last four are requests that are refused for what they contain. Durations are worded by
  // size: 300 ms stays "300 ms", 1000 ms becomes "1 s".
  const std::vector<Case> cases = {
      {"a body held after the head", base + "/stalled?access_token=" + secret,
       "the server at 127.0.0.1 stopped sending for 300 ms"},
      {"a server that accepts and sends nothing", userinfo_base + "/silent?key=" + secret,
       "the server at 127.0.0.1 stopped sending for 300 ms"},
      {"a stream that stalls after its first event", base + "/stream?key=" + secret,
       "the server at 127.0.0.1 stopped sending for 300 ms"},
      {"a reply that trickles past the total limit", base + "/trickle?key=" + secret,
       "the request to 127.0.0.1 took longer than 1 s"},
      {"a closed port", "http://127.0.0.1:" + std::to_string(closed.port()) + "/x?key=" + secret,
       "could not connect to 127.0.0.1: Connection refused"},
      {"a header with a line break",
       base + "/stalled?key=" + secret,
       "the request to 127.0.0.1 has a header that is not valid",
       "GET",
       {{"Authorization", "Bearer " + secret + "\r\nX-Injected: 1"}}},
      {"a method that is not a token", base + "/stalled?key=" + secret,
       "the request to 127.0.0.1 has a method that is not valid", "GET /x"},
      {"another scheme", "ftp://127.0.0.1/file?key=" + secret,
       "only http and https addresses can be requested"},
      {"no address at all", "not a url " + secret, "the web address of the request is not valid"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    HttpRequest request;
    request.method = c.method;
    request.url = c.url;
    request.headers = c.headers;
    request.body = "body " + secret;
    // Well below the total limit, so a silent server runs out this one first; with equal values
    // either limit could be the one reported.
    request.idle_timeout = milliseconds(300);
    request.total_timeout = milliseconds(1000);
    const auto response = http_send(request);
    ASSERT_FALSE(response);
    EXPECT_EQ(response.error(), c.want);
    // Kept apart from the check of the wording: if a sentence changes, this still tells whether
    // the secret got into it.
    EXPECT_EQ(response.error().find(secret), std::string::npos);
  }
}

// Linux drops the SYN for a listener whose accept queue is full, so this connect never completes.
TEST(HttpClient, AConnectThatNeverCompletesHitsTheConnectLimit) {
  const int listener = ::socket(AF_INET, SOCK_STREAM, 0);
  // Zeroed, so the port is 0 and the kernel picks a free one; `getsockname` below writes the
  // chosen port back into this same struct.
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(::listen(listener, 0), 0);
  ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length);
  std::vector<int> fillers;
  // Two connects compete for that one place, so the queue is full before the client tries.
  for (int i = 0; i < 2; ++i) {  // a backlog of 0 still queues one connection
    // Non-blocking, because a filler that finds no place would otherwise hang the test in its own
    // connect.
    const int filler = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
    ::connect(filler, reinterpret_cast<sockaddr*>(&address), sizeof address);
    fillers.push_back(filler);
  }

  HttpRequest request;
  request.url = "http://127.0.0.1:" + std::to_string(ntohs(address.sin_port)) + "/";
  // The total limit is off and the idle limit is 60 s by default, so a failure after 300 ms can
  // only come from this limit.
  request.connect_timeout = milliseconds(300);
  const auto response = http_send(request);
  // Closed before the checks on the response, as a failed ASSERT returns at once and would leave
  // the sockets open.
  for (int fd : fillers) ::close(fd);
  ::close(listener);
  ASSERT_FALSE(response);
  EXPECT_EQ(response.error(), "could not connect to 127.0.0.1 within 300 ms");
  EXPECT_EQ(response.error().kind(), ErrorKind::kConnectTimeout);
  EXPECT_TRUE(is_timeout_error(response.error()));
}

// A listener on loopback that answers every connection with the same bytes, whatever it was
// asked, and then closes it.
class FixedAnswer {
 public:
  // The thread starts last, when the listener, the port and the bytes are all set. A client may
  // connect as soon as the constructor returns: it waits in the listen queue until the thread
  // accepts it.
  explicit FixedAnswer(std::string bytes) : bytes_(std::move(bytes)) {
    listener_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    ::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address);
    ::listen(listener_, 8);
    ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length);
    port_ = ntohs(address.sin_port);
    // Connections are served one at a time; the next is accepted only when the current client has
    // closed its side.
    thread_ = std::thread([this] {
      for (;;) {
        const int connection = ::accept(listener_, nullptr, nullptr);
        if (connection < 0) return;  // the listener was shut down
        (void)::send(connection, bytes_.data(), bytes_.size(), MSG_NOSIGNAL);
        ::shutdown(connection, SHUT_WR);
        char drained[512];
        // Reads the request until the client closes. Closing a socket with unread input makes the
        // kernel send a reset, which could discard the answer before the client has read it.
        while (::recv(connection, drained, sizeof drained, 0) > 0) {
        }
        ::close(connection);
      }
    });
  }
  // The shutdown wakes the thread out of `accept`. The descriptor is closed only after the join,
  // so the thread cannot accept on a number that has since been reused. The join also waits for a
  // connection still being drained, so clients must have closed theirs by then.
  ~FixedAnswer() {
    ::shutdown(listener_, SHUT_RDWR);
    thread_.join();
    ::close(listener_);
  }
  // The thread keeps a pointer to this object, so it must stay where it was built; deleting the
  // copies rules out moves as well.
  FixedAnswer(const FixedAnswer&) = delete;
  FixedAnswer& operator=(const FixedAnswer&) = delete;

  std::uint16_t port() const { return port_; }

 private:
  // Written only before the thread starts and just read afterwards, so it needs no lock.
  std::string bytes_;
  int listener_ = -1;
  std::uint16_t port_ = 0;
  std::thread thread_;
};

// Callers act on the kind of a failure, not on its words: each step that can fail gives its own.
TEST(HttpClient, AFailureCarriesTheKindOfTheStepThatFailed) {
  HttpStandin standin;
  script_slow_replies(standin);
  StandinReply dropped;
  dropped.hold = Hold::kDrop;
  standin.script("GET", "/dropped", dropped);
  StandinReply cut = support::text_reply(200, "a body that is cut short");
  cut.hold = Hold::kCut;
  standin.script("GET", "/cut", cut);
  // A status line and then a header without its colon.
  const FixedAnswer not_http("HTTP/1.1 200 OK\r\nno colon here\r\n\r\n");
  const support::ClosedPort closed;
  const std::string base = standin.base_url();
  // One listener serves two rows: over http its answer fails as a malformed header, over https the
  // same plain bytes arrive where a TLS handshake reply is due.
  const std::string plain = "127.0.0.1:" + std::to_string(not_http.port());

  struct Case {
    std::string name;
    std::string url;
    ErrorKind kind;
  };
  const Case cases[] = {
      {"a server that accepts and sends nothing", base + "/silent", ErrorKind::kStalled},
      {"a reply that trickles past the total limit", base + "/trickle", ErrorKind::kTimeout},
      {"a closed port", "http://127.0.0.1:" + std::to_string(closed.port()) + "/",
       ErrorKind::kUnreachable},
      {"TLS asked of a server that answers in plain text", "https://" + plain + "/",
       ErrorKind::kTls},
      {"a connection closed without an answer", base + "/dropped", ErrorKind::kNoReply},
      {"a body cut short", base + "/cut", ErrorKind::kBroken},
      {"a reply that is not HTTP", "http://" + plain + "/", ErrorKind::kNotHttp},
      {"an address that is not one", "not a url", ErrorKind::kOther},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    HttpRequest request;
    request.url = c.url;
    request.idle_timeout = milliseconds(300);
    request.total_timeout = milliseconds(1000);
    const auto response = http_send(request);
    ASSERT_FALSE(response);
    EXPECT_EQ(response.error().kind(), c.kind) << response.error();
    // Only two of the three limit kinds can occur in this table; kConnectTimeout needs the full
    // listen queue of the test above.
    const bool limit = c.kind == ErrorKind::kStalled || c.kind == ErrorKind::kTimeout;
    EXPECT_EQ(is_timeout_error(response.error()), limit);
  }
}

TEST(HttpClient, StreamsServerSentEventsIntactAcrossCutCharactersAndLines) {
  HttpStandin standin;
  // The pieces cut "é" (C3 A9) between its bytes, a line in the middle and a CR LF between CR
  // and LF.
  standin.script(
      "GET", "/v1/chat",
      support::sse_reply({"event: delta\r\ndata: caf\xC3", "\xA9 au la",
                          "it\r\ndata: second line\r", "\n\r\nid: 7\ndata: {\"n\":", "1}\n\n"}));
  HttpRequest request;
  request.url = standin.base_url() + "/v1/chat";
  // Lives outside the callback because it carries an unfinished line or event from one chunk to
  // the next.
  SseSplitter splitter;
  std::vector<SseEvent> events;
  std::vector<std::string> chunks;
  int head_calls = 0;
  const auto head = http_stream(
      request,
      [&](const HttpResponseHead& h) {
        ++head_calls;
        EXPECT_EQ(h.status, 200);
        EXPECT_EQ(find_header(h.headers, "content-type"), "text/event-stream");
        return true;
      },
      [&](std::string_view chunk) {
        chunks.emplace_back(chunk);
        // One chunk may complete no event, one or several, so whatever comes back is appended.
        for (auto& event : splitter.feed(chunk)) events.push_back(std::move(event));
        return true;
      });
  ASSERT_TRUE(head) << head.error();
  EXPECT_EQ(head->status, 200);
  EXPECT_EQ(head_calls, 1);
  // Shows that the body really came in pieces, without which the cuts would test nothing. The
  // exact number is left open, since TCP may join or split what the server wrote.
  EXPECT_GT(chunks.size(), 1u);
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].event, "delta");
  // The lone C3 and A9 join up again as "é", "la" and "it" as "lait", and the two data lines of
  // the event are joined by one line feed.
  EXPECT_EQ(events[0].data, "caf\xC3\xA9 au lait\nsecond line");
  // An event without an event line has the type "message", as the server-sent events format
  // defines.
  EXPECT_EQ(events[1].event, "message");
  EXPECT_EQ(events[1].data, R"({"n":1})");
  EXPECT_EQ(events[1].id, "7");
  // The blank line at the end closed the last event, so no partial input may be left over.
  EXPECT_FALSE(splitter.pending());
}

// The stand-in holds the rest of the body forever: only the callback's "stop" can end this call
// before the idle limit, which would make it fail.
TEST(HttpClient, AStreamStopsWhenTheChunkCallbackSaysSo) {
  HttpStandin standin;
  StandinReply reply = support::sse_reply({"data: one\n\n"});
  reply.hold = Hold::kAfterHead;
  standin.script("GET", "/events", reply);
  HttpRequest request;
  request.url = standin.base_url() + "/events";
  // Far longer than the test should take: if the stop were ignored, the call would end as a stall
  // error instead of a success.
  request.idle_timeout = milliseconds(60'000);
  std::string received;
  const auto head = http_stream(
      request, [](const HttpResponseHead&) { return true; },
      [&](std::string_view chunk) {
        received += chunk;
        // Says stop on the very first piece; that piece has already been handed over and stays in
        // `received`.
        return false;
      });
  ASSERT_TRUE(head) << head.error();
  EXPECT_EQ(head->status, 200);
  EXPECT_EQ(received, "data: one\n\n");
}

TEST(HttpClient, AStreamStopsWhenTheHeadCallbackSaysSo) {
  HttpStandin standin;
  StandinReply reply = support::text_reply(401, "never sent");
  reply.hold = Hold::kAfterHead;
  standin.script("GET", "/events", reply);
  HttpRequest request;
  request.url = standin.base_url() + "/events";
  request.idle_timeout = milliseconds(60'000);
  bool chunk_seen = false;
  // The head callback accepts only 200, so the 401 ends the stream before any body. The call still
  // succeeds and returns the head that was turned down.
  const auto head = http_stream(
      request, [](const HttpResponseHead& h) { return h.status == 200; },
      [&](std::string_view) {
        chunk_seen = true;
        return true;
      });
  ASSERT_TRUE(head) << head.error();
  EXPECT_EQ(head->status, 401);
  EXPECT_FALSE(chunk_seen);
}

TEST(HttpClient, LoopbackRequestsNeverGoThroughAProxy) {
  HttpStandin standin;
  standin.script("GET", "/local", support::text_reply(200, "direct"));
  const support::ClosedPort closed;
  // A proxy address nobody listens on: a request sent through it would be refused, so an answer
  // proves the direct way was taken.
  const std::string dead_proxy = "http://127.0.0.1:" + std::to_string(closed.port());
  EnvironmentGuard environment;
  // libcurl reads this variable in lower case only, while the other proxy variables count in
  // either case.
  environment.set("http_proxy", dead_proxy);
  environment.set("HTTPS_PROXY", dead_proxy);
  environment.set("ALL_PROXY", dead_proxy);
  // An exemption list inherited from the machine could already name loopback and let the test pass
  // without the client's own rule.
  environment.set("no_proxy", std::nullopt);
  environment.set("NO_PROXY", std::nullopt);
  // Both the address and the name, as the rule has to recognise each as it stands in the URL.
  for (const std::string host : {"127.0.0.1", "localhost"}) {
    SCOPED_TRACE(host);
    HttpRequest request;
    request.url = "http://" + host + ":" + std::to_string(standin.port()) + "/local";
    auto response = http_send(request);
    ASSERT_TRUE(response) << response.error();
    EXPECT_EQ(response->body, "direct");
  }
}

TEST(HttpClient, APinnedRequestReachesItsAddressWithoutALookupOrAProxy) {
  HttpStandin standin;
  standin.script("GET", "/page", support::text_reply(200, "pinned"));
  // A working proxy rather than a dead port: it would answer with a different body, and its
  // request log can show that nothing reached it.
  HttpStandin proxy;
  proxy.script("GET", "/page", support::text_reply(200, "via proxy"));
  EnvironmentGuard environment;
  environment.set("http_proxy", proxy.base_url());
  environment.set("no_proxy", std::nullopt);
  environment.set("NO_PROXY", std::nullopt);
  // A name no resolver knows, and addresses of both kinds that lead nowhere from here: only the
  // pin can lead the request to the stand-in.
  for (const std::string host :
       {"pinned.kelm.invalid", "192.0.2.7", "[2001:db8::7]", "[::ffff:192.0.2.7]"}) {
    SCOPED_TRACE(host);
    HttpRequest request;
    request.url = "http://" + host + ":" + std::to_string(standin.port()) + "/page";
    // An IPv4 address even for the IPv6 hosts in the list: the pin need not be of the same kind as
    // the URL's host.
    request.pinned_address = "127.0.0.1";
    auto response = http_send(request);
    ASSERT_TRUE(response) << response.error();
    EXPECT_EQ(response->body, "pinned");
    EXPECT_TRUE(proxy.requests().empty());
    const auto sent = standin.last_request();
    ASSERT_TRUE(sent);
    // The pin changes only where the connection goes; the Host header still carries the URL's
    // host, brackets included, and its port.
    EXPECT_EQ(sent->header("host"), host + ":" + std::to_string(standin.port()));
  }
}

TEST(HttpClient, OtherHostsGoThroughTheProxyFromTheEnvironment) {
  HttpStandin proxy;
  proxy.script("GET", "/v1/models", support::text_reply(200, "via proxy"));
  EnvironmentGuard environment;
  environment.set("http_proxy", proxy.base_url());
  environment.set("no_proxy", std::nullopt);
  environment.set("NO_PROXY", std::nullopt);
  HttpRequest request;
  // Names under .example are reserved and lead to no real server, so only a proxy that is handed
  // the name can answer.
  request.url = "http://service.kelm.example/v1/models?limit=5";
  auto response = http_send(request);
  ASSERT_TRUE(response) << response.error();
  EXPECT_EQ(response->body, "via proxy");
  const auto sent = proxy.last_request();
  ASSERT_TRUE(sent);
  // Port 80 is the default for http, so the header carries the name alone.
  EXPECT_EQ(sent->header("host"), "service.kelm.example");
  EXPECT_EQ(sent->path, "/v1/models");
  EXPECT_EQ(sent->query, "limit=5");
}

// The coroutine form runs the same call on the blocking pool and resumes with its value.
TEST(HttpClient, TheAsyncFormAnswersFromTheBlockingPool) {
  HttpStandin standin;
  standin.script("POST", "/v1/a", support::text_reply(200, "async"));
  standin.script("GET", "/v1/s", support::sse_reply({"data: x\n\n"}));
  runtime::Runtime runtime;
  HttpRequest post;
  post.method = "POST";
  post.url = standin.base_url() + "/v1/a";
  post.body = "b";
  // `get` blocks the test thread until the coroutine has finished.
  auto response = runtime.spawn_future(http_send_async(runtime, post)).get();
  ASSERT_TRUE(response) << response.error();
  EXPECT_EQ(response->body, "async");

  HttpRequest get;
  get.url = standin.base_url() + "/v1/s";
  // Filled by the callback while the test thread waits in `get`, and read only after that returns,
  // so it needs no lock and outlives the captured reference.
  std::string body;
  auto head = runtime
                  .spawn_future(http_stream_async(
                      runtime, get, [](const HttpResponseHead&) { return true; },
                      [&body](std::string_view chunk) {
                        body += chunk;
                        return true;
                      }))
                  .get();
  ASSERT_TRUE(head) << head.error();
  EXPECT_EQ(body, "data: x\n\n");
}

}  // namespace
}  // namespace kelm::net
