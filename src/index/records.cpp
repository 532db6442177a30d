/*
 * Turns rows of the store's queries into the mail index's records. Each row reader hands its row
 * and a list of columns to read_projection, which numbers them as it goes; read_into fetches each
 * through read_column and either assigns it to a member or passes it to a setter made by into. A
 * column's number is therefore its place in the list, so a reader and its query have to change
 * together. The address helpers serve some of those setters, and mail_account_view turns a
 * finished account row into the page's form.
 */
#include "index/records.h"

#include <algorithm>
#include <nlohmann/json.hpp>
#include <type_traits>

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
  // Built on the first call and kept for the life of the program, so the returned reference stays
  // valid; the language makes this first construction thread-safe.
  static const auto shape = JsonRecord<SavedImapServer>("struct ImapServer")
                                .field("host", &SavedImapServer::host)
                                .field("port", &SavedImapServer::port)
                                .field("username", &SavedImapServer::username);
  return shape;
}


// Both spellings count, compared exactly: "Out" is not outbound, and neither is NULL.
bool is_outbound(const std::optional<std::string>& direction) {
  return direction && (*direction == "out" || *direction == "outbound");
}

// Stored address lists hold one address a line; the pieces between line feeds, empty ones left out.
enum class CarriageReturn : std::uint8_t { kKeep, kDropBeforeLineFeed };
// For "a\r\n\nb\r", kDropBeforeLineFeed gives "a" and "b\r", while kKeep gives "a\r" and "b\r".
// Nothing else is trimmed.
std::vector<std::string> split_lines(const std::optional<std::string>& text, CarriageReturn cr) {
  std::vector<std::string> pieces;
  if (!text) return pieces;
  std::string_view rest = *text;
  while (!rest.empty()) {
    const std::size_t end = rest.find('\n');
    std::string_view piece = rest.substr(0, end);
    // The npos test keeps a carriage return that ends the text, since no line feed follows it.
    if (cr == CarriageReturn::kDropBeforeLineFeed && end != std::string_view::npos &&
        piece.ends_with('\r')) {
      piece.remove_suffix(1);
    }
    // Tested after the carriage return is gone, so a line holding only "\r" before its line feed
    // is dropped as empty too.
    if (!piece.empty()) pieces.emplace_back(piece);
    // Needed to end the loop: npos + 1 wraps to 0, so remove_prefix would take nothing and the
    // last piece would repeat without end.
    if (end == std::string_view::npos) break;
    rest.remove_prefix(end + 1);
  }
  return pieces;
}

// A reader's projection is one list of the query's columns in their order: a member is read as its
// type says (a text, a nullable text, an integer, a flag, a real), and a column that needs more
// than that names the type it is read as and what is done with it. No reader numbers a column.
template <class V>
Result<V> read_column(const store::Row& row, int column) {
  // The member's exact type picks the branch at compile time, so changing a field's type in the
  // record also changes how its column is read.
  if constexpr (std::is_same_v<V, std::string>) {
    return row.text(column);
  } else if constexpr (std::is_same_v<V, std::optional<std::string>>) {
    return row.optional_text(column);
  } else if constexpr (std::is_same_v<V, std::int64_t>) {
    return row.integer(column);
  } else if constexpr (std::is_same_v<V, std::optional<std::int64_t>>) {
    return row.optional_integer(column);
  } else if constexpr (std::is_same_v<V, bool>) {
    return row.flag(column);
  } else if constexpr (std::is_same_v<V, std::optional<bool>>) {
    return row.optional_flag(column);
  } else {
    // A type not handled above, such as int or a plain double, stops the build here instead of
    // being converted silently.
    static_assert(std::is_same_v<V, std::optional<double>>, "no reader for this column type");
    return row.optional_real(column);
  }
}

// V occurs only in the type: it tells read_into what to read the column as before set is called.
template <class V, class Set>
struct Into {
  Set set;
};
// A column read as V and handed to `set(record, value)`.
template <class V, class Set>
Into<V, Set> into(Set set) {
  // The caller names V and the compiler deduces Set, because a lambda's type cannot be written
  // out.
  return {std::move(set)};
}
// A nullable flag where NULL counts as false.
template <class T>
auto or_false(bool T::*member) {
  // The member pointer is captured by value, so the setter stays usable after or_false has
  // returned.
  return into<std::optional<bool>>(
      [member](T& out, std::optional<bool> flag) { out.*member = flag.value_or(false); });
}
// A nullable list of addresses, one a line.
template <class T>
auto addresses(std::vector<std::string> T::*member) {
  return into<std::optional<std::string>>(
      [member](T& out, std::optional<std::string> column) { out.*member = address_list(column); });
}

// Chosen for a plain member pointer; V is deduced from the member.
template <class T, class V>
Result<void> read_into(const store::Row& row, int column, T& out, V T::*member) {
  KELM_TRY(out.*member, read_column<V>(row, column));
  return ok();
}

