/*
 * Reads new mail from the Inbox and Sent Items of a Microsoft Graph mailbox through delta queries,
 * and fetches single message bodies by id. Requests go through `get`, which renews the sign-in
 * once on a 401, and below it `send`, which waits out short throttling. fetch_new turns each page
 * into records and bodies, and the link at which each folder stopped becomes the new cursor. An
 * error in either folder returns neither mail nor cursor, so the caller still has the old cursor
 * to start from. The tokens are shared by the calls on one source: a renewal in one request is
 * used by the next and shows in secret_after_pass.
 */
#include "ingest/graph_source.h"

#include <array>
#include <charconv>
#include <chrono>
#include <limits>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <nlohmann/json.hpp>

#include "cloud/api_call.h"
#include "core/json_reader.h"
#include "core/display_name.h"
#include "core/text.h"
#include "mailtext/mail_text.h"
#include "net/endpoints.h"
#include "netlog/http.h"

namespace kelm::ingest {

namespace {

namespace asio = boost::asio;

// Pages one pass may request over both folders together, not per folder.
constexpr int kPageBudget = 40;
// Counted per call of `send`. Two pauses of at most 30 seconds make 60 seconds of waiting, and
// `get` may call `send` twice, so one request can wait up to 120 seconds besides its own time
// limits.
constexpr int kMostPauses = 2;
constexpr std::uint64_t kLongestPause = 30;
// Seconds to wait when a 429 has no Retry-After that retry_after_seconds can read, such as one
// given as a date.
constexpr std::uint64_t kUnsaidPause = 5;
constexpr std::size_t kExcerptChars = 300;
constexpr auto kConnectLimit = std::chrono::seconds(10);
constexpr auto kRequestLimit = std::chrono::seconds(60);
// Lists the fields graph_message_from_json and graph_body_from_json read; a field missing here
// would just look absent to them. The id is not listed because Graph returns it regardless.
constexpr std::string_view kDeltaSelect =
    "/messages/delta?$select=subject,from,toRecipients,ccRecipients,receivedDateTime,bodyPreview,"
    "isRead,hasAttachments,body,conversationId";

// url_name goes into the request path and `said` into sentences for people; sent_items makes each
// message of the folder outbound.
struct Folder {
  std::string_view url_name;
  std::string_view said;
  bool sent_items;
};
// The order matters: fetch_new pairs index 0 with the cursor's inbox link and the other with
// sentitems, so swapping them would resume each folder from the other's link. The first folder
// also draws on the page budget first.
constexpr std::array<Folder, 2> kFolders = {Folder{"inbox", "Inbox", false},
                                            Folder{"sentitems", "Sent Items", true}};

std::string start_url(const Folder& folder) {
  return graph_base() + "/v1.0/me/mailFolders/" + std::string(folder.url_name) +
         std::string(kDeltaSelect);
}

// "scheme://host[:port]" of a URL, lower-cased; empty when it has no scheme.
std::string origin_of(std::string_view url) {
  const auto scheme_end = url.find("://");
  if (scheme_end == std::string_view::npos) return {};
  const auto path_start = url.find_first_of("/?#", scheme_end + 3);
  return ascii_lower(url.substr(0, path_start));
}

// The pointer's string, or none.
const std::string* string_at(const nlohmann::json& value, const nlohmann::json::json_pointer& at) {
  // Checked first because at() throws on a path that does not exist. The pointer returned refers
  // into `value` and must not outlive it.
  if (!value.contains(at)) return nullptr;
  const auto& found = value.at(at);
  return found.is_string() ? found.get_ptr<const std::string*>() : nullptr;
}

// Like string_at, this returns a pointer into the document, valid only while the document is alive
// and unchanged.
const std::string* member_string(const nlohmann::json& value, std::string_view key) {
  if (!value.is_object()) return nullptr;
  auto it = value.find(key);
  if (it == value.end() || !it->is_string()) return nullptr;
  return it->get_ptr<const std::string*>();
}

// A missing member or one of another type counts as false, so the string "true" does too.
bool member_bool(const nlohmann::json& value, std::string_view key) {
  auto it = value.find(key);
  return it != value.end() && it->is_boolean() && it->get<bool>();
}

// A recipient without a string address is skipped, so one odd entry does not cost the message its
// other recipients.
std::vector<std::string> addresses(const nlohmann::json& message, std::string_view key) {
  std::vector<std::string> out;
  auto it = message.find(key);
  if (it == message.end() || !it->is_array()) return out;
  static const nlohmann::json::json_pointer kAddress("/emailAddress/address");
  for (const auto& recipient : *it) {
    if (!recipient.is_object()) continue;
    if (const auto* address = string_at(recipient, kAddress)) out.push_back(*address);
  }
  return out;
}

Result<nlohmann::json> parse_reply(std::string_view body) {
  auto read = read_json_text<nlohmann::json>(body);
  if (!read) return fail(netlog::unreadable_answer("Microsoft Graph", "reply: " + read.error()));
  return read;
}

// Seconds of a Retry-After that is a plain number: digits after at most one "+", fitting 64 bits.
std::optional<std::uint64_t> retry_after_seconds(const net::HttpHeaders& headers) {
  auto value = net::find_header(headers, "retry-after");
  if (!value) return std::nullopt;
  for (unsigned char c : *value) {
    if (!(c == '\t' || (c >= 32 && c <= 126))) return std::nullopt;
  }
  std::string_view text = *value;
  text = trim_ascii(text, " \t");  // HTTP's optional white space
  // from_chars accepts no plus sign, so one is removed by hand; a second one then makes the parse
  // fail.
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint64_t seconds = 0;
  // Requiring the parse to reach the end rejects "12 s", and a number beyond 64 bits comes back as
  // an error. " +12 " has become "12" by now and gives 12.
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), seconds);
  if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return seconds;
}

