#include "support/scripted_imap.h"

#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509v3.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <mutex>
#include <regex>
#include <utility>

namespace kelm::support {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

namespace {

constexpr auto kImapUseTuple = asio::as_tuple(asio::use_awaitable);

std::string replaced_tags(std::string reply, const std::string& tag) {
  constexpr std::string_view kTag = "{TAG}";
  for (std::size_t at = reply.find(kTag); at != std::string::npos;
       at = reply.find(kTag, at + tag.size()))
    reply.replace(at, kTag.size(), tag);
  return reply;
}

struct KeyAndCertificate {
  EVP_PKEY* key = nullptr;
  X509* certificate = nullptr;
  ~KeyAndCertificate() {
    EVP_PKEY_free(key);
    X509_free(certificate);
  }
};

Result<void> add_extension(X509* certificate, int nid, const std::string& value) {
  X509V3_CTX context;
  X509V3_set_ctx_nodb(&context);
  X509V3_set_ctx(&context, certificate, certificate, nullptr, nullptr, 0);
  X509_EXTENSION* extension = X509V3_EXT_conf_nid(nullptr, &context, nid, value.c_str());
  if (!extension) return fail("cannot make the certificate extension " + value);
  const int added = X509_add_ext(certificate, extension, -1);
  X509_EXTENSION_free(extension);
  if (added != 1) return fail("cannot add the certificate extension " + value);
  return ok();
}

// A fresh P-256 key and a self-signed certificate for the given names, valid from an hour ago for
// 30 days, marked as a CA so that it can stand alone as the client's trust anchor.
Result<void> make_certificate(KeyAndCertificate& out, const std::vector<std::string>& names) {
  out.key = EVP_EC_gen("P-256");
  out.certificate = X509_new();
  if (!out.key || !out.certificate) return fail(std::string("cannot make a test key"));
  X509* x = out.certificate;
  long serial = 0;
  RAND_bytes(reinterpret_cast<unsigned char*>(&serial), sizeof serial);
  X509_set_version(x, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(x), serial < 0 ? -serial : serial);
  X509_gmtime_adj(X509_getm_notBefore(x), -3600);
  X509_gmtime_adj(X509_getm_notAfter(x), 30L * 24 * 3600);
  X509_set_pubkey(x, out.key);
  X509_NAME* subject = X509_get_subject_name(x);
  const std::string common = names.empty() ? std::string("scripted") : names.front();
  X509_NAME_add_entry_by_txt(subject, "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>(common.c_str()), -1, -1, 0);
  X509_set_issuer_name(x, subject);
  std::string alternatives;
  for (const auto& name : names) {
    boost::system::error_code not_address;
    asio::ip::make_address(name, not_address);
    if (!alternatives.empty()) alternatives += ",";
    alternatives += (not_address ? "DNS:" : "IP:") + name;
  }
  KELM_TRY_VOID(add_extension(x, NID_basic_constraints, "critical,CA:TRUE"));
  KELM_TRY_VOID(add_extension(x, NID_subject_key_identifier, "hash"));
  if (!alternatives.empty()) KELM_TRY_VOID(add_extension(x, NID_subject_alt_name, alternatives));
  if (X509_sign(x, out.key, EVP_sha256()) == 0)
    return fail(std::string("cannot sign the test certificate"));
  return ok();
}

Result<void> write_certificate(X509* certificate, const std::filesystem::path& path) {
  BIO* bio = BIO_new_file(path.c_str(), "w");
  if (!bio) return fail("cannot write " + path.string());
  const int written = PEM_write_bio_X509(bio, certificate);
  BIO_free(bio);
  if (written != 1) return fail("cannot write " + path.string());
  return ok();
}

}  // namespace

struct ScriptedImap::State {
  // Declared before io so that it outlives the streams that io's pending coroutines own.
  asio::ssl::context tls{asio::ssl::context::tls_server};
  ImapScript script;
  std::vector<std::regex> patterns;
  std::vector<bool> used;  // only touched on the server's thread

  mutable std::mutex mutex;
  std::vector<std::string> commands;
  std::size_t connections = 0;
  std::size_t open = 0;