template <class T, class V, class Set>
Result<void> read_into(const store::Row& row, int column, T& out, const Into<V, Set>& into) {
  // The value is read before the setter runs, so a failed conversion never reaches the setter.
  KELM_TRY(V value, read_column<V>(row, column));
  into.set(out, std::move(value));
  return ok();
}

// Reads columns 0, 1, ... into the record in the order given; the first failure is the answer.
template <class T, class... Columns>
Result<T> read_projection(const store::Row& row, const Columns&... columns) {
  // Members that the list does not name keep their defaults: a row from spam_row_from_row has
  // is_starred false and no intent.
  T out;
  int column = 0;
  // The fold below runs left to right and stops at the first failure, so column++ follows the list
  // order and a setter may rely on members listed before it. An empty list leaves this ok()
  // standing.
  Result<void> read = ok();
  (void)((read = read_into(row, column++, out, columns)) && ...);
  if (!read) return fail(std::move(read).error());
  return out;
}

}  // namespace

Result<IndexedMessage> message_from_row(const store::Row& row) {
  using M = IndexedMessage;
  using Text = std::optional<std::string>;
  // to_emails goes through split_newline_list, so a carriage return stays on its address here,
  // unlike the lists that addresses() fills.
  return read_projection<M>(
      row, &M::id, &M::chain_id, &M::thread_id, &M::subject, &M::from_email, &M::from_name,
      into<Text>([](M& m, Text to) { m.to_emails = split_newline_list(to); }), &M::received_at,
      &M::snippet,
      into<Text>([](M& m, Text body) {
        // One column fills two members, which is why body needs a setter instead of a plain entry
        // in the list.
        m.has_body = body.has_value();
        m.body = std::move(body);
      }),
      &M::server_body_state, &M::intent, &M::urgency, &M::needs_reply);
}

Result<MailAccountRow> mail_account_from_row(const store::Row& row) {
  using A = MailAccountRow;
  // imap_server is carried as raw text; mail_account_view parses it, so malformed settings do not
  // fail this reader.
  return read_projection<A>(row, &A::id, &A::provider, &A::address, &A::display_name, &A::auth_ref,
                            &A::cursor_json, &A::created_at, &A::last_sync_at, &A::imap_server);
}

Result<Chain> chain_from_row(const store::Row& row) {
  using C = Chain;
  return read_projection<C>(row, &C::id, &C::account, &C::key, &C::title, &C::message_count,
                            &C::first_message_at, &C::last_message_at, &C::summary,
                            &C::summary_through_at, &C::summary_model, &C::summary_updated_at,
                            &C::extracted_through_at, &C::extracted_at, &C::extracted_model,
                            &C::pending_messages);
}

bool is_gmail_host(std::string_view host) {
  // The length test rules out most hosts before a lower-cased copy is made. "IMAP.Gmail.com"
  // matches; the same name with a trailing dot does not.
  return host.size() == kGmailImapHost.size() && ascii_lower(host) == kGmailImapHost;
}

MailAccount mail_account_view(const MailAccountRow& row) {
  // Filled by position, so this order must follow MailAccount's declaration: the first three are
  // all strings, and a swap would still compile.
  MailAccount view{row.id, row.provider, row.address, row.last_sync_at, std::nullopt};
  if (row.imap_server) {
    auto server = read_json_text<SavedImapServer>(*row.imap_server);
    // A parse failure is not reported. A null imap_host can thus mean no saved settings,
    // unreadable ones or the Gmail host.
    if (server && !is_gmail_host(server->host)) view.imap_host = server->host;
  }
  return view;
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
  // In "Desk <A@B>" the brackets are at 5 and 9, so three characters from 6 are taken, and the
  // result is "a@b". Requiring close > open keeps the length from wrapping below zero; "<>" gives
  // an empty address.
  if (open != std::string_view::npos && close != std::string_view::npos && close > open) {
    address = text.substr(open + 1, close - open - 1);
  }
  return ascii_lower(trim_ascii(address, " \t\n\v\f\r"));  // C's white space
}

Result<MailboxRow> mailbox_row_from_row(const store::Row& row) {
  using M = MailboxRow;
  // The three or_false flags turn NULL into false, while needs_reply stays optional and keeps NULL
  // apart from false.
  return read_projection<M>(row, &M::id, &M::thread_id, &M::subject, &M::from_email, &M::from_name,
                            &M::received_at, &M::snippet, or_false(&M::is_read),
                            or_false(&M::is_starred), or_false(&M::has_attachments),
                            &M::noise_class, &M::importance, &M::intent, &M::urgency,
                            &M::needs_reply);
}