// The coroutines use this object's members across their suspensions, so it must outlive a running
// call. Nothing guards tokens_, so calls on one source must not run on several threads at once.
class GraphSource final : public MailSource {
 public:
  GraphSource(std::string account, std::string address, MsTokens tokens)
      : account_(std::move(account)), address_(std::move(address)), tokens_(std::move(tokens)) {}

  asio::awaitable<Result<NewMail>> fetch_new(std::optional<std::string> cursor) override;
  asio::awaitable<Result<std::optional<FetchedBody>>> fetch_bodies(std::string id) override;
  std::optional<std::string> secret_after_pass() const override { return ms_tokens_json(tokens_); }

 private:
  asio::awaitable<Result<net::HttpResponse>> send(std::string url);
  asio::awaitable<Result<net::HttpResponse>> get(std::string url);

  // Part of each record id, "graph:<account>:<message id>", which fetch_bodies takes apart again.
  std::string account_;
  // The mailbox's own address, used to tell mail the owner sent from mail received.
  std::string address_;
  MsTokens tokens_;
};

asio::awaitable<Result<net::HttpResponse>> GraphSource::send(std::string url) {
  int pauses = 0;
  while (true) {
    // Built anew for each attempt, because send_logged takes the request by move.
    net::HttpRequest request;
    request.method = "GET";
    request.url = url;
    request.connect_timeout = kConnectLimit;
    request.total_timeout = kRequestLimit;
    request.headers.push_back({"Authorization", "Bearer " + tokens_.access_token});
    auto response = co_await netlog::send_logged(std::move(request));
    if (!response) co_return fail("could not reach Microsoft Graph: " + response.error());
    // Other statuses than 429 go back to the caller, refusals included. If Graph keeps answering
    // 429 with a Retry-After of 10, this sends, waits 10, sends, waits 10, sends a third time and
    // then stops with an error.
    ThrottleStep step = graph_throttle(response->status, response->headers, pauses);
    if (std::holds_alternative<ThrottleProceed>(step)) co_return std::move(*response);
    if (auto* stop = std::get_if<std::string>(&step)) co_return fail(std::move(*stop));
    const std::uint64_t seconds = std::get<ThrottlePause>(step).seconds;
    // as_tuple returns the timer's error as a value instead of throwing it; the value is dropped
    // and the loop tries again.
    asio::steady_timer timer(co_await asio::this_coro::executor, std::chrono::seconds(seconds));
    (void)co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
    ++pauses;
  }
}

