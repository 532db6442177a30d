#pragma once
// The commands that read the local mail index for the page (its totals, whose index it is, the
// conversation chains, the mailbox views with their counts, the reading progress, what runs now)
// and the two that change it on request (forgetting, removing a mailbox): their argument records
// and the records they answer. Every one of them needs the open store and answers its open error
// otherwise.

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "command/row.h"
#include "core/json_reader.h"
#include "index/mailbox.h"
#include "index/records.h"
#include "ledger/ledger_queries.h"
#include "runtime/activities.h"

namespace kelm::index {
// The filter argument of index_mailbox: an object by key or an array by position, in the order
// unread, starred, attachments, noiseClass, query, mailbox, account; missing flags are false.
const JsonRecord<MailboxFilter>& json_shape(const MailboxFilter*);
}  // namespace kelm::index

namespace kelm::mail {

struct ChainsArgs {
  std::optional<std::uint64_t> limit;  // none: 100
  // true: only conversations with a message from a person or one that needs a decision, as the
  // reading passes take them; marketing, notifications and spam are left out.
  std::optional<bool> from_people;
};
const JsonRecord<ChainsArgs>& json_shape(const ChainsArgs*);

struct ChainArgs {
  std::string id;
  std::optional<std::uint64_t> limit;  // none: 500
};
const JsonRecord<ChainArgs>& json_shape(const ChainArgs*);

struct ChainOfArgs {
  std::string message_id;
};
const JsonRecord<ChainOfArgs>& json_shape(const ChainOfArgs*);

struct MailboxArgs {
  std::optional<std::uint64_t> limit;  // none: 200
  // The last row already shown; the cursor counts only when both are given.
  std::optional<std::string> before_at;
  std::optional<std::string> before_id;
  std::optional<index::MailboxFilter> filter;
};
const JsonRecord<MailboxArgs>& json_shape(const MailboxArgs*);

// The counts and progress of one connected mailbox; none named: the mailbox namespace.
struct AccountArgs {
  std::optional<std::string> account;
};
const JsonRecord<AccountArgs>& json_shape(const AccountArgs*);

struct ForgetArgs {
  std::string scope;  // "all", "account" or "chain"
  std::optional<std::string> id;
};
const JsonRecord<ForgetArgs>& json_shape(const ForgetArgs*);

struct RemoveMailboxArgs {
  std::string id;
  bool delete_messages = false;
};
const JsonRecord<RemoveMailboxArgs>& json_shape(const RemoveMailboxArgs*);

struct NamedAddress {
  std::string address;
  std::optional<std::string> name;  // none when blank
};
const JsonOut<NamedAddress>& json_out(const NamedAddress*);

// Whose index this is.
struct IndexIdentity {
  std::optional<std::string> account;       // the account without a local mailbox deciding it
  std::optional<std::string> mail_account;  // the mailbox namespace
  std::vector<std::string> owner_emails;
  std::optional<NamedAddress> mailbox;  // the oldest connected mailbox
};
const JsonOut<IndexIdentity>& json_out(const IndexIdentity*);

struct ChainWithMessages {
  index::Chain chain;
  std::vector<index::IndexedMessage> messages;  // oldest first
};
const JsonOut<ChainWithMessages>& json_out(const ChainWithMessages*);

// A pass that began and has not finished.
struct DoingLine {
  std::string key;
  std::string says;
  std::string since;
};
const JsonOut<DoingLine>& json_out(const DoingLine*);

struct DoingReport {
  std::vector<runtime::Activity> doing;  // newest registration first
  std::vector<DoingLine> running;  // in the scheduler's order
  std::optional<std::pair<std::string, std::string>>
      last_model;  // [model, instant] of the newest call
};
const JsonOut<DoingReport>& json_out(const DoingReport*);

struct TaskOriginArgs {
  std::string id;  // the task's id in the account service
  std::string title;
  std::string created_at;
  std::optional<std::string> source;
};
const JsonRecord<TaskOriginArgs>& json_shape(const TaskOriginArgs*);

// A message a task's origin names.
struct MessageRef {
  std::string id;
  std::optional<std::string> chain_id;
  std::optional<std::string> subject;
  std::string from_email;
  std::optional<std::string> from_name;
  std::string received_at;
};
const JsonOut<MessageRef>& json_out(const MessageRef*);

// Where a task came from, tagged by `basis` ("promoted", "recorded", "possible", "manual",
// "unknown"); only the keys of its basis are written.
struct TaskOriginReply {
  std::string basis;
  std::optional<std::string> obligation_id;        // promoted
  std::optional<ledger::TaskFiler> by;             // promoted
  std::optional<MessageRef> message;               // recorded
  std::optional<std::vector<MessageRef>> candidates;  // possible
};
const JsonOut<TaskOriginReply>& json_out(const TaskOriginReply*);

// The rows of these commands, for the mail library's list.
std::vector<command::Row> index_command_rows();

}  // namespace kelm::mail
