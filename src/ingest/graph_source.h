#pragma once
// A Microsoft 365 or Outlook mailbox as a mail source: the Inbox and Sent Items read through
// Microsoft Graph's delta queries, resumed between passes from the links of a GraphCursor, and
// single bodies fetched by message id. One value per mailbox pass; its token set is renewed in
// place when Graph answers 401, and the pass that owns it writes the set back to the keyring
// afterwards (secret_after_pass). Links from a reply or the stored cursor are followed with the
// token only when they point at the configured Graph origin.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "core/json_reader.h"
#include "ingest/mail_source.h"
#include "ingest/ms_sign_in.h"
#include "net/http_header.h"

namespace kelm::ingest {

// Where each folder's delta query resumes; kept as the mailbox's cursor text.
struct GraphCursor {
  std::optional<std::string> inbox;
  std::optional<std::string> sentitems;
};
const JsonRecord<GraphCursor>& json_shape(const GraphCursor*);
// Compact JSON; a folder without a link is left out ("{}" for neither).
std::string graph_cursor_json(const GraphCursor& cursor);

// The Graph origin of this process ("https://graph.microsoft.com" unless redirected for tests).
std::string graph_base();
// True when the link's scheme, host and port are the Graph origin's, followed by a path.
bool is_graph_link(std::string_view link, std::string_view base);

// What to do with one answer: use it, wait so many seconds and ask again, or give up.
struct ThrottleProceed {};
struct ThrottlePause {
  std::uint64_t seconds = 0;
};
using ThrottleStep = std::variant<ThrottleProceed, ThrottlePause, std::string>;
ThrottleStep graph_throttle(int status, const net::HttpHeaders& headers, int pauses_taken);

// "Microsoft Graph refused the request (STATUS): EXCERPT", or "…, without saying why."
std::string graph_refused(int status, std::string_view body);

// One delta entry as a record with its body; none for an entry that is skipped (removed, or
// without id, sender address or receipt time).
struct GraphEntry {
  MailRecord record;
  std::optional<FetchedBody> body;
};
std::optional<GraphEntry> graph_message_from_json(std::string_view account,
                                                  const std::vector<std::string>& own_addresses,
                                                  bool sent_items, const nlohmann::json& entry);
// The body of a message; none when it carries no body content.
std::optional<FetchedBody> graph_body_from_json(const nlohmann::json& message);

std::unique_ptr<MailSource> make_graph_source(std::string account, std::string address,
                                              MsTokens tokens);

}  // namespace kelm::ingest
