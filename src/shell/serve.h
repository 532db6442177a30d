#pragma once
// Serve mode: the page over 127.0.0.1 for machines without a display and for end-to-end tests.
// GET serves the page's files; one WebSocket per page at /ipc?token=TOKEN carries the wire format both
// ways; the page's storage and the messages' documents have routes of their own. Every request must name this server's own address in Host, and a WebSocket must carry
// the per-launch token and, when it sends one, this server's own Origin.

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "core/result.h"
#include "command/call.h"
#include "command/host.h"
#include "platform/notifications.h"
#include "shell/page.h"

namespace kelm::runtime {
class Runtime;
}

namespace kelm::shell {

class ServeHost final : public Host {
 public:
  explicit ServeHost(runtime::Runtime& runtime);
  ~ServeHost() override;  // stops

  // The table that answers the page's calls; set before start().
  void set_handler(CallHandler handler);
  // The page's files, served for every GET path; set before start(). Without it GET / answers a
  // placeholder page.
  void set_page_source(PageSource pages);
  // The stored messages' own documents, served at kMessagePath to a request that carries the
  // document's capability (message_capability) as cap=…; set before start(). Without it every
  // message is not found.
  void set_message_source(MessageSource messages);
  // The program's copy of the page's local storage, served at kPageStoragePath to the page's own
  // script with the token; set before start(). Without it the page keeps only what its address
  // keeps.
  void set_page_storage(PageStorage storage);

  // Listens on 127.0.0.1 at port (0: a free one) with a fresh 256-bit token and answers the address
  // to open: http://127.0.0.1:PORT/#token=TOKEN. When the port cannot be had, `taken` says whether
  // that fails the start or a free one is taken instead.
  enum class PortTaken : std::uint8_t { kFail, kTakeAnother };
  Result<std::string> start(std::uint16_t port, PortTaken taken = PortTaken::kFail);
  void stop();

  std::uint16_t port() const;
  const std::string& token() const { return token_; }

  void deliver(Route route, const Json& message) override;
  void emit(std::string_view event, const Json& payload) override;
  Result<void> open_url(std::string_view url) override;
  Result<void> open_path(std::string_view path) override;
  Result<void> reveal_path(std::string_view path) override;
  void show_dialog(DialogRequest request, DialogDone done) override;
  Result<void> show_toast(std::string_view title, std::string_view body,
                          std::function<void()> on_click) override;
  bool has_window() override;
  void raise_window() override;

 private:
  struct Impl;
  std::shared_ptr<Impl> impl_;
  std::string token_;
  platform::ClickGate clicks_;  // last: closed before anything a click reaches goes away
};

// A fresh 256-bit token as 64 lower-case hex digits, from the system's secure random source.
Result<std::string> make_token();

// What lets a page in on one message's document without the token in its address, where the mail
// shown could read it: HMAC-SHA256 keyed by the token over "1:" or "0:" (images allowed or not)
// and the message id, as 64 lower-case hex digits. The page makes it from the token it holds.
std::string message_capability(std::string_view token, std::string_view id, bool images);

}  // namespace kelm::shell
