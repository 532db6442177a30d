#include "net/http_client.h"

#include <fmt/format.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <algorithm>
#include <array>
#include <boost/url/parse.hpp>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <memory>
#include <mutex>
#include <vector>

#include "core/text.h"
#include "net/curl_library.h"

namespace kelm::net {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// Only called once perform() has opened the library.
const CurlLibrary& curl() { return **curl_library(); }

}  // namespace

// The idle multi handles of a shared client, each with the connections it keeps open, and one
// share handle for the name lookups and TLS sessions of all of them. A multi handle is used by one
// request at a time; the share handle locks for itself.
struct HttpClient::Connections {
  // Beyond this many idle multi handles, a returned one is closed with its connections: the
  // client then had more requests at once than it usually has.
  static constexpr std::size_t kKeptIdle = 8;

  ~Connections() {
    // A client that never sent anything holds nothing, and the library may never have been opened.
    if (idle.empty() && share == nullptr) return;
    for (CURLM* multi : idle) curl().multi_cleanup(multi);
    if (share != nullptr) curl().share_cleanup(share);
  }

  // The most recently used first: its connection is the one least likely to have been closed.
  CURLM* take() {
    {
      const std::lock_guard lock(mutex);
      if (!idle.empty()) {
        CURLM* multi = idle.back();
        idle.pop_back();
        return multi;
      }
    }
    return curl().multi_init();
  }

  void give_back(CURLM* multi) {
    {
      const std::lock_guard lock(mutex);
      if (idle.size() < kKeptIdle) {
        idle.push_back(multi);
        return;
      }
    }
    curl().multi_cleanup(multi);
  }

  // Made on the first request, which runs where blocking is allowed; none when the library cannot
  // make one, and the client then goes on without shared caches.
  CURLSH* caches() {
    std::call_once(share_once, [this] { share = make_share(); });
    return share;
  }

 private:
  static void lock_data(CURL*, curl_lock_data data, curl_lock_access, void* user) {
    static_cast<Connections*>(user)->locks[static_cast<std::size_t>(data)].lock();
  }
  static void unlock_data(CURL*, curl_lock_data data, void* user) {
    static_cast<Connections*>(user)->locks[static_cast<std::size_t>(data)].unlock();
  }

  CURLSH* make_share() {
    CURLSH* made = curl().share_init();
    if (made == nullptr) return nullptr;
    const bool set = curl().share_setopt(made, CURLSHOPT_LOCKFUNC, lock_data) == CURLSHE_OK &&
                     curl().share_setopt(made, CURLSHOPT_UNLOCKFUNC, unlock_data) == CURLSHE_OK &&
                     curl().share_setopt(made, CURLSHOPT_USERDATA, this) == CURLSHE_OK &&
                     curl().share_setopt(made, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS) == CURLSHE_OK &&
                     curl().share_setopt(made, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION) == CURLSHE_OK;
    if (!set) {
      curl().share_cleanup(made);
      return nullptr;
    }
    return made;
  }

  std::mutex mutex;  // guards idle
  std::vector<CURLM*> idle;
  std::once_flag share_once;
  CURLSH* share = nullptr;
  std::array<std::mutex, CURL_LOCK_DATA_LAST> locks;
};

HttpClient::HttpClient(HttpLimits limits)
    : limits_(limits), connections_(std::make_unique<Connections>()) {}

HttpClient::~HttpClient() = default;

HttpRequest client_request(HttpClientHandle client, std::string method, std::string url) {
  HttpRequest request;
  request.method = std::move(method);
  request.url = std::move(url);
  request.connect_timeout = client->limits().connect;
  request.idle_timeout = client->limits().idle;
  request.total_timeout = client->limits().total;
  request.client = std::move(client);
  return request;
}

