/*
 * Drives real ServeHost instances over loopback sockets and checks which requests they answer,
 * which they refuse and with what status. Most tests start a host on a free port, build the
 * address, Host line and credential from what that host reports, send requests one after another
 * and compare the answers. Tables of cases spoil a request in different ways, usually beside a
 * request that passes, so a refusal can be put down to the spoiled part. Handlers and sources
 * handed to a host run while the test thread waits for the answer, so what they record is kept
 * under a mutex. Hosts are stopped before the Runtime they were built on.
 */
#include "shell/serve.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "runtime/runtime.h"
#include "support/accepted_socket.h"
#include "support/websocket_client.h"

namespace kelm::shell {
namespace {

// A serve host whose only command, "echo", answers its arguments, and emits an event for "ping".
class ServeTest : public ::testing::Test {
 protected:
  // The handler goes in before start(), as the host requires, and port 0 lets test runs share a
  // machine. A constructor cannot use ASSERT, so a failed start is recorded with EXPECT and leaves
  // address_ empty.
  ServeTest() : host_(runtime_) {
    host_.set_handler([this](PageCall call) {
      // The comma expression sends the reply first and then yields true, which tells the host the
      // command was handled. Returning false makes the host answer that the command was not found.
      if (call.cmd == "echo") return call.reply.ok(Json(call.args)), true;
      // The event is emitted before the reply is given, and the test of the socket relies on that
      // order: it reads the event first and the result second.
      if (call.cmd == "ping") return host_.emit("kelm://pass-ran", Json{{"pass", "x"}}), call.reply.ok(nullptr), true;
      return false;
    });
    auto address = host_.start(0);
    EXPECT_TRUE(address) << address.error();
    address_ = address.value_or("");
  }
  ~ServeTest() override {
    host_.stop();
    runtime_.stop();
  }

  std::string ipc(std::string_view token) { return "/ipc?token=" + std::string(token); }