asio::awaitable<Result<net::HttpResponse>> GraphSource::get(std::string url) {
  // The URL is copied here because a 401 needs it for the second request.
  KELM_CO_TRY(auto first, co_await send(url));
  if (first.status != 401) co_return std::move(first);
  KELM_CO_TRY(MsTokens renewed, co_await ms_refresh_token(tokens_.refresh_token));
  // Stored before the retry, so the renewed tokens reach secret_after_pass even when the second
  // request fails.
  tokens_ = std::move(renewed);
  KELM_CO_TRY(auto second, co_await send(std::move(url)));
  // A second 401 ends the call instead of renewing again, so one request renews at most once.
  if (second.status == 401) {
    co_return fail("Microsoft Graph refused this request even after a fresh sign-in token.");
  }
  co_return std::move(second);
}

asio::awaitable<Result<NewMail>> GraphSource::fetch_new(std::optional<std::string> cursor) {
  GraphCursor stored;
  if (cursor) {
    auto read = read_json_text<GraphCursor>(*cursor);
    // An unreadable cursor is an error, not a reason to read both folders from the start; only a
    // missing cursor does that.
    if (!read) co_return fail("could not read the stored Graph cursor: " + read.error());
    stored = std::move(*read);
  }
  std::vector<std::string> own;
  // With no address the list stays empty, and graph_message_from_json then leaves the direction of
  // Inbox mail unset.
  if (const std::string address = ascii_lower(trim(address_)); !address.empty()) {
    own.push_back(address);
  }

  const std::string base = graph_base();
  NewMail mail;
  GraphCursor next;
  int budget = kPageBudget;
  for (std::size_t f = 0; f < kFolders.size(); ++f) {
    const Folder& folder = kFolders[f];
    const std::optional<std::string>& link = f == 0 ? stored.inbox : stored.sentitems;
    // A stored link that no longer points at this Graph (a changed build setting) is not sent the
    // token; the folder is read from its start instead.
    const bool resumed = link && is_graph_link(*link, base);
    std::string url = resumed ? *link : start_url(folder);
    // Only a resumed link can have expired. A 410 on a folder's start URL is reported as a plain
    // refusal, which also keeps restarts from looping.
    int restarts_left = resumed ? 1 : 0;
    bool restarted = false;
    int pages = 0;
    // Set before the first request for the case where there is none: if the Inbox used all 40
    // pages, Sent Items skips the loop, keeps its place through this value and is marked unread.
    std::string remembered = url;
    std::vector<MailRecord> records;
    std::vector<std::pair<std::string, FetchedBody>> bodies;
    // Until the folder's last page answers, there is more of it than this pass read.
    bool unread = true;

    while (pages < budget) {
      KELM_CO_TRY(auto response, co_await get(url));
      ++pages;
      const std::string body = make_valid_utf8(response.body);
      if (response.status < 200 || response.status > 299) {
        // 410 means Graph no longer honours the sync token in the link. The folder is read again
        // from its start, and the refused request still counts against the page budget.
        if (response.status == 410 && restarts_left > 0) {
          --restarts_left;
          restarted = true;
          url = start_url(folder);
          remembered = url;
          continue;
        }
        std::string sentence = graph_refused(response.status, body);
        if (restarted) {
          sentence += " — and this pass had already restarted the " + std::string(folder.said) +
                      " sync from the beginning.";
        }
        co_return fail(std::move(sentence));
      }
      KELM_CO_TRY(auto reply, parse_reply(body));
      if (!reply.is_object()) {
        co_return fail(
            netlog::unreadable_answer("Microsoft Graph", "reply: it is not a JSON object"));
      }
      // A reply without a "value" array counts as a page with no messages; its links are still
      // followed.
      if (auto value = reply.find("value"); value != reply.end() && value->is_array()) {
        for (const auto& entry : *value) {
          auto read = graph_message_from_json(account_, own, folder.sent_items, entry);
          // Deleted entries and those without an id, sender or date are passed over, and the rest
          // of the page still counts.
          if (!read) continue;
          // The body must come first: it copies the record's id, and the next line moves the
          // record away.
          if (read->body) bodies.emplace_back(read->record.id, std::move(*read->body));
          records.push_back(std::move(read->record));
        }
      }
      const std::string* delta = member_string(reply, "@odata.deltaLink");
      const std::string* more = member_string(reply, "@odata.nextLink");
      // A delta link ends the folder for this pass, a next link leads to another page. If a reply
      // had both, the delta link would win.
      const std::string* follow = delta ? delta : more;
      // Checked before the link is followed or put in the cursor, because each request carries the
      // access token.
      if (follow && !is_graph_link(*follow, base)) {
        co_return fail("Microsoft Graph answered with a link to another address (" +
                       origin_of(*follow) + "); it was not followed.");
      }
      if (delta) {
        remembered = *delta;
        unread = false;
        break;
      }
      // With neither link the folder is finished, and `remembered` still holds the URL of this
      // page, so the next pass asks for it again.
      if (!more) {
        unread = false;
        break;
      }
      // Both move together, so when the budget runs out here the cursor points at the first page
      // not yet read.
      remembered = *more;
      url = *more;
    }

    if (restarted) {
      mail.recovered.push_back("restarted the " + std::string(folder.said) +
                               " sync from the beginning (Microsoft had expired its sync token)");
    }
    for (auto& record : records) mail.messages.push_back(std::move(record));
    for (auto& body : bodies) mail.bodies.push_back(std::move(body));
    (f == 0 ? next.inbox : next.sentitems) = remembered;
    // Tells the caller that this pass stopped before a folder's end.
    if (unread) mail.listing_cut = true;
    // What one folder leaves goes to the next: 12 pages of Inbox leave 28 for Sent Items.
    budget = std::max(0, budget - pages);
  }
  mail.cursor_json = graph_cursor_json(next);
  co_return mail;
}