namespace {

// HTTP's optional white space around a header's value.
constexpr std::string_view kHeaderBlanks = " \t";

std::string say_duration(milliseconds d) {
  if (d.count() % 1000 == 0) return fmt::format("{} s", d.count() / 1000);
  return fmt::format("{} ms", d.count());
}

// What an error sentence may say about the address: the host, never the userinfo, the path's
// query or the fragment, which can carry tokens.
struct Target {
  std::string host;
  std::string query;  // kept only to make sure no sentence repeats it
  bool loopback = false;
};

bool is_loopback(const boost::urls::url_view& url, std::string_view host) {
  switch (url.host_type()) {
    case boost::urls::host_type::ipv4:
      return url.host_ipv4_address().to_bytes()[0] == 127;
    case boost::urls::host_type::ipv6:
      return url.host_ipv6_address().is_loopback();
    case boost::urls::host_type::name:
      return host == "localhost" || host.ends_with(".localhost");
    default:
      return false;
  }
}

Result<Target> read_target(const std::string& url) {
  const auto parsed = boost::urls::parse_absolute_uri(url);
  if (!parsed) return fail("the web address of the request is not valid");
  const std::string scheme = ascii_lower(parsed->scheme());
  if (scheme != "http" && scheme != "https") {
    return fail("only http and https addresses can be requested");
  }
  Target target;
  target.host = ascii_lower(parsed->encoded_host());
  if (target.host.empty()) return fail("the web address of the request has no host");
  while (target.host.ends_with('.')) target.host.pop_back();
  target.query = parsed->encoded_query();
  target.loopback = is_loopback(*parsed, target.host);
  return target;
}

bool is_token(std::string_view text) {
  if (text.empty()) return false;
  return std::ranges::all_of(text, [](unsigned char c) {
    return std::isalnum(c) || std::strchr("!#$%&'*+-.^_`|~", c) != nullptr;
  });
}

bool is_field_value(std::string_view text) {
  return std::ranges::none_of(text, [](char c) { return c == '\r' || c == '\n' || c == '\0'; });
}

// Everything the callbacks share with the loop that drives one transfer.
struct Transfer {
  const OnHttpHead* on_head = nullptr;
  const OnHttpChunk* on_chunk = nullptr;
  bool follow_redirects = false;
  HttpResponseHead head;
  bool head_delivered = false;
  bool stopped = false;          // a callback asked to stop
  bool callback_failed = false;  // a callback threw
  bool connected = false;
  Clock::time_point last_activity = Clock::now();
  curl_off_t uploaded = 0;
};

bool is_followed_redirect(const Transfer& t) {
  const int s = t.head.status;
  const bool redirect = s == 301 || s == 302 || s == 303 || s == 307 || s == 308;
  return t.follow_redirects && redirect && find_header(t.head.headers, "location").has_value();
}

// Hands the head over once; false when the transfer must stop.
bool deliver_head(Transfer& t) {
  t.head_delivered = true;
  try {
    if ((*t.on_head)(t.head)) return true;
    t.stopped = true;
  } catch (...) {
    t.callback_failed = true;
  }
  return false;
}

// curl hands over one complete header line per call, for every response it reads: interim 1xx
// answers, followed redirects, the final head, and trailers after a chunked body.
size_t on_header_line(char* data, size_t size, size_t count, void* user) {
  auto& t = *static_cast<Transfer*>(user);
  const size_t length = size * count;
  t.last_activity = Clock::now();
  std::string_view line(data, length);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);

  if (t.head_delivered) return length;  // trailers
  if (line.starts_with("HTTP/")) {
    t.head = {};
    const auto space = line.find(' ');
    if (space != std::string_view::npos && line.size() >= space + 4) {
      int status = 0;
      for (char c : line.substr(space + 1, 3)) {
        if (c < '0' || c > '9') return length;
        status = status * 10 + (c - '0');
      }
      t.head.status = status;
    }
    return length;
  }
  if (line.empty()) {
    if (t.head.status >= 100 && t.head.status < 200) return length;
    if (is_followed_redirect(t)) return length;
    return deliver_head(t) ? length : 0;
  }
  if (line.front() == ' ' || line.front() == '\t') {  // an obsolete folded continuation
    if (!t.head.headers.empty()) {
      auto& value = t.head.headers.back().value;
      value += ' ';
      value += trim_ascii(line, kHeaderBlanks);
    }
    return length;
  }
  const auto colon = line.find(':');
  if (colon == std::string_view::npos) return length;
  t.head.headers.push_back({ascii_lower(trim_ascii(line.substr(0, colon), kHeaderBlanks)),
                            std::string(trim_ascii(line.substr(colon + 1), kHeaderBlanks))});
  return length;
}