  // Declared before host_, which is built from a reference to it: members are constructed in this
  // order and destroyed in reverse, so the runtime outlives the host.
  runtime::Runtime runtime_;
  ServeHost host_;
  std::string address_;
};

TEST_F(ServeTest, PrintsItsAddressWithAFreshToken) {
  EXPECT_EQ(address_, "http://127.0.0.1:" + std::to_string(host_.port()) + "/#token=" + host_.token());
  EXPECT_EQ(host_.token().size(), 64u);
  EXPECT_EQ(host_.token().find_first_not_of("0123456789abcdef"), std::string::npos);
  auto other = make_token();
  ASSERT_TRUE(other);
  EXPECT_NE(*other, host_.token());
}

// Each receive() takes the next message, so the expectations also pin the order of the answers.
// All calls share one connection, which shows that a failed or unreadable call does not end it.
TEST_F(ServeTest, AnswersCallsAndSendsEventsOverTheTokenedSocket) {
  auto client = support::WebSocketClient::connect(host_.port(), ipc(host_.token()), "",
                                                  "http://127.0.0.1:" + std::to_string(host_.port()));
  ASSERT_TRUE(client) << client.error();
  ASSERT_TRUE(client->send(R"({"t":"invoke","id":1,"cmd":"echo","args":{"a":[1,2]}})"));
  EXPECT_EQ(client->receive().value_or(""), R"({"t":"result","id":1,"ok":true,"value":{"a":[1,2]}})");

  // The id is text here and a number elsewhere: the answer must give it back in the type it came
  // in. The call also has no args, which is not itself an error.
  ASSERT_TRUE(client->send(R"({"t":"invoke","id":"x","cmd":"missing"})"));
  EXPECT_EQ(client->receive().value_or(""), R"({"t":"result","id":"x","ok":false,"error":"command `missing` not found"})");

  ASSERT_TRUE(client->send(R"({"t":"invoke","id":2,"cmd":"ping"})"));
  EXPECT_EQ(client->receive().value_or(""), R"({"t":"event","name":"kelm://pass-ran","eventId":1,"payload":{"pass":"x"}})");
  EXPECT_EQ(client->receive().value_or(""), R"({"t":"result","id":2,"ok":true,"value":null})");

  ASSERT_TRUE(client->send("not json"));
  // If nothing is received, the fallback {} still parses; the missing ok then reads as null, which
  // differs from false, and the expectation fails.
  auto refused = nlohmann::json::parse(client->receive().value_or("{}"));
  EXPECT_EQ(refused["ok"], false);
  EXPECT_TRUE(refused["error"].get<std::string>().starts_with("the call is not JSON"));

  // Text cut inside an emoji leaves half of it, which the reader refuses: the answer still names
  // the call, or the page would wait on it for good.
  ASSERT_TRUE(client->send(R"({"t":"invoke","id":3,"cmd":"echo","args":{"a":"\ud83d"}})"));
  // The raw literal sends the escape as typed, a high surrogate with no low one after it. The
  // whole message therefore fails to parse as JSON, yet id 3 must still be found in it.
  auto half = nlohmann::json::parse(client->receive().value_or("{}"));
  EXPECT_EQ(half["id"], 3);
  EXPECT_EQ(half["ok"], false);
  EXPECT_TRUE(half["error"].get<std::string>().starts_with("the call is not JSON")) << half.dump();
}

TEST_F(ServeTest, RefusesConnectionsWithoutTheTokenOrFromElsewhere) {
  std::string wrong = host_.token();
  // Changes only the last digit, so the length and the alphabet stay valid: a token ending in 0
  // now ends in 1, and any other ending becomes 0. The result can never equal the real token.
  wrong.back() = wrong.back() == '0' ? '1' : '0';
  struct Case {
    const char* what;
    std::string target, host, origin;
  };
  const Case cases[] = {
      {"no token", "/ipc", "", ""},
      {"empty token", "/ipc?token=", "", ""},
      {"wrong token", ipc(wrong), "", ""},
      {"longer token", ipc(host_.token() + "0"), "", ""},
      {"foreign origin", ipc(host_.token()), "", "http://evil.example"},
      {"origin on another port", ipc(host_.token()), "", "http://127.0.0.1:1"},
      {"localhost origin", ipc(host_.token()), "", "http://localhost:" + std::to_string(host_.port())},
      {"foreign host", ipc(host_.token()), "evil.example:" + std::to_string(host_.port()), ""},
      {"localhost host", ipc(host_.token()), "localhost:" + std::to_string(host_.port()), ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto client = support::WebSocketClient::connect(host_.port(), c.target, c.host, c.origin);
    ASSERT_FALSE(client);
    EXPECT_EQ(client.error(), "refused: 403");
  }
  // The counterpart to the table: the right token with no Origin given is let in, so the refusals
  // above come from what each row changed.
  EXPECT_TRUE(support::WebSocketClient::connect(host_.port(), ipc(host_.token())));
}

// The fixture sets no page source, so GET / answers the placeholder page, which is where the text
// looked for comes from.
TEST_F(ServeTest, ServesThePageOnlyToItsOwnAddress) {
  auto page = support::http_get(host_.port(), "/");
  ASSERT_TRUE(page) << page.error();
  EXPECT_EQ(page->status, 200);
  EXPECT_NE(page->body.find("Kelm is running"), std::string::npos);

  auto rebound = support::http_get(host_.port(), "/", "attacker.example");
  ASSERT_TRUE(rebound) << rebound.error();
  EXPECT_EQ(rebound->status, 403);
}

// The status line of GET / on a connection of its own, or why there is none within `seconds`. Plain
// sockets, whose receive limit holds (a blocking Asio read waits past it).
std::string page_status_within(std::uint16_t port, int seconds) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(port);
  // Set before connect() because on Linux the send limit bounds connecting as well as sending.
  const timeval limit{seconds, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
  // The text tracks how far the attempt got: no connection until connect() succeeds, no answer
  // until a full status line is in. A failed comparison then shows which step stopped.
  std::string answer = "no connection";
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) {
    const std::string request = "GET / HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\n\r\n";
    answer = "no answer";
    // MSG_NOSIGNAL turns a connection the server has already closed into a failed send; without it
    // SIGPIPE would end the whole test process.
    if (::send(fd, request.data(), request.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(request.size())) {
      std::string received;
      char buffer[4096];
      // The status line may arrive in pieces, so reading goes on until its line end is in. Zero
      // means the server closed and a negative count means an error or the time limit; both leave
      // the answer at no answer.
      while (received.find("\r\n") == std::string::npos) {
        const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
        if (n <= 0) break;
        received.append(buffer, static_cast<std::size_t>(n));
      }
      if (received.find("\r\n") != std::string::npos) answer = received.substr(0, received.find("\r\n"));
    }
  }
  ::close(fd);
  return answer;
}

// The page's files need no token, so any local process may ask for them and keep its connection
// alive. However many do, the founder's page still loads and its bridge still connects and answers.
TEST_F(ServeTest, KeepAliveConnectionsThatNeverShowedTheTokenLeaveRoomForThePage) {
  namespace asio = boost::asio;
  namespace http = boost::beast::http;
  using tcp = asio::ip::tcp;
  // Never run: the sockets are used only with blocking calls. It is declared before the crowds so
  // that it outlives the sockets that refer to it.
  asio::io_context io;
  // HTTP/1.1 keeps a connection open unless a header says otherwise, and this request has no
  // Connection header, so the client does not ask for a close.
  const std::string page_request =
      "GET / HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(host_.port()) + "\r\n\r\n";
  // Each connection of the crowd loads the page once and then stays, as a browser's would.
  auto crowd_of = [&](int size) {
    // Owns the client sockets, so they stay open for as long as the returned vector lives. On a
    // failure the crowd comes back short, and the callers notice by its size.
    std::vector<std::unique_ptr<tcp::socket>> crowd;
    for (int i = 0; i < size; ++i) {
      auto socket = std::make_unique<tcp::socket>(io);
      boost::system::error_code error;
      socket->connect(tcp::endpoint(asio::ip::address_v4::loopback(), host_.port()), error);
      if (error) {
        // ADD_FAILURE with a break instead of ASSERT, which returns without a value and so cannot
        // be used in a lambda that returns the crowd.
        ADD_FAILURE() << "connection " << i << " of the crowd: " << error.message();
        break;
      }
      const timeval limit{10, 0};
      ::setsockopt(socket->native_handle(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
      asio::write(*socket, asio::buffer(page_request), error);
      boost::beast::flat_buffer buffer;
      http::response<http::string_body> response;
      // Reads the whole response before the next connection is made, so each member has really
      // been served and is idle, not merely queued. A failed write skips the read and keeps its
      // own error for the message.
      if (!error) http::read(*socket, buffer, response, error);
      if (error || response.result_int() != 200) {
        ADD_FAILURE() << "connection " << i << " of the crowd was not served the page: " << error.message();
        break;
      }
      crowd.push_back(std::move(socket));
    }
    return crowd;
  };
  // Only being served once is required of the crowd. Whether the host later closes some of these
  // connections to make room is not checked here.
  const auto crowd = crowd_of(256);
  ASSERT_EQ(crowd.size(), 256u);

  // Far sooner than the server's idle limit would free any connection of the crowd.
  ASSERT_EQ(page_status_within(host_.port(), 10), "HTTP/1.1 200 OK");
  auto bridge = support::WebSocketClient::connect(host_.port(), ipc(host_.token()), "",
                                                  "http://127.0.0.1:" + std::to_string(host_.port()));
  ASSERT_TRUE(bridge) << bridge.error();
  ASSERT_TRUE(bridge->send(R"({"t":"invoke","id":1,"cmd":"echo","args":{"n":1}})"));
  EXPECT_EQ(bridge->receive().value_or(""), R"({"t":"result","id":1,"ok":true,"value":{"n":1}})");

  // A second crowd arriving later does not push out the bridge that showed the token.
  const auto second_crowd = crowd_of(256);
  EXPECT_EQ(second_crowd.size(), 256u);
  // The same socket as before, not a new one: the echo of id 2 shows that the bridge itself
  // survived the second crowd.
  ASSERT_TRUE(bridge->send(R"({"t":"invoke","id":2,"cmd":"echo","args":{"n":2}})"));
  EXPECT_EQ(bridge->receive().value_or(""), R"({"t":"result","id":2,"ok":true,"value":{"n":2}})");
}

// The bridge's replies are the page's lists, many segments long: none of them may wait for the
// browser's delayed acknowledgement of the one before.
TEST_F(ServeTest, EveryConnectionOfThePageSendsWithoutWaitingForAcknowledgements) {
  const std::string host = "Host: 127.0.0.1:" + std::to_string(host_.port()) + "\r\n";
  struct Case {
    const char* what;
    std::string request;
  };
  // Both kinds of connection are covered because one starts as plain HTTP and the other is
  // upgraded. The handshake is written out by hand since the helper takes a raw request; it
  // carries the token and no Origin.
  const Case cases[] = {
      {"the page's files", "GET / HTTP/1.1\r\n" + host + "\r\n"},
      {"the bridge", "GET " + ipc(host_.token()) + " HTTP/1.1\r\n" + host +
                         "Upgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Version: 13\r\n"
                         "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n\r\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto no_delay = support::accepted_socket_no_delay(host_.port(), c.request);
    ASSERT_TRUE(no_delay) << no_delay.error();
    EXPECT_TRUE(*no_delay);
  }
}

// Gives the value of the first header with this name, or empty text when there is none, so an
// absent header and an empty one look alike to the caller.
std::string header_of(const support::HttpAnswer& answer, std::string_view name) {
  for (const auto& [key, value] : answer.headers) {
    // Only the received name is lowered, so callers must pass theirs in lower case:
    // Content-Security-Policy matches content-security-policy, but not the other way round. Sizes
    // are compared first because std::equal reads as many characters from name as key has. The
    // cast keeps std::tolower defined for bytes above 127.
    if (key.size() == name.size() && std::equal(key.begin(), key.end(), name.begin(), [](char a, char b) {
          return std::tolower(static_cast<unsigned char>(a)) == b;
        })) {
      return value;
    }
  }
  return {};
}

TEST_F(ServeTest, RefusesARequestThatNamesTheHostTwice) {
  const std::string own = "127.0.0.1:" + std::to_string(host_.port());
  struct Case {
    const char* what;
    std::string hosts;
    int status;
  };
  // The number of Host lines decides, not their values: even our own address given twice is
  // refused. A host that looked only at the first or only at the last line would pass one of the
  // two mixed rows.
  const Case cases[] = {
      {"ours once", "Host: " + own + "\r\n", 200},
      {"ours first, another after", "Host: " + own + "\r\nHost: attacker.example\r\n", 403},
      {"another first, ours after", "Host: attacker.example\r\nHost: " + own + "\r\n", 403},
      {"ours twice", "Host: " + own + "\r\nHost: " + own + "\r\n", 403},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto answer = support::http_raw(host_.port(), "GET / HTTP/1.1\r\n" + c.hosts + "Connection: close\r\n\r\n");
    ASSERT_TRUE(answer) << answer.error();
    EXPECT_EQ(answer->status, c.status) << answer->body;
  }
}

TEST(ServePages, NoPageOfItsOwnCanBeShownInsideAnotherPage) {
  runtime::Runtime runtime;
  ServeHost host(runtime);
  ASSERT_TRUE(host.start(0));
  auto placeholder = support::http_get(host.port(), "/");
  ASSERT_TRUE(placeholder) << placeholder.error();
  EXPECT_EQ(placeholder->status, 200);
  EXPECT_NE(header_of(*placeholder, "content-security-policy").find("frame-ancestors 'none'"), std::string::npos);

  host.set_page_source([](std::string_view) -> Result<PageFile> {
    return PageFile{"<!doctype html><p>page</p>", "text/html; charset=utf-8", "default-src 'self'"};
  });
  auto page = support::http_get(host.port(), "/");
  ASSERT_TRUE(page) << page.error();
  EXPECT_EQ(page->status, 200);
  // The source's own policy is kept and the framing rule is appended to it. It has to be spelled
  // out because frame-ancestors does not fall back to default-src.
  EXPECT_EQ(header_of(*page, "content-security-policy"), "default-src 'self'; frame-ancestors 'none'");
  host.stop();
  runtime.stop();
}

// A program's copy of the page's storage, in memory, that records what it was asked.
struct KeptStorage {
  // The host calls read and write while the test thread is blocked waiting for an answer, so they
  // run on another thread than the checks.
  std::mutex mutex;
  // No map means that nothing was ever kept, which the page sees as kept false. An empty map means
  // kept true with no items.
  std::optional<std::map<std::string, std::string>> items;
  int writes = 0;

  // The functions hold a pointer to this object, so it must neither move nor go away while the
  // host can still call them.
  PageStorage storage() {
    PageStorage storage;
    storage.read = [this]() -> Result<std::optional<std::vector<PageStorageItem>>> {
      std::lock_guard lock(mutex);
      if (!items) return std::optional<std::vector<PageStorageItem>>{};
      std::vector<PageStorageItem> all;
      for (const auto& [key, value] : *items) all.push_back({key, value});
      return std::optional{all};
    };
    storage.write = [this](const std::vector<PageStorageItem>& changes) -> Result<void> {
      std::lock_guard lock(mutex);
      // Counts batches, not items: one request with three changes adds one.
      ++writes;
      // The first write creates the map, so even a batch that only removes keys turns kept to true
      // from then on.
      if (!items) items.emplace();
      for (const auto& change : changes) {
        // A change without a value is a removal. Erasing a key that is not there does nothing, so
        // a page may remove what it never stored.
        if (change.value) {
          (*items)[change.key] = *change.value;
        } else {
          items->erase(change.key);
        }
      }
      return ok();
    };
    return storage;
  }
};

// Each line in headers must end with its own CRLF, since the text is placed as it is between Host
// and Content-Length. Passing another Host line there therefore makes a request with two of them.
std::string storage_request(std::uint16_t port, std::string_view method, std::string_view headers, std::string_view body = {}) {
  return std::string(method) + " /page-storage HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\n" +
         std::string(headers) + "Content-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" +
         std::string(body);
}

TEST(ServeStorage, KeepsThePagesChangesAndGivesThemBackToItsOwnPage) {
  runtime::Runtime runtime;
  ServeHost host(runtime);
  KeptStorage kept;
  host.set_page_storage(kept.storage());
  ASSERT_TRUE(host.start(0));
  const std::string token = "x-kelm-token: " + host.token() + "\r\n";
  const std::string origin = "Origin: http://127.0.0.1:" + std::to_string(host.port()) + "\r\n";

  auto first = support::http_raw(host.port(), storage_request(host.port(), "GET", token));
  ASSERT_TRUE(first) << first.error();
  EXPECT_EQ(first->status, 200);
  EXPECT_EQ(nlohmann::json::parse(first->body), nlohmann::json::parse(R"({"kept":false,"items":{}})"));

  // The first value is JSON text inside a JSON string: its escaped quotes belong to the value and
  // must come back unchanged. The last item removes a key that was never stored, which must not
  // fail the batch.
  const std::string changes =
      R"({"items":[{"key":"kelm.artifact.doc.d1","value":"\"Investor list: Raj Patel (Seedfund), lead.\""},)"
      R"({"key":"kelm.setupDismissed","value":"true"},{"key":"kelm.openArtifact","value":null}]})";
  auto wrote = support::http_raw(host.port(), storage_request(host.port(), "POST", token + origin, changes));
  ASSERT_TRUE(wrote) << wrote.error();
  EXPECT_EQ(wrote->status, 200) << wrote->body;
  auto removed = support::http_raw(
      host.port(), storage_request(host.port(), "POST", token + origin, R"({"items":[{"key":"kelm.setupDismissed","value":null}]})"));
  ASSERT_TRUE(removed) << removed.error();
  EXPECT_EQ(removed->status, 200) << removed->body;

  // After both writes one item is left: two were set, kelm.openArtifact never existed and
  // kelm.setupDismissed was removed by the second write. The same-origin header is the accepted
  // counterpart of the cross-site one refused in the next test.
  auto again = support::http_raw(host.port(), storage_request(host.port(), "GET", token + "Sec-Fetch-Site: same-origin\r\n"));
  ASSERT_TRUE(again) << again.error();
  EXPECT_EQ(again->status, 200);
  EXPECT_EQ(nlohmann::json::parse(again->body),
            nlohmann::json::parse(R"({"kept":true,"items":{"kelm.artifact.doc.d1":"\"Investor list: Raj Patel (Seedfund), lead.\""}})"));
  host.stop();
  runtime.stop();
}

TEST(ServeStorage, RefusesAnyoneButItsOwnPageAndKeysThatAreNotThePages) {
  runtime::Runtime runtime;
  ServeHost host(runtime);
  KeptStorage kept;
  // Seeded with a value that differs from those the cases try to write, [1] and [2], so a change
  // that slipped through would show.
  kept.items.emplace();
  (*kept.items)["kelm.agents"] = "[]";
  host.set_page_storage(kept.storage());
  ASSERT_TRUE(host.start(0));
  const std::string token = "x-kelm-token: " + host.token() + "\r\n";
  std::string wrong = host.token();
  wrong.back() = wrong.back() == '0' ? '1' : '0';
  const std::string change = R"({"items":[{"key":"kelm.agents","value":"[1]"}]})";
  struct Case {
    const char* what;
    std::string method, headers, body;
    int status;
  };
  // 403 answers a request from the wrong sender, 400 a permitted sender with an unusable body. The
  // rebound name arrives as a second Host line beside our own. The long key has 5 + 1100 = 1105
  // characters. The 200 nested brackets are well-formed JSON, so their depth alone gets them
  // refused.
  const Case cases[] = {
      {"no token", "GET", "", "", 403},
      {"the token in another header", "GET", "Authorization: Bearer " + host.token() + "\r\n", "", 403},
      {"a wrong token", "GET", "x-kelm-token: " + wrong + "\r\n", "", 403},
      {"the token twice", "GET", token + token, "", 403},
      {"another site's page", "POST", token + "Origin: http://evil.example\r\n", change, 403},
      {"a page on another port", "POST", token + "Origin: http://127.0.0.1:1\r\n", change, 403},
      {"a request from another site", "GET", token + "Sec-Fetch-Site: cross-site\r\n", "", 403},
      {"a name rebound to this address", "GET", token + "Host: evil.example\r\n", "", 403},
      {"a key that is not the page's", "POST", token, R"({"items":[{"key":"serve.port","value":"1"}]})", 400},
      {"a key of the page beside one that is not", "POST", token,
       R"({"items":[{"key":"kelm.agents","value":"[2]"},{"key":"account.id","value":"x"}]})", 400},
      {"a key past its bound", "POST", token, R"({"items":[{"key":"kelm.)" + std::string(1100, 'k') + R"(","value":"1"}]})", 400},
      {"a value that is not text", "POST", token, R"({"items":[{"key":"kelm.agents","value":[1]}]})", 400},
      {"not JSON", "POST", token, "kelm.agents=[1]", 400},
      {"nesting past the reader's bound", "POST", token, std::string(200, '[') + std::string(200, ']'), 400},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto answer = support::http_raw(host.port(), storage_request(host.port(), c.method, c.headers, c.body));
    ASSERT_TRUE(answer) << answer.error();
    EXPECT_EQ(answer->status, c.status) << answer->body;
  }
  std::lock_guard lock(kept.mutex);
  // Also covers the batch that mixes a page key with a foreign one: the whole batch is checked
  // before any of it is written, so kelm.agents does not become [2].
  EXPECT_EQ(kept.writes, 0) << "a refused change reaches nothing";
  EXPECT_EQ(kept.items->at("kelm.agents"), "[]");
  host.stop();
  runtime.stop();
}

// A port asked for that another program holds: the start fails, or takes a free port when told to.
TEST(ServeStart, APortThatIsTakenFailsTheStartOrIsGivenUpForAFreeOneWhenAsked) {
  runtime::Runtime runtime;
  ServeHost holder(runtime);
  ASSERT_TRUE(holder.start(0));
  ServeHost strict(runtime);
  // The default, kFail, applies here: the port is held by a host that is still listening, so the
  // start must report the port it could not have instead of moving on.
  auto refused = strict.start(holder.port());
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().starts_with("could not listen on 127.0.0.1 port " + std::to_string(holder.port()))) << refused.error();
  ServeHost willing(runtime);
  auto elsewhere = willing.start(holder.port(), ServeHost::PortTaken::kTakeAnother);
  ASSERT_TRUE(elsewhere) << elsewhere.error();
  EXPECT_NE(willing.port(), holder.port());
  EXPECT_EQ(*elsewhere, "http://127.0.0.1:" + std::to_string(willing.port()) + "/#token=" + willing.token());
  auto page = support::http_get(willing.port(), "/");
  ASSERT_TRUE(page) << page.error();
  EXPECT_EQ(page->status, 200);
  willing.stop();
  strict.stop();
  holder.stop();
  runtime.stop();
}

// The page and the program make the same capability: the page's from the token by WebCrypto.
TEST(ServeMessages, ACapabilityIsTheTokensHmacOfOneDocumentAndItsImageChoice) {
  // A fixed token makes the results constants. The text signed is 1:imap:a/1 in the first case and
  // 0:imap:a/1 in the second, so a change to that format breaks these values and must be made in
  // the page's script too.
  const std::string token = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";
  EXPECT_EQ(message_capability(token, "imap:a/1", true), "d898cf1f1ab09b237aed6d7402a40ef0dfa467f68864bf8521034411e86d9409");
  EXPECT_EQ(message_capability(token, "imap:a/1", false), "c89f264dfb4b299e351937c58decd250a6a56b659dd14aad5ef82732d22c1884");
}

// A message's document is asked for from inside the page by an address its own markup can read:
// the address carries the capability for that one document, and the token lets nothing in there.
TEST(ServeMessages, AnswersAStoredMessageByIdOnlyWithItsOwnCapability) {
  runtime::Runtime runtime;
  ServeHost host(runtime);
  std::vector<MessageRequest> asked;
  std::mutex mutex;
  // Each outcome maps to a status: a failure to 500, an empty optional to 404 and a page to 200.
  // Every request that gets this far is recorded first, whatever its outcome.
  host.set_message_source([&](const MessageRequest& request) -> Result<std::optional<PageFile>> {
    std::lock_guard lock(mutex);
    asked.push_back(request);
    if (request.id == "broken") return fail("the index is not readable");
    if (request.id != "imap:a/1") return std::optional<PageFile>{};
    return std::optional<PageFile>{PageFile{"<p>hi</p>", "text/html; charset=utf-8", "default-src 'none'"}};
  });
  ASSERT_TRUE(host.start(0));
  const std::string token = host.token();
  const auto cap = [&](std::string_view id, bool images) { return "&cap=" + message_capability(token, id, images); };
  struct Case {
    const char* what;
    std::string target;
    int status;
  };
  // The capability covers the decoded id, so imap%3Aa%2F1 goes with one made for imap:a/1. In the
  // row without an id, substr(1) drops the leading ampersand; its capability is valid for an empty
  // id, so the answer is 400 and not 403. The last two rows leave images out, which counts as no
  // images, hence the false in their capabilities.
  const Case cases[] = {
      {"the message", "/message?id=imap%3Aa%2F1&images=1" + cap("imap:a/1", true), 200},
      {"the message without images", "/message?id=imap%3Aa%2F1&images=0" + cap("imap:a/1", false), 200},
      {"no capability", "/message?id=imap%3Aa%2F1&images=0", 403},
      {"the token in its place", "/message?id=imap%3Aa%2F1&images=0&cap=" + token, 403},
      {"the token as before", "/message?id=imap%3Aa%2F1&images=0&token=" + token, 403},
      {"another message's capability", "/message?id=imap%3Aa%2F1&images=0" + cap("imap:a/2", false), 403},
      {"the capability without images, asked with them", "/message?id=imap%3Aa%2F1&images=1" + cap("imap:a/1", false), 403},
      {"a capability of another token", "/message?id=imap%3Aa%2F1&images=0&cap=" +
                                             message_capability(std::string(64, '0'), "imap:a/1", false), 403},
      {"no id", "/message?" + cap("", false).substr(1), 400},
      {"an unknown id", "/message?id=other" + cap("other", false), 404},
      {"a failed read", "/message?id=broken" + cap("broken", false), 500},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto answer = support::http_get(host.port(), c.target);
    ASSERT_TRUE(answer) << answer.error();
    EXPECT_EQ(answer->status, c.status) << answer->body;
    if (c.status == 200) {
      EXPECT_EQ(answer->body, "<p>hi</p>");
    }
  }
  std::lock_guard lock(mutex);
  // The four are the two served rows, the unknown id and the failed read. Requests go out one at a
  // time, so the first two entries belong to the first two rows, with and without images.
  ASSERT_EQ(asked.size(), 4u);  // refused requests never reach the store
  EXPECT_EQ(asked[0].id, "imap:a/1");
  EXPECT_TRUE(asked[0].images);
  EXPECT_FALSE(asked[1].images);
  host.stop();
  runtime.stop();
}

}  // namespace
}  // namespace kelm::shell