asio::awaitable<Result<std::optional<FetchedBody>>> GraphSource::fetch_bodies(std::string id) {
  const std::string prefix = "graph:" + account_ + ":";
  // The prefix includes the account, so an id that belongs to another account is refused before a
  // request is made.
  if (!id.starts_with(prefix)) co_return fail("'" + id + "' is not a Graph id for this account");
  // One path segment whatever the id holds, so no id can reach another resource.
  const std::string url = graph_base() + "/v1.0/me/messages/" +
                          cloud::path_segment(std::string_view(id).substr(prefix.size())) +
                          "?$select=body,toRecipients,ccRecipients";
  KELM_CO_TRY(auto response, co_await get(url));
  // A message that no longer exists is an empty success, which the caller can tell apart from a
  // failed request.
  if (response.status == 404) co_return std::optional<FetchedBody>{};
  const std::string body = make_valid_utf8(response.body);
  if (response.status < 200 || response.status > 299) {
    co_return fail(graph_refused(response.status, body));
  }
  KELM_CO_TRY(auto reply, parse_reply(body));
  auto fetched = graph_body_from_json(reply);
  if (!fetched) co_return fail("Microsoft Graph's reply for '" + id + "' carried no body");
  co_return std::move(fetched);
}

}  // namespace

// The pointer argument only selects the overload and is not read. The field names must match the
// keys graph_cursor_json writes, since fetch_new reads stored cursors back through this shape.
const JsonRecord<GraphCursor>& json_shape(const GraphCursor*) {
  static const auto shape = JsonRecord<GraphCursor>("struct GraphCursor")
                                .field("inbox", &GraphCursor::inbox)
                                .field("sentitems", &GraphCursor::sentitems);
  return shape;
}