size_t on_body(char* data, size_t size, size_t count, void* user) {
  auto& t = *static_cast<Transfer*>(user);
  const size_t length = size * count;
  t.last_activity = Clock::now();
  if (!t.head_delivered && !deliver_head(t)) return 0;
  try {
    if ((*t.on_chunk)(std::string_view(data, length))) return length;
    t.stopped = true;
  } catch (...) {
    t.callback_failed = true;
  }
  return 0;
}

// Sending counts as activity, so a slow upload of a large body is not taken for a stall.
int on_progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t uploaded) {
  auto& t = *static_cast<Transfer*>(user);
  if (uploaded > t.uploaded) {
    t.uploaded = uploaded;
    t.last_activity = Clock::now();
  }
  return 0;
}

// curl calls this once the connection (and any TLS handshake) is up: the idle clock starts here,
// so a slow connect is reported as a connect failure, not as a silent server.
int on_connected(void* user, char*, char*, int, int) {
  auto& t = *static_cast<Transfer*>(user);
  t.connected = true;
  t.last_activity = Clock::now();
  return CURL_PREREQFUNC_OK;
}

CURLcode add_ca_file(CURL*, void* ssl_ctx, void* user) {
  const auto* path = static_cast<const std::string*>(user);
  X509_STORE* store = SSL_CTX_get_cert_store(static_cast<SSL_CTX*>(ssl_ctx));
  if (X509_STORE_load_file(store, path->c_str()) != 1) return CURLE_SSL_CACERT_BADFILE;
  return CURLE_OK;
}

struct EasyDeleter {
  void operator()(CURL* easy) const { curl().easy_cleanup(easy); }
};
struct ListDeleter {
  void operator()(curl_slist* list) const { curl().slist_free_all(list); }
};

// The multi handle drives the one easy handle so the loop can enforce the idle and total limits
// to the millisecond and tell them apart. The connection stays in the multi handle's cache when
// the transfer is done, so a request of a shared client borrows one of the client's multi handles
// and gives it back afterwards; any other request has one of its own.
class Driver {
 public:
  Driver(CURL* easy, HttpClient::Connections* shared)
      : shared_(shared), multi_(shared != nullptr ? shared->take() : curl().multi_init()), easy_(easy) {
    if (multi_ != nullptr) curl().multi_add_handle(multi_, easy_);
  }
  ~Driver() {
    if (multi_ == nullptr) return;
    curl().multi_remove_handle(multi_, easy_);
    if (shared_ != nullptr) {
      shared_->give_back(multi_);
    } else {
      curl().multi_cleanup(multi_);
    }
  }
  Driver(const Driver&) = delete;
  Driver& operator=(const Driver&) = delete;
  CURLM* get() const { return multi_; }

 private:
  HttpClient::Connections* shared_;
  CURLM* multi_;
  CURL* easy_;
};

enum class Ending : std::uint8_t { kFinished, kTotalLimit, kIdleLimit, kDriverFailed };

Ending drive(CURL* easy, Transfer& t, const HttpRequest& request, HttpClient::Connections* shared,
             CURLcode& code) {
  Driver driver(easy, shared);
  if (driver.get() == nullptr) return Ending::kDriverFailed;
  const auto start = Clock::now();
  const milliseconds total = request.total_timeout;
  const milliseconds idle = request.idle_timeout;
  for (;;) {
    int running = 0;
    if (curl().multi_perform(driver.get(), &running) != CURLM_OK) return Ending::kDriverFailed;
    if (running == 0) break;
    const auto now = Clock::now();
    if (total.count() > 0 && now - start >= total) return Ending::kTotalLimit;
    if (idle.count() > 0 && t.connected && now - t.last_activity >= idle) return Ending::kIdleLimit;
    auto wait = milliseconds(1000);
    if (total.count() > 0) {
      wait = std::min(wait, std::chrono::ceil<milliseconds>(start + total - now));
    }
    if (idle.count() > 0 && t.connected) {
      wait = std::min(wait, std::chrono::ceil<milliseconds>(t.last_activity + idle - now));
    }
    const int wait_ms = static_cast<int>(std::max<milliseconds::rep>(wait.count(), 1));
    if (curl().multi_poll(driver.get(), nullptr, 0, wait_ms, nullptr) != CURLM_OK) {
      return Ending::kDriverFailed;
    }
  }
  int left = 0;
  while (CURLMsg* message = curl().multi_info_read(driver.get(), &left)) {
    if (message->msg == CURLMSG_DONE) code = message->data.result;
  }
  return Ending::kFinished;
}