Result<MailboxRow> spam_row_from_row(const store::Row& row) {
  using M = MailboxRow;
  using Text = std::optional<std::string>;
  // A row without a thread stands as its own thread under its id. The id has to be listed first,
  // or the fallback would copy a still empty string.
  return read_projection<M>(
      row, &M::id, into<Text>([](M& m, Text thread) { m.thread_id = thread.value_or(m.id); }),
      &M::subject, &M::from_email, &M::from_name, &M::received_at, &M::snippet, &M::is_read,
      &M::has_attachments);
}

Result<MessageDetail> message_detail_from_row(const store::Row& row) {
  using M = MessageDetail;
  using Text = std::optional<std::string>;
  // The columns follow the order in which MessageDetail declares its members. Of the fetch column
  // only its presence is kept, not its value.
  return read_projection<M>(
      row, &M::id, &M::thread_id, &M::subject, &M::from_email, &M::from_name, addresses(&M::to),
      addresses(&M::cc), &M::received_at, &M::snippet, &M::body, &M::server_body_state,
      &M::body_purged_at, or_false(&M::is_read), or_false(&M::is_starred),
      or_false(&M::has_attachments), &M::importance, &M::direction,
      into<Text>([](M& m, Text fetched) { m.detail_fetched = fetched.has_value(); }), &M::intent,
      &M::urgency, &M::needs_reply, &M::analysis_summary, &M::body_html);
}

Result<ThreadOverview> thread_overview_from_row(const store::Row& row) {
  using T = ThreadOverview;
  // The two integer flags are true for exactly 1, so the query must yield 0 or 1: a count of 3
  // would read as false.
  return read_projection<T>(
      row, &T::thread_id, &T::n, &T::out_n, &T::first_at,
      into<std::int64_t>([](T& t, std::int64_t any) { t.needs_reply_any = any == 1; }),
      into<std::int64_t>([](T& t, std::int64_t human) { t.human = human == 1; }), &T::newest_id,
      into<std::string>([](T& t, std::string from) { t.newest_from = to_lower(from); }),
      into<std::optional<std::string>>([](T& t, std::optional<std::string> direction) {
        // The stored spellings are folded into one flag, and a NULL direction gives false.
        t.newest_outbound = is_outbound(direction);
      }),
      &T::last_at);
}

Result<SearchHit> search_hit_from_row(const store::Row& row) {
  using H = SearchHit;
  return read_projection<H>(row, &H::id, &H::chain_id, &H::subject, &H::from_email, &H::from_name,
                            &H::received_at, &H::snippet);
}

Result<TriageMessage> triage_message_from_row(const store::Row& row) {
  using M = TriageMessage;
  // body and snippet stay separate here, whereas the sweep and re-judging rows get a single text.
  return read_projection<M>(row, &M::id, &M::from_email, &M::subject, &M::body, &M::snippet,
                            &M::received_at, &M::noise_class, &M::direction, addresses(&M::to),
                            addresses(&M::cc));
}

Result<HumanSweepRow> human_sweep_row_from_row(const store::Row& row) {
  using H = HumanSweepRow;
  // bulk is a nullable integer, not a flag, so NULL stays distinct from 0. The leading rowid puts
  // each shared column one place later than in reclassify_row_from_row, up to direction.
  return read_projection<H>(row, &H::rowid, &H::id, &H::from_email, &H::subject, &H::text,
                            &H::intent, &H::direction, &H::detail_fetched_at, &H::bulk);
}

Result<ReclassifyRow> reclassify_row_from_row(const store::Row& row) {
  using R = ReclassifyRow;
  return read_projection<R>(row, &R::id, &R::from_email, &R::subject, &R::text, &R::intent,
                            &R::direction, &R::bulk);
}

Result<UnclassifiedRow> unclassified_from_row(const store::Row& row) {
  using U = UnclassifiedRow;
  // Close to the re-judging layout, but column 5 is the has_class flag where that one has
  // direction, so the two queries cannot be exchanged.
  return read_projection<U>(row, &U::id, &U::from_email, &U::subject, &U::text, &U::intent,
                            &U::has_class, &U::bulk);
}

Result<AlertCandidate> alert_candidate_from_row(const store::Row& row) {
  using A = AlertCandidate;
  return read_projection<A>(row, &A::id, &A::from_email, &A::subject, &A::intent);
}

Result<ReceivedCount> received_count_from_row(const store::Row& row) {
  using C = ReceivedCount;
  return read_projection<C>(row, &C::kind, &C::count, &C::newest_at);
}

Result<ChainSummaryRow> chain_summary_from_row(const store::Row& row) {
  using C = ChainSummaryRow;
  // The summary fields are plain texts here though Chain holds them as nullable, so this record
  // cannot express a chain without a summary.
  return read_projection<C>(row, &C::id, &C::summary, &C::summary_through_at, &C::message_count,
                            &C::summary_model, &C::summary_updated_at);
}

}  // namespace kelm::index