  asio::io_context io;
  tcp::acceptor acceptor{io};
};

namespace {

using Stream = asio::ssl::stream<tcp::socket>;

// Reads and drops everything until the client closes the connection.
asio::awaitable<void> drain(Stream& stream) {
  char sink[4096];
  for (;;) {
    auto [ec, n] = co_await stream.async_read_some(asio::buffer(sink), kImapUseTuple);
    (void)n;
    if (ec) co_return;
  }
}

// A clean end: FIN first, then wait for the client to go, so no unread byte turns it into a
// reset that could swallow what was just sent.
asio::awaitable<void> close_gently(Stream& stream) {
  boost::system::error_code ignored;
  stream.next_layer().shutdown(tcp::socket::shutdown_send, ignored);
  co_await drain(stream);
}

// Ends the connection with a TCP reset rather than a close: no lingering, so the kernel drops
// what is unsent and answers the peer with RST.
void reset_connection(Stream& stream) {
  boost::system::error_code ignored;
  stream.next_layer().set_option(asio::socket_base::linger(true, 0), ignored);
  stream.next_layer().close(ignored);
}

asio::awaitable<void> serve(ScriptedImap::State& state, tcp::socket socket) {
  if (state.script.close_before_tls || state.script.without_tls) {
    // The greeting in plain text, or nothing; FIN before the client's hello is read, then wait
    // for the client to give up.
    if (state.script.without_tls && state.script.greeting) {
      co_await asio::async_write(socket, asio::buffer(*state.script.greeting), kImapUseTuple);
    }
    boost::system::error_code ignored;
    socket.shutdown(tcp::socket::shutdown_send, ignored);
    char sink[4096];
    for (;;) {
      auto [ec, n] = co_await socket.async_read_some(asio::buffer(sink), kImapUseTuple);
      (void)n;
      if (ec) co_return;
    }
  }
  Stream stream(std::move(socket), state.tls);
  auto [handshake_error] = co_await stream.async_handshake(Stream::server, kImapUseTuple);
  if (handshake_error) co_return;
  {
    std::lock_guard lock(state.mutex);
    ++state.connections;
    ++state.open;
  }
  // However this connection's serving ends, it is no longer open.
  struct Closed {
    ScriptedImap::State& state;
    ~Closed() {
      std::lock_guard lock(state.mutex);
      --state.open;
    }
  } closed{state};
  if (state.script.close_before_greeting) {
    co_await close_gently(stream);
    co_return;
  }
  if (!state.script.greeting) {
    co_await drain(stream);
    co_return;
  }
  auto [greet_error, greet_n] =
      co_await asio::async_write(stream, asio::buffer(*state.script.greeting), kImapUseTuple);
  (void)greet_n;
  if (greet_error) co_return;
  if (state.script.after_greeting == ImapRule::Then::kClose) {
    co_await close_gently(stream);
    co_return;
  }
  if (state.script.after_greeting == ImapRule::Then::kSilent) {
    co_await drain(stream);
    co_return;
  }

  std::string buffer;
  for (;;) {
    auto [read_error, n] = co_await asio::async_read_until(stream, asio::dynamic_buffer(buffer),
                                                           "\r\n", kImapUseTuple);
    if (read_error) co_return;
    const std::string line = buffer.substr(0, n - 2);
    buffer.erase(0, n);
    const std::size_t space = line.find(' ');
    const std::string tag = line.substr(0, space);
    const std::string command = space == std::string::npos ? std::string() : line.substr(space + 1);
    {
      std::lock_guard lock(state.mutex);
      state.commands.push_back(command);
    }

    const ImapRule* rule = nullptr;
    for (std::size_t i = 0; i < state.script.rules.size() && !rule; ++i) {
      if (state.used[i] || !std::regex_match(command, state.patterns[i])) continue;
      rule = &state.script.rules[i];
      if (rule->once) state.used[i] = true;
    }
    const std::string reply = replaced_tags(rule ? rule->reply : "{TAG} BAD unscripted\r\n", tag);
    auto [write_error, written] =
        co_await asio::async_write(stream, asio::buffer(reply), kImapUseTuple);
    (void)written;
    if (write_error) co_return;
    if (rule && rule->then == ImapRule::Then::kClose) {
      co_await close_gently(stream);
      co_return;
    }
    if (rule && rule->then == ImapRule::Then::kReset) {
      reset_connection(stream);
      co_return;
    }
    if (rule && rule->then == ImapRule::Then::kSilent) {
      co_await drain(stream);
      co_return;
    }
  }
}

asio::awaitable<void> accept_loop(ScriptedImap::State& state) {
  for (;;) {
    auto [ec, socket] = co_await state.acceptor.async_accept(kImapUseTuple);
    if (ec) co_return;
    asio::co_spawn(state.io, serve(state, std::move(socket)), asio::detached);
  }
}

}  // namespace

Result<std::unique_ptr<ScriptedImap>> ScriptedImap::start(ImapScript script) {
  std::unique_ptr<ScriptedImap> server(new ScriptedImap());
  auto state = std::make_shared<State>();
  for (const auto& rule : script.rules) {
    try {
      state->patterns.emplace_back(rule.expect, std::regex::ECMAScript);
    } catch (const std::regex_error& e) {
      return fail("the scripted IMAP rule \"" + rule.expect + "\" is not a regex: " + e.what());
    }
  }
  state->used.assign(script.rules.size(), false);

  KeyAndCertificate identity;
  KELM_TRY_VOID(make_certificate(identity, script.certificate_names));
  server->certificate_ = server->dir_ / "certificate.pem";
  KELM_TRY_VOID(write_certificate(identity.certificate, server->certificate_));
  SSL_CTX* native = state->tls.native_handle();
  if (SSL_CTX_use_certificate(native, identity.certificate) != 1 ||
      SSL_CTX_use_PrivateKey(native, identity.key) != 1)
    return fail(std::string("cannot load the scripted server's certificate"));
  state->script = std::move(script);

  boost::system::error_code error;
  const tcp::endpoint endpoint(asio::ip::make_address("127.0.0.1"), 0);
  state->acceptor.open(endpoint.protocol(), error);
  if (!error) state->acceptor.bind(endpoint, error);
  if (!error) state->acceptor.listen(asio::socket_base::max_listen_connections, error);
  if (!error) server->port_ = state->acceptor.local_endpoint(error).port();
  if (error) return fail("the scripted IMAP server cannot listen: " + error.message());

  asio::co_spawn(state->io, accept_loop(*state), asio::detached);
  server->state_ = state;
  server->thread_ = std::thread([raw = state.get()] { raw->io.run(); });
  return server;
}

ScriptedImap::~ScriptedImap() { stop(); }

void ScriptedImap::stop() {
  if (!thread_.joinable()) return;
  state_->io.stop();
  thread_.join();
  boost::system::error_code ignored;
  state_->acceptor.close(ignored);
}

std::vector<std::string> ScriptedImap::commands() const {
  std::lock_guard lock(state_->mutex);
  return state_->commands;
}

std::size_t ScriptedImap::connections() const {
  std::lock_guard lock(state_->mutex);
  return state_->connections;
}

std::size_t ScriptedImap::open_connections() const {
  std::lock_guard lock(state_->mutex);
  return state_->open;
}

}  // namespace kelm::support