// curl's own detail for TLS failures is worth showing; anything that could echo the address is not.
std::string detail(const char* error_buffer, CURLcode code, const Target& target) {
  std::string text = error_buffer;
  const bool leaks = !target.query.empty() && text.find(target.query) != std::string::npos;
  if (text.empty() || leaks || text.find('?') != std::string::npos) text = curl().easy_strerror(code);
  return text;
}

Error failure_sentence(CURL* easy, CURLcode code, const char* error_buffer,
                       const HttpRequest& request, const Target& target) {
  const std::string& host = target.host;
  switch (code) {
    case CURLE_COULDNT_RESOLVE_HOST:
      return {ErrorKind::kUnreachable,
              fmt::format("could not connect to {}: the name is not known", host)};
    case CURLE_COULDNT_RESOLVE_PROXY:
      return {ErrorKind::kUnreachable,
              fmt::format("could not reach the proxy for {}: the proxy's name is not known", host)};
    case CURLE_COULDNT_CONNECT: {
      long os_error = 0;
      curl().easy_getinfo(easy, CURLINFO_OS_ERRNO, &os_error);
      if (os_error == 0)
        return {ErrorKind::kUnreachable, fmt::format("could not connect to {}", host)};
      return {ErrorKind::kUnreachable, fmt::format("could not connect to {}: {}", host,
                                                   std::strerror(static_cast<int>(os_error)))};
    }
    case CURLE_OPERATION_TIMEDOUT:  // only the connect limit is left to curl
      if (request.connect_timeout.count() <= 0) {
        return {ErrorKind::kConnectTimeout, fmt::format("could not connect to {} in time", host)};
      }
      return {ErrorKind::kConnectTimeout, fmt::format("could not connect to {} within {}", host,
                                                      say_duration(request.connect_timeout))};
    case CURLE_PEER_FAILED_VERIFICATION:
      return {ErrorKind::kTls, fmt::format("the certificate of {} could not be verified: {}", host,
                                           detail(error_buffer, code, target))};
    case CURLE_SSL_CONNECT_ERROR:
      return {ErrorKind::kTls, fmt::format("could not make a secure connection to {}: {}", host,
                                           detail(error_buffer, code, target))};
    case CURLE_SSL_CACERT_BADFILE:
      return {ErrorKind::kOther,
              fmt::format("could not read the extra certificate file for {}", host)};
    case CURLE_GOT_NOTHING:
      return {ErrorKind::kNoReply,
              fmt::format("the server at {} closed the connection without answering", host)};
    case CURLE_TOO_MANY_REDIRECTS:
      return {ErrorKind::kOther, fmt::format("the server at {} redirected too many times", host)};
    case CURLE_UNSUPPORTED_PROTOCOL:
      if (request.redirects_keep_scheme) {
        return {ErrorKind::kOther,
                fmt::format("the server at {} redirected to an address of another scheme", host)};
      }
      return {
          ErrorKind::kOther,
          fmt::format("the server at {} redirected to an address that is not http or https", host)};
    case CURLE_WEIRD_SERVER_REPLY:
      return {ErrorKind::kNotHttp,
              fmt::format("the server at {} sent a reply that is not HTTP", host)};
    // In this client's words: the library's ("Transferred a partial file") mean nothing to a
    // reader of the sentence.
    case CURLE_PARTIAL_FILE:
      return {ErrorKind::kBroken,
              fmt::format("the connection to {} broke before the whole answer arrived", host)};
    case CURLE_RECV_ERROR:
      return {ErrorKind::kBroken,
              fmt::format("the connection to {} broke while the answer was arriving", host)};
    case CURLE_SEND_ERROR:
      return {ErrorKind::kBroken,
              fmt::format("the connection to {} broke while the request was being sent", host)};
    case CURLE_HTTP2:
    case CURLE_HTTP2_STREAM:
      return {ErrorKind::kBroken,
              fmt::format("the connection to {} broke in the middle of the exchange", host)};
    default:
      return {ErrorKind::kOther,
              fmt::format("the request to {} failed: {}", host, curl().easy_strerror(code))};
  }
}