std::string graph_cursor_json(const GraphCursor& cursor) {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  if (cursor.inbox) out["inbox"] = *cursor.inbox;
  if (cursor.sentitems) out["sentitems"] = *cursor.sentitems;
  // The replace handler writes a substitute for invalid UTF-8, where the default would throw.
  return out.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::string graph_base() { return net::endpoints().microsoft_graph; }

bool is_graph_link(std::string_view link, std::string_view base) {
  const std::string origin = origin_of(base);
  if (origin.empty() || link.size() <= origin.size()) return false;
  return ascii_lower(link.substr(0, origin.size())) == origin && link[origin.size()] == '/';
}

ThrottleStep graph_throttle(int status, const net::HttpHeaders& headers, int pauses_taken) {
  if (status != 429) return ThrottleProceed{};
  const std::string still = "Microsoft Graph is still throttling this mailbox after " +
                            std::to_string(pauses_taken) +
                            " pauses; this pass stops here and the next one retries.";
  auto seconds = retry_after_seconds(headers);
  // The pause limit comes before the header is considered, so a third 429 stops the pass even if
  // it asks for one second.
  if (pauses_taken >= kMostPauses) return still;
  if (!seconds) return ThrottlePause{kUnsaidPause};
  // 30 seconds is still waited out; 31 stops at once, without a shorter wait that Graph would
  // probably refuse.
  if (*seconds <= kLongestPause) return ThrottlePause{*seconds};
  return "Microsoft Graph is throttling this mailbox and asked for " + std::to_string(*seconds) +
         " seconds, longer than one pass will wait; the next pass retries.";
}

std::string graph_refused(int status, std::string_view body) {
  const std::string excerpt = cut_chars(trim(body), kExcerptChars);
  // A status that does not have three digits is shown as the bare number.
  const std::string status_text =
      status >= 100 && status <= 999 ? netlog::status_text(status) : std::to_string(status);
  const std::string head = "Microsoft Graph refused the request (" + status_text + ")";
  if (excerpt.empty()) return head + ", without saying why.";
  return head + ": " + excerpt;
}

std::optional<GraphEntry> graph_message_from_json(std::string_view account,
                                                  const std::vector<std::string>& own_addresses,
                                                  bool sent_items, const nlohmann::json& entry) {
  // A delta reply marks deleted messages with "@removed". They give no entry, so a deletion in the
  // mailbox is not passed on.
  if (!entry.is_object() || entry.contains("@removed")) return std::nullopt;
  static const nlohmann::json::json_pointer kFromAddress("/from/emailAddress/address");
  static const nlohmann::json::json_pointer kFromName("/from/emailAddress/name");
  const std::string* id = member_string(entry, "id");
  const std::string* from = string_at(entry, kFromAddress);
  const std::string* received = member_string(entry, "receivedDateTime");
  if (!id || !from || !received) return std::nullopt;

  GraphEntry out;
  MailRecord& record = out.record;
  record.id = "graph:" + std::string(account) + ":" + *id;
  record.account = std::string(account);
  const std::string* conversation = member_string(entry, "conversationId");
  // A message without a conversation forms a thread of its own under its id.
  record.thread_id = conversation ? *conversation : *id;
  record.from_email = *from;
  if (const auto* name = string_at(entry, kFromName)) record.from_name = bounded_display_name(*name);
  record.received_at = *received;
  if (const auto* subject = member_string(entry, "subject")) record.subject = bounded_subject(*subject);
  if (const auto* preview = member_string(entry, "bodyPreview")) record.snippet = *preview;
  record.is_read = member_bool(entry, "isRead");
  record.has_attachments = member_bool(entry, "hasAttachments");
  // Sent Items decides before the sender is looked at, so mail sent under an alias is outbound
  // too.
  if (sent_items) {
    record.direction = "outbound";
  } else if (!own_addresses.empty()) {
    // Only the sender is normalised here; own_addresses must arrive trimmed and lower-cased, as
    // fetch_new prepares them, or no match is found.
    const std::string sender = ascii_lower(trim(*from));
    bool own = false;
    for (const auto& address : own_addresses) own = own || address == sender;
    record.direction = own ? "outbound" : "inbound";
  }
  out.body = graph_body_from_json(entry);
  return out;
}

// Serves both the delta entries and the single-message reply of fetch_bodies, which is why both
// requests select the recipients along with the body. Without string content there is no body at
// all, though empty content still gives one.
std::optional<FetchedBody> graph_body_from_json(const nlohmann::json& message) {
  if (!message.is_object()) return std::nullopt;
  auto body = message.find("body");
  if (body == message.end() || !body->is_object()) return std::nullopt;
  const std::string* content = member_string(*body, "content");
  if (!content) return std::nullopt;
  FetchedBody out;
  const std::string* type = member_string(*body, "contentType");
  // The type is compared without regard to case. HTML is kept as received beside the text made
  // from it; another type, or none, is taken as plain text and leaves `html` unset.
  if (type && ascii_lower(*type) == "html") {
    out.text = mailtext::mail_html_to_text(*content, mailtext::BodyKind::kHtml);
    out.html = *content;
  } else {
    out.text = *content;
  }
  out.to = addresses(message, "toRecipients");
  out.cc = addresses(message, "ccRecipients");
  return out;
}

std::unique_ptr<MailSource> make_graph_source(std::string account, std::string address,
                                              MsTokens tokens) {
  return std::make_unique<GraphSource>(std::move(account), std::move(address), std::move(tokens));
}

}  // namespace kelm::ingest
