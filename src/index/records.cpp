#include "index/records.h"

#include <algorithm>
#include <nlohmann/json.hpp>

#include "core/json_writer.h"

#include "core/json_reader.h"
#include "core/text.h"

namespace kelm::index {
namespace {


// The saved server settings of an IMAP mailbox; only the host matters here.
struct SavedImapServer {
  std::string host;
  std::uint16_t port = 993;
  std::optional<std::string> username;
};

const JsonRecord<SavedImapServer>& json_shape(const SavedImapServer*) {
  static const auto shape = JsonRecord<SavedImapServer>("struct ImapServer")
                                .field("host", &SavedImapServer::host)
                                .field("port", &SavedImapServer::port)
                                .field("username", &SavedImapServer::username);
  return shape;
}


bool is_outbound(const std::optional<std::string>& direction) {
  return direction && (*direction == "out" || *direction == "outbound");
}

bool is_space(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
}

// Stored address lists hold one address a line; the pieces between line feeds, empty ones left out.
enum class CarriageReturn : std::uint8_t { kKeep, kDropBeforeLineFeed };
std::vector<std::string> split_lines(const std::optional<std::string>& text, CarriageReturn cr) {
  std::vector<std::string> pieces;
  if (!text) return pieces;
  std::string_view rest = *text;
  while (!rest.empty()) {
    const std::size_t end = rest.find('\n');
    std::string_view piece = rest.substr(0, end);
    if (cr == CarriageReturn::kDropBeforeLineFeed && end != std::string_view::npos &&
        piece.ends_with('\r')) {
      piece.remove_suffix(1);
    }
    if (!piece.empty()) pieces.emplace_back(piece);
    if (end == std::string_view::npos) break;
    rest.remove_prefix(end + 1);
  }
  return pieces;
}

}  // namespace

Result<IndexedMessage> message_from_row(const store::Row& row) {
  IndexedMessage message;
  KELM_TRY(message.id, row.text(0));
  KELM_TRY(message.chain_id, row.optional_text(1));
  KELM_TRY(message.thread_id, row.text(2));
  KELM_TRY(message.subject, row.optional_text(3));
  KELM_TRY(message.from_email, row.text(4));
  KELM_TRY(message.from_name, row.optional_text(5));
  KELM_TRY(auto to_emails, row.optional_text(6));
  message.to_emails = split_newline_list(to_emails);
  KELM_TRY(message.received_at, row.text(7));
  KELM_TRY(message.snippet, row.optional_text(8));
  KELM_TRY(message.body, row.optional_text(9));
  message.has_body = message.body.has_value();
  KELM_TRY(message.server_body_state, row.optional_text(10));
  KELM_TRY(message.intent, row.optional_text(11));
  KELM_TRY(message.urgency, row.optional_text(12));
  KELM_TRY(message.needs_reply, row.optional_flag(13));
  return message;
}

Result<MailAccountRow> mail_account_from_row(const store::Row& row) {
  MailAccountRow account;
  KELM_TRY(account.id, row.text(0));
  KELM_TRY(account.provider, row.text(1));
  KELM_TRY(account.address, row.text(2));
  KELM_TRY(account.display_name, row.optional_text(3));
  KELM_TRY(account.auth_ref, row.text(4));
  KELM_TRY(account.cursor_json, row.optional_text(5));
  KELM_TRY(account.created_at, row.text(6));
  KELM_TRY(account.last_sync_at, row.optional_text(7));
  KELM_TRY(account.imap_server, row.optional_text(8));
  return account;
}

Result<Chain> chain_from_row(const store::Row& row) {
  Chain chain;
  KELM_TRY(chain.id, row.text(0));
  KELM_TRY(chain.account, row.text(1));
  KELM_TRY(chain.key, row.text(2));
  KELM_TRY(chain.title, row.optional_text(3));
  KELM_TRY(chain.message_count, row.integer(4));
  KELM_TRY(chain.first_message_at, row.optional_text(5));
  KELM_TRY(chain.last_message_at, row.optional_text(6));
  KELM_TRY(chain.summary, row.optional_text(7));
  KELM_TRY(chain.summary_through_at, row.optional_text(8));
  KELM_TRY(chain.summary_model, row.optional_text(9));
  KELM_TRY(chain.summary_updated_at, row.optional_text(10));
  KELM_TRY(chain.extracted_through_at, row.optional_text(11));
  KELM_TRY(chain.extracted_at, row.optional_text(12));
  KELM_TRY(chain.extracted_model, row.optional_text(13));
  KELM_TRY(chain.pending_messages, row.integer(14));
  return chain;
}

bool is_gmail_host(std::string_view host) {
  return host.size() == kGmailImapHost.size() && ascii_lower(host) == kGmailImapHost;
}

MailAccount mail_account_view(const MailAccountRow& row) {
  MailAccount view{row.id, row.provider, row.address, row.last_sync_at, std::nullopt};
  if (row.imap_server) {
    auto server = read_json_text<SavedImapServer>(*row.imap_server);
    if (server && !is_gmail_host(server->host)) view.imap_host = server->host;
  }
  return view;
}

nlohmann::ordered_json to_json(const IndexedMessage& message) {
  return write_json(message);
}

nlohmann::ordered_json to_json(const Chain& chain) {
  return write_json(chain);
}

nlohmann::ordered_json to_json(const MailAccount& account) {
  return write_json(account);
}

Result<std::string> to_value(const MailAccount& account) {
  try {
    return to_json(account).dump();
  } catch (const nlohmann::json::exception& error) {
    return fail(std::string("cannot write the mailbox record: ") + error.what());
  }
}

std::vector<std::string> address_list(const std::optional<std::string>& column) {
  return split_lines(column, CarriageReturn::kDropBeforeLineFeed);
}

std::vector<std::string> split_newline_list(const std::optional<std::string>& text) {
  return split_lines(text, CarriageReturn::kKeep);
}

std::string bare_address(std::string_view text) {
  std::string_view address = text;
  auto open = text.find('<');
  auto close = text.find('>');
  if (open != std::string_view::npos && close != std::string_view::npos && close > open) {
    address = text.substr(open + 1, close - open - 1);
  }
  while (!address.empty() && is_space(address.front())) address.remove_prefix(1);
  while (!address.empty() && is_space(address.back())) address.remove_suffix(1);
  std::string lowered(address);
  for (char& c : lowered) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return lowered;
}

int recipient_match_rank(std::string_view target, const std::optional<std::string>& target_domain,
                         const std::vector<std::string>& recipients) {
  if (std::ranges::any_of(recipients, [&](const std::string& r) { return r == target; })) return 2;
  if (target_domain) {
    const std::string tail = "@" + *target_domain;
    if (std::ranges::any_of(recipients, [&](const std::string& r) { return r.ends_with(tail); }))
      return 1;
  }
  return 0;
}

Result<MailboxRow> mailbox_row_from_row(const store::Row& row) {
  MailboxRow out;
  KELM_TRY(out.id, row.text(0));
  KELM_TRY(out.thread_id, row.text(1));
  KELM_TRY(out.subject, row.optional_text(2));
  KELM_TRY(out.from_email, row.text(3));
  KELM_TRY(out.from_name, row.optional_text(4));
  KELM_TRY(out.received_at, row.text(5));
  KELM_TRY(out.snippet, row.optional_text(6));
  KELM_TRY(auto is_read, row.optional_flag(7));
  KELM_TRY(auto is_starred, row.optional_flag(8));
  KELM_TRY(auto has_attachments, row.optional_flag(9));
  out.is_read = is_read.value_or(false);
  out.is_starred = is_starred.value_or(false);
  out.has_attachments = has_attachments.value_or(false);
  KELM_TRY(out.noise_class, row.optional_text(10));
  KELM_TRY(out.importance, row.optional_real(11));
  KELM_TRY(out.intent, row.optional_text(12));
  KELM_TRY(out.urgency, row.optional_text(13));
  KELM_TRY(out.needs_reply, row.optional_flag(14));
  return out;
}

Result<MailboxRow> spam_row_from_row(const store::Row& row) {
  MailboxRow out;
  KELM_TRY(out.id, row.text(0));
  KELM_TRY(auto thread_id, row.optional_text(1));
  out.thread_id = thread_id.value_or(out.id);
  KELM_TRY(out.subject, row.optional_text(2));
  KELM_TRY(out.from_email, row.text(3));
  KELM_TRY(out.from_name, row.optional_text(4));
  KELM_TRY(out.received_at, row.text(5));
  KELM_TRY(out.snippet, row.optional_text(6));
  KELM_TRY(out.is_read, row.flag(7));
  KELM_TRY(out.has_attachments, row.flag(8));
  return out;
}

Result<MessageDetail> message_detail_from_row(const store::Row& row) {
  MessageDetail out;
  KELM_TRY(out.id, row.text(0));
  KELM_TRY(out.thread_id, row.text(1));
  KELM_TRY(out.subject, row.optional_text(2));
  KELM_TRY(out.from_email, row.text(3));
  KELM_TRY(out.from_name, row.optional_text(4));
  KELM_TRY(auto to, row.optional_text(5));
  KELM_TRY(auto cc, row.optional_text(6));
  out.to = address_list(to);
  out.cc = address_list(cc);
  KELM_TRY(out.received_at, row.text(7));
  KELM_TRY(out.snippet, row.optional_text(8));
  KELM_TRY(out.body, row.optional_text(9));
  KELM_TRY(out.server_body_state, row.optional_text(10));
  KELM_TRY(out.body_purged_at, row.optional_text(11));
  KELM_TRY(auto is_read, row.optional_flag(12));
  KELM_TRY(auto is_starred, row.optional_flag(13));
  KELM_TRY(auto has_attachments, row.optional_flag(14));
  out.is_read = is_read.value_or(false);
  out.is_starred = is_starred.value_or(false);
  out.has_attachments = has_attachments.value_or(false);
  KELM_TRY(out.importance, row.optional_real(15));
  KELM_TRY(out.direction, row.optional_text(16));
  KELM_TRY(auto fetched, row.optional_text(17));
  out.detail_fetched = fetched.has_value();
  KELM_TRY(out.intent, row.optional_text(18));
  KELM_TRY(out.urgency, row.optional_text(19));
  KELM_TRY(out.needs_reply, row.optional_flag(20));
  KELM_TRY(out.analysis_summary, row.optional_text(21));
  KELM_TRY(out.body_html, row.optional_text(22));
  return out;
}

Result<ThreadOverview> thread_overview_from_row(const store::Row& row) {
  ThreadOverview out;
  KELM_TRY(out.thread_id, row.text(0));
  KELM_TRY(out.n, row.integer(1));
  KELM_TRY(out.out_n, row.integer(2));
  KELM_TRY(out.first_at, row.text(3));
  KELM_TRY(auto needs_reply_any, row.integer(4));
  KELM_TRY(auto human, row.integer(5));
  out.needs_reply_any = needs_reply_any == 1;
  out.human = human == 1;
  KELM_TRY(out.newest_id, row.text(6));
  KELM_TRY(auto newest_from, row.text(7));
  out.newest_from = to_lower(newest_from);
  KELM_TRY(auto newest_direction, row.optional_text(8));
  out.newest_outbound = is_outbound(newest_direction);
  KELM_TRY(out.last_at, row.text(9));
  return out;
}

Result<SearchHit> search_hit_from_row(const store::Row& row) {
  SearchHit out;
  KELM_TRY(out.id, row.text(0));
  KELM_TRY(out.chain_id, row.optional_text(1));
  KELM_TRY(out.subject, row.optional_text(2));
  KELM_TRY(out.from_email, row.text(3));
  KELM_TRY(out.from_name, row.optional_text(4));
  KELM_TRY(out.received_at, row.text(5));
  KELM_TRY(out.snippet, row.text(6));
  return out;
}

Result<TriageMessage> triage_message_from_row(const store::Row& row) {
  TriageMessage out;
  KELM_TRY(out.id, row.text(0));
  KELM_TRY(out.from_email, row.text(1));
  KELM_TRY(out.subject, row.optional_text(2));
  KELM_TRY(out.body, row.optional_text(3));
  KELM_TRY(out.snippet, row.optional_text(4));
  KELM_TRY(out.received_at, row.text(5));
  KELM_TRY(out.noise_class, row.optional_text(6));
  KELM_TRY(out.direction, row.optional_text(7));
  KELM_TRY(auto to, row.optional_text(8));
  KELM_TRY(auto cc, row.optional_text(9));
  out.to = address_list(to);
  out.cc = address_list(cc);
  return out;
}

Result<HumanSweepRow> human_sweep_row_from_row(const store::Row& row) {
  HumanSweepRow out;
  KELM_TRY(out.rowid, row.integer(0));
  KELM_TRY(out.id, row.text(1));
  KELM_TRY(out.from_email, row.text(2));
  KELM_TRY(out.subject, row.optional_text(3));
  KELM_TRY(out.text, row.optional_text(4));
  KELM_TRY(out.intent, row.optional_text(5));
  KELM_TRY(out.direction, row.optional_text(6));
  KELM_TRY(out.detail_fetched_at, row.optional_text(7));
  KELM_TRY(out.bulk, row.optional_integer(8));
  return out;
}

Result<ReclassifyRow> reclassify_row_from_row(const store::Row& row) {
  ReclassifyRow out;
  KELM_TRY(out.id, row.text(0));
  KELM_TRY(out.from_email, row.text(1));
  KELM_TRY(out.subject, row.optional_text(2));
  KELM_TRY(out.text, row.optional_text(3));
  KELM_TRY(out.intent, row.optional_text(4));
  KELM_TRY(out.direction, row.optional_text(5));
  KELM_TRY(out.bulk, row.optional_integer(6));
  return out;
}

Result<UnclassifiedRow> unclassified_from_row(const store::Row& row) {
  UnclassifiedRow out;
  KELM_TRY(out.id, row.text(0));
  KELM_TRY(out.from_email, row.text(1));
  KELM_TRY(out.subject, row.optional_text(2));
  KELM_TRY(out.text, row.optional_text(3));
  KELM_TRY(out.intent, row.optional_text(4));
  KELM_TRY(out.has_class, row.flag(5));
  KELM_TRY(out.bulk, row.optional_integer(6));
  return out;
}

Result<AlertCandidate> alert_candidate_from_row(const store::Row& row) {
  AlertCandidate out;
  KELM_TRY(out.id, row.text(0));
  KELM_TRY(out.from_email, row.text(1));
  KELM_TRY(out.subject, row.optional_text(2));
  KELM_TRY(out.intent, row.optional_text(3));
  return out;
}

Result<ReceivedCount> received_count_from_row(const store::Row& row) {
  ReceivedCount out;
  KELM_TRY(out.kind, row.text(0));
  KELM_TRY(out.count, row.integer(1));
  KELM_TRY(out.newest_at, row.optional_text(2));
  return out;
}

Result<ChainSummaryRow> chain_summary_from_row(const store::Row& row) {
  ChainSummaryRow out;
  KELM_TRY(out.id, row.text(0));
  KELM_TRY(out.summary, row.text(1));
  KELM_TRY(out.summary_through_at, row.text(2));
  KELM_TRY(out.message_count, row.integer(3));
  KELM_TRY(out.summary_model, row.text(4));
  KELM_TRY(out.summary_updated_at, row.text(5));
  return out;
}

}  // namespace kelm::index
