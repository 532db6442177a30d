#pragma once
// What a shell serves to its web view: the page's files by URL path. The application supplies the
// source (the embedded asset table); the window's custom scheme and serve mode both answer from it.

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "command/call.h"
#include "command/host.h"
#include "core/result.h"

namespace kelm::shell {

// The shells implement the command layer's host and carry its calls; they speak its words.
using command::CallHandler;
using command::CallReply;
using command::DialogDone;
using command::DialogRequest;
using command::Host;
using command::Json;
using command::PageCall;
using command::Route;

struct PageFile {
  std::string body;
  std::string content_type;
  std::optional<std::string> security_policy;  // sent as Content-Security-Policy when set
};

// Answers a URL path, still percent-encoded, without query or fragment. Called on the shell's
// own threads (the GTK thread for the window, the runtime's workers for serve mode).
using PageSource = std::function<Result<PageFile>(std::string_view path)>;

// The page asks for one stored message's own document by its id; `images` says whether the
// founder let its remote images load.
struct MessageRequest {
  std::string id;
  bool images = false;
};

// Answers the document of one stored message, with the security policy that keeps it inert; none
// when no message has the id or it holds no HTML. Blocking (it reads the store): serve mode calls
// it on the blocking pool, the window on a thread of its own, never the GTK thread.
using MessageSource = std::function<Result<std::optional<PageFile>>(const MessageRequest& request)>;

// The page's local storage as the program keeps a copy of it: an address's storage is the
// browser's, and serve mode's address changes when its port was taken by the time it starts again.
// Keys are the page's own (each begins "kelm."), values its text. Both are blocking (they use the
// store): serve mode calls them on the blocking pool.
struct PageStorageItem {
  std::string key;
  std::optional<std::string> value;  // none: the page removed the key
};
struct PageStorage {
  // Every item kept; none when nothing has been kept yet (the page hands over what it holds).
  std::function<Result<std::optional<std::vector<PageStorageItem>>>()> read;
  // Keeps the changes, all of them or none.
  std::function<Result<void>(const std::vector<PageStorageItem>& changes)> write;
};

// Where serve mode answers the page's storage: GET for every item, POST {"items": [{key, value}]}
// to change some, each with the launch's token in the header kPageStorageTokenHeader.
inline constexpr std::string_view kPageStoragePath = "/page-storage";
inline constexpr std::string_view kPageStorageTokenHeader = "x-kelm-token";

// The path both shells answer the message documents on: ?id=…&images=0|1 (serve mode adds the
// document's capability, cap=…).
inline constexpr std::string_view kMessagePath = "/message";

}  // namespace kelm::shell
