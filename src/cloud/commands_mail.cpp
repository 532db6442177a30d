/*
 * Answers the page's mailbox listing and single messages. The listing comes from the account
 * service, while a single message is first looked up in the local index and fetched only when the
 * stored copy will not do. Both sources end in the same record, with the body text passed through
 * the same HTML-to-text step.
 */
#include "cloud/commands.h"

#include "cloud/command_args.h"
#include "core/text.h"
#include "index/records.h"
#include "index/search.h"
#include "mailtext/mail_text.h"
#include "store/store.h"

namespace kelm::cloud {

namespace asio = boost::asio;

namespace {

// Absent, empty and whitespace-only texts all count as blank.
bool blank(const std::optional<std::string>& text) { return !text || trim(*text).empty(); }

// The stored text decides first: with a body that is not blank the state is "available", whatever
// the service last said. Without one, a missing state and "available" both become "never_stored",
// and other states pass through unchanged.
std::string body_state_of(const index::MessageDetail& message) {
  if (!blank(message.body)) return "available";
  if (!message.server_body_state) return "never_stored";
  // The service once offered a text that this index never received.
  if (*message.server_body_state == "available") return "never_stored";
  return *message.server_body_state;
}

// The stored message, or none when the store is closed, the read fails or it is not stored:
// the service is asked then, so none of these is reported.
std::optional<index::MessageDetail> stored_message(const std::shared_ptr<store::Index>& index, std::string_view id) {
  if (!index) return std::nullopt;
  auto store = index->get();
  if (!store) return std::nullopt;
  // The result has two layers: the outer one is a failed read, the inner one a message that is not
  // stored.
  auto row = index::message_detail(store->get(), id);
  if (!row || !*row) return std::nullopt;
  return std::move(**row);
}

}  // namespace

// The prefix alone is enough and case matters: "imap:" is true, while "imap" and "IMAP:1" are
// false.
bool message_id_source(std::string_view id) {
  return (id.size() >= 5 && id.starts_with("imap:")) || (id.size() >= 6 && id.starts_with("graph:"));
}

EmailDetail render_email_detail(const index::MessageDetail& message) {
  EmailDetail out;
  out.id = message.id;
  out.thread_id = message.thread_id;
  out.subject = message.subject;
  out.received_at = message.received_at;
  out.direction = message.direction;
  // Sender names are kept only for the author; the recipients below have addresses alone.
  out.from = Sender{message.from_email, message.from_name, std::nullopt};
  for (const auto& address : message.to) out.to.push_back(Sender{address, std::nullopt, std::nullopt});
  for (const auto& address : message.cc) out.cc.push_back(Sender{address, std::nullopt, std::nullopt});
  out.is_read = message.is_read;
  out.is_starred = message.is_starred;
  out.has_attachments = message.has_attachments;
  out.importance_score = message.importance;
  // A blank body leaves body_text unset, not empty. The HTML body goes out unchanged.
  if (!blank(message.body)) out.body_text = trim(mailtext::mail_html_to_text(*message.body));
  if (!blank(message.body_html)) out.body_html = message.body_html;
  // Looks at the plain body only, so a message with nothing but an HTML body is not "available".
  out.body_state = body_state_of(message);
  out.body_purged_at = message.body_purged_at;
  // The presence of needs_reply, not its value, decides whether there is an analysis: false still
  // yields one, while none drops the summary, intent and urgency too.
  if (message.needs_reply) {
    out.analysis = EmailAnalysis{message.analysis_summary, message.intent, message.urgency, *message.needs_reply};
  }
  return out;
}

asio::awaitable<CloudResult<EmailsPage>> emails_list(AuthState& auth, std::optional<std::string> cursor,
                                                    std::optional<std::uint32_t> limit) {
  ApiRequest request;
  request.path = with_query("/v1/emails", paging_query(cursor, limit));
  auto reply = co_await account_call(auth, std::move(request));
  // Failures of the call pass through unchanged; only a body that cannot be read gets its error
  // here.
  if (!reply) co_return std::unexpected(std::move(reply.error()));
  auto page = parse_emails_page(reply->body);
  if (!page) co_return std::unexpected(unreadable_reply("mailbox", page.error()));
  co_return std::move(*page);
}

asio::awaitable<CloudResult<EmailDetail>> emails_get(AuthState& auth, std::string id) {
  ApiRequest request;
  request.path = "/v1/emails/" + path_segment(id);
  auto reply = co_await account_call(auth, std::move(request));
  if (!reply) co_return std::unexpected(std::move(reply.error()));
  auto envelope = read_email_envelope(reply->body);
  if (!envelope) co_return std::unexpected(unreadable_reply("message", envelope.error()));
  co_return std::move(envelope->email);
}

asio::awaitable<Reply<EmailsPage>> emails(CommandContext& context, PageArgs args) {
  co_return reply_of(co_await emails_list(context.auth, std::move(args.cursor), args.limit));
}

// A stored message with text is answered at once, and so is one from a directly connected mailbox
// even without text. Anything else, including an id that is not stored, goes to the service.
asio::awaitable<Reply<EmailDetail>> email(CommandContext& context, IdArgs args) {
  if (auto stored = stored_message(context.index, args.id)) {
    // A directly connected mailbox's message is only ever here; asking the service is pointless.
    if (!blank(stored->body) || message_id_source(args.id)) co_return render_email_detail(*stored);
  }
  auto fetched = co_await emails_get(context.auth, std::move(args.id));
  // The error is turned into the page's form by hand because the record still has to be changed
  // before it is returned.
  if (!fetched) co_return std::unexpected(command_error(fetched.error()));
  // The service's text is converted here; a stored message already had this done in
  // render_email_detail.
  if (fetched->body_text) fetched->body_text = mailtext::mail_html_to_text(*fetched->body_text);
  co_return std::move(*fetched);
}

}  // namespace kelm::cloud
