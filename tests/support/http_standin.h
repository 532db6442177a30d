#pragma once
// A scripted HTTP/1.1 server on 127.0.0.1 at a free port, for tests of clients of outside
// services: each route answers from a queue of scripted replies, every request is recorded, and a
// reply can stall, trickle chunks or stream server-sent events. It runs its own thread and needs
// nothing of the program's runtime; it starts when constructed and stops when destroyed.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

namespace kelm::support {

struct StandinChunk {
  std::string bytes;
  std::chrono::milliseconds pause_before{0};  // waited before these bytes go out
};

enum class Hold : std::uint8_t {
  kNone,
  kSilent,     // read the request, then send nothing at all
  kAfterHead,  // send the head (and the chunks, if any), then hold the rest back
  kDrop,       // read the request, then close the connection without answering
  // Send the head and the chunks (or the body), then close the connection before the body ends:
  // a chunked body without its closing chunk, a body one byte shorter than its head declares.
  kCut,
};

// A held reply keeps its connection open until the client gives up or the stand-in stops.
struct StandinReply {
  int status = 200;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;                  // sent with Content-Length
  std::vector<StandinChunk> chunks;  // when not empty: sent chunked instead of `body`
  Hold hold = Hold::kNone;
  // Closes the connection once the reply is out, so that a body shorter than the Content-Length
  // header it declares is cut off.
  bool close_after = false;
};

StandinReply text_reply(int status, std::string body);  // text/plain; charset=utf-8
StandinReply json_reply(int status, std::string body);  // application/json
// The same reply ended as `hold` says.
StandinReply held(StandinReply reply, Hold hold);
// The same reply with its head at once and its body after `pause`: a server still loading.
StandinReply late(StandinReply reply, std::chrono::milliseconds pause);
// A 200 text/event-stream reply sent chunked, the pieces exactly as given, `pause` between them.
StandinReply sse_reply(std::vector<std::string> pieces,
                       std::chrono::milliseconds pause = std::chrono::milliseconds(10));

struct RecordedRequest {
  std::string method;
  std::string path;   // the target up to "?", as sent (an absolute-form target loses its origin)
  std::string query;  // after "?", without it
  std::vector<std::pair<std::string, std::string>> headers;  // names lower-cased, in order
  std::string body;

  // The first header called `name` (any case); empty when absent.
  std::string header(std::string_view name) const;
};

enum class Match : std::uint8_t { kExact, kPrefix };

// A route that answers from what the request holds and what the stand-in's owner keeps; it runs
// on the stand-in's thread, one request at a time.
using StandinHandler = std::function<StandinReply(const RecordedRequest&)>;

class HttpStandin {
 public:
  HttpStandin();  // a failure to listen fails the running test
  // On a chosen port of 127.0.0.1; port() stays 0 when it cannot listen there.
  explicit HttpStandin(std::uint16_t port);
  ~HttpStandin();
  HttpStandin(const HttpStandin&) = delete;
  HttpStandin& operator=(const HttpStandin&) = delete;

  std::uint16_t port() const { return port_; }
  std::string base_url() const;  // "http://127.0.0.1:PORT", no trailing slash

  // Scripts `method` + `path`: each request takes the next reply; the last one then repeats.
  // Scripting a route again replaces its queue. An exact route wins over a prefix route, a longer
  // prefix over a shorter one. Unscripted requests are answered 404 and recorded too.
  void script(std::string method, std::string path, std::vector<StandinReply> replies,
              Match match = Match::kExact);
  void script(std::string method, std::string path, StandinReply reply,
              Match match = Match::kExact);

  // Routes `method` + `path` to the handler; it takes the place of any scripted queue there.
  void handle(std::string method, std::string path, StandinHandler handler, Match match = Match::kExact);

  // Every request so far, in arrival order (a request is recorded before its reply goes out).
  std::vector<RecordedRequest> requests() const;
  std::optional<RecordedRequest> last_request() const;
  // How many connections it has accepted so far.
  std::size_t connections() const;

  // Closes the listener and every connection, held ones included; the destructor calls it.
  void stop();

  struct State;

 private:
  std::shared_ptr<State> state_;
  std::thread thread_;
  std::uint16_t port_ = 0;
};

// A port on 127.0.0.1 that is free now, for a server a test starts itself: taken from below the
// ports the kernel hands to servers that ask for any, so no stand-in beside the test is given it.
std::uint16_t free_loopback_port();

// A port on 127.0.0.1 that refuses every connection for as long as this lives: bound and never
// listened on, so that the server of a test running beside this one cannot be given it meanwhile
// (a port merely released a moment ago can be, and then answers).
class ClosedPort {
 public:
  ClosedPort();
  ~ClosedPort();
  ClosedPort(const ClosedPort&) = delete;
  ClosedPort& operator=(const ClosedPort&) = delete;

  std::uint16_t port() const { return port_; }

 private:
  int fd_ = -1;
  std::uint16_t port_ = 0;
};

}  // namespace kelm::support