Result<curl_slist*> header_list(const HttpRequest& request, const Target& target) {
  std::unique_ptr<curl_slist, ListDeleter> list;
  const auto append = [&list](const std::string& line) {
    curl_slist* grown = curl().slist_append(list.get(), line.c_str());
    if (grown == nullptr) return false;
    (void)list.release();
    list.reset(grown);
    return true;
  };
  bool has_expect = false;
  for (const auto& header : request.headers) {
    if (!is_token(header.name) || !is_field_value(header.value)) {
      return fail(fmt::format("the request to {} has a header that is not valid", target.host));
    }
    has_expect = has_expect || ascii_lower(header.name) == "expect";
    // curl drops a header given as "Name:" with nothing after it; "Name;" sends it empty.
    const std::string line =
        header.value.empty() ? header.name + ";" : header.name + ": " + header.value;
    if (!append(line)) return fail("out of memory while preparing a request");
  }
  // No "Expect: 100-continue" round trip before a body: servers of ours never ask for it and
  // others answer it late.
  if (!has_expect && !append("Expect:")) return fail("out of memory while preparing a request");
  return list.release();
}

Result<HttpResponseHead> perform(const HttpRequest& request, const OnHttpHead& on_head,
                                 const OnHttpChunk& on_chunk) {
  KELM_TRY_VOID(curl_library());
  KELM_TRY(const Target target, read_target(request.url));
  if (!is_token(request.method)) {
    return fail(fmt::format("the request to {} has a method that is not valid", target.host));
  }
  KELM_TRY(curl_slist * raw_headers, header_list(request, target));
  const std::unique_ptr<curl_slist, ListDeleter> headers(raw_headers);
  const std::unique_ptr<CURL, EasyDeleter> handle(curl().easy_init());
  if (!handle) return fail("the network library could not start a request");
  CURL* easy = handle.get();

  Transfer t;
  t.on_head = &on_head;
  t.on_chunk = &on_chunk;
  t.follow_redirects = request.follow_redirects;
  char error_buffer[CURL_ERROR_SIZE] = {};

  curl().easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
  curl().easy_setopt(easy, CURLOPT_ERRORBUFFER, error_buffer);
  curl().easy_setopt(easy, CURLOPT_URL, request.url.c_str());
  curl().easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https");
  const bool https_url = ascii_lower(std::string_view(request.url).substr(0, 8)) == "https://";
  curl().easy_setopt(easy, CURLOPT_REDIR_PROTOCOLS_STR,
                     !request.redirects_keep_scheme ? "http,https" : https_url ? "https" : "http");
  curl().easy_setopt(easy, CURLOPT_FOLLOWLOCATION, request.follow_redirects ? 1L : 0L);
  curl().easy_setopt(easy, CURLOPT_MAXREDIRS, 10L);
  curl().easy_setopt(easy, CURLOPT_SSL_VERIFYPEER, 1L);
  curl().easy_setopt(easy, CURLOPT_SSL_VERIFYHOST, 2L);
  curl().easy_setopt(easy, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  curl().easy_setopt(easy, CURLOPT_HTTPHEADER, headers.get());
  if (request.connect_timeout.count() > 0) {
    curl().easy_setopt(easy, CURLOPT_CONNECTTIMEOUT_MS,
                     static_cast<long>(request.connect_timeout.count()));
  }
  // Proxies come from the environment as curl reads them; loopback never goes through one, so a
  // proxy setting cannot send our own services' traffic (and tokens) elsewhere.
  if (target.loopback) curl().easy_setopt(easy, CURLOPT_NOPROXY, "*");
  std::unique_ptr<curl_slist, ListDeleter> pins;
  if (!request.pinned_address.empty()) {
    const auto url = boost::urls::parse_uri(request.url);
    if (!url) return fail(fmt::format("the address of the request to {} is not valid", target.host));
    const std::string port = url->has_port() ? std::string(url->port()) : (url->scheme() == "https" ? "443" : "80");
    // Connect-to rather than a resolve entry: the latter cannot name an IPv6 literal host, and
    // curl refuses the whole request then. The host keeps its brackets, as curl matches it.
    std::string entry =
        fmt::format("{}:{}:{}:{}", url->encoded_host(), port, request.pinned_address, port);
    pins.reset(curl().slist_append(nullptr, entry.c_str()));
    if (!pins) return fail("the network library could not start a request");
    curl().easy_setopt(easy, CURLOPT_CONNECT_TO, pins.get());
    curl().easy_setopt(easy, CURLOPT_NOPROXY, "*");
  }
  HttpClient::Connections* shared = nullptr;
  if (request.client && request.extra_ca_file.empty()) {
    shared = &request.client->connections();
    if (CURLSH* caches = shared->caches()) curl().easy_setopt(easy, CURLOPT_SHARE, caches);
  }
  if (!request.extra_ca_file.empty()) {
    if (curl().easy_setopt(easy, CURLOPT_SSL_CTX_FUNCTION, add_ca_file) != CURLE_OK) {
      return fail("this network library cannot trust an extra certificate file");
    }
    curl().easy_setopt(easy, CURLOPT_SSL_CTX_DATA, &request.extra_ca_file);
  }

  if (request.method == "HEAD") {
    curl().easy_setopt(easy, CURLOPT_NOBODY, 1L);
  } else if (request.method != "GET" || !request.body.empty()) {
    if (request.method != "POST") {
      curl().easy_setopt(easy, CURLOPT_CUSTOMREQUEST, request.method.c_str());
    }
    if (request.method == "POST" || !request.body.empty()) {
      curl().easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE,
                       static_cast<curl_off_t>(request.body.size()));
      curl().easy_setopt(easy, CURLOPT_POSTFIELDS, request.body.data());
    }
  }

  curl().easy_setopt(easy, CURLOPT_HEADERFUNCTION, on_header_line);
  curl().easy_setopt(easy, CURLOPT_HEADERDATA, &t);
  curl().easy_setopt(easy, CURLOPT_WRITEFUNCTION, on_body);
  curl().easy_setopt(easy, CURLOPT_WRITEDATA, &t);
  curl().easy_setopt(easy, CURLOPT_NOPROGRESS, 0L);
  curl().easy_setopt(easy, CURLOPT_XFERINFOFUNCTION, on_progress);
  curl().easy_setopt(easy, CURLOPT_XFERINFODATA, &t);
  curl().easy_setopt(easy, CURLOPT_PREREQFUNCTION, on_connected);
  curl().easy_setopt(easy, CURLOPT_PREREQDATA, &t);

  CURLcode code = CURLE_OK;
  switch (drive(easy, t, request, shared, code)) {
    case Ending::kFinished:
      break;
    case Ending::kTotalLimit:
      return fail(ErrorKind::kTimeout,
                  fmt::format("the request to {} took longer than {}", target.host,
                              say_duration(request.total_timeout)));
    case Ending::kIdleLimit:
      return fail(ErrorKind::kStalled,
                  fmt::format("the server at {} stopped sending for {}", target.host,
                              say_duration(request.idle_timeout)));
    case Ending::kDriverFailed:
      return fail(fmt::format("the request to {} could not be run", target.host));
  }
  if (t.callback_failed) {
    return fail(fmt::format("the reply from {} could not be handled", target.host));
  }
  if (t.stopped) return t.head;
  if (code != CURLE_OK) return fail(failure_sentence(easy, code, error_buffer, request, target));
  // A reply without a body (HEAD, 204) still has a head to hand over.
  if (!t.head_delivered && !deliver_head(t) && t.callback_failed) {
    return fail(fmt::format("the reply from {} could not be handled", target.host));
  }
  return t.head;
}

}  // namespace

Result<HttpResponse> http_send(const HttpRequest& request) {
  HttpResponse response;
  const OnHttpHead on_head = [](const HttpResponseHead&) { return true; };
  const OnHttpChunk on_chunk = [&response](std::string_view chunk) {
    response.body.append(chunk);
    return true;
  };
  KELM_TRY(HttpResponseHead head, perform(request, on_head, on_chunk));
  response.status = head.status;
  response.headers = std::move(head.headers);
  return response;
}

Result<HttpResponseHead> http_stream(const HttpRequest& request, const OnHttpHead& on_head,
                                     const OnHttpChunk& on_chunk) {
  return perform(request, on_head, on_chunk);
}

bool is_timeout_error(const Error& error) {
  return error.kind() == ErrorKind::kConnectTimeout || error.kind() == ErrorKind::kTimeout ||
         error.kind() == ErrorKind::kStalled;
}

}  // namespace kelm::net
