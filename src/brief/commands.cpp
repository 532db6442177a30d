/*
 * Connects the brief's stored data to named commands. The table returned by commands() ties each
 * name to a coroutine, which gets the store, looks up the mail account where the query needs one,
 * and does its store work through run_blocking. The json_shape functions describe incoming
 * arguments and the json_out functions describe replies. Apart from eras_at, which sorts eras
 * against a moment in time, the handlers hold little logic and pass the work on.
 */
#include "brief/commands.h"

#include "brief/draft_queries.h"
#include "brief/style.h"
#include "core/bounds.h"
#include "core/text.h"
#include "core/time.h"
#include "index/accounts.h"
#include "index/owner_set.h"
#include "runtime/runtime.h"
#include "store/settings.h"
#include "store/store.h"

namespace kelm::brief {

// The pointer parameter is not read; its type selects the overload. The shape is a function-local
// static, built on the first call, which is what allows a reference to be returned. The quoted
// names are the keys callers see, so renaming a member leaves them alone, while changing a string
// changes the reply format.
const JsonOut<Era>& json_out(const Era*) {
  static const auto shape = JsonOut<Era>("Era")
                                .field("id", &Era::id)
                                .field("kind", &Era::kind)
                                .field("subject", &Era::subject)
                                .field("title", &Era::title)
                                .field("summary", &Era::summary)
                                .field("startedAt", &Era::started_at)
                                .field("latestAt", &Era::latest_at)
                                .field("endedAt", &Era::ended_at)
                                .field("status", &Era::status)
                                .field("truth", &Era::truth)
                                .field("conversations", &Era::conversations)
                                .field("followsId", &Era::follows_id)
                                .field("why", &Era::why);
  return shape;
}

const JsonOut<EraConversation>& json_out(const EraConversation*) {
  static const auto shape = JsonOut<EraConversation>("EraConversation")
                                .field("chainId", &EraConversation::chain_id)
                                .field("title", &EraConversation::title)
                                .field("firstMessageAt", &EraConversation::first_message_at)
                                .field("lastMessageAt", &EraConversation::last_message_at)
                                .field("messageCount", &EraConversation::message_count);
  return shape;
}

// Both lists hold whole Era values, so their entries have the same keys as those from eras_list.
const JsonOut<ErasAsOf>& json_out(const ErasAsOf*) {
  static const auto shape = JsonOut<ErasAsOf>("ErasAsOf")
                                .field("applied", &ErasAsOf::applied)
                                .field("uncertain", &ErasAsOf::uncertain);
  return shape;
}

const JsonOut<PersonalView>& json_out(const PersonalView*) {
  static const auto shape = JsonOut<PersonalView>("PersonalView")
                                .field("prefs", &PersonalView::prefs)
                                .field("block", &PersonalView::block);
  return shape;
}

namespace {

// A missing text and one that does not parse both become none, and the parse error is dropped. A
// caller that must tell the two apart has to look at the field itself, as eras_at does for
// ended_at.
std::optional<TimePoint> instant_of(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  auto at = parse_rfc3339(trim(*text));
  return at ? std::optional<TimePoint>(*at) : std::nullopt;
}

}  // namespace

// Puts each era in one list at most, keeping the input order. With a readable start and end, both
// ends count: an era from 1 to 31 January applies at either of those instants and is left out a
// second later. With a start but no readable end, it is uncertain from the start onwards and left
// out before it. With no readable start it is uncertain whatever the time asked for.
ErasAsOf eras_at(const std::vector<Era>& eras, TimePoint at) {
  ErasAsOf out;
  for (const Era& era : eras) {
    const auto start = instant_of(era.started_at);
    // A set end that does not read leaves no end: the latest message does not stand in for it.
    const auto end = era.ended_at ? instant_of(era.ended_at) : instant_of(era.latest_at);
    if (!start) {
      out.uncertain.push_back(era);
    } else if (end) {
      if (*start <= at && at <= *end) out.applied.push_back(era);
    } else if (at >= *start) {
      out.uncertain.push_back(era);
    }
  }
  return out;
}

namespace {

namespace asio = boost::asio;
using command::CommandContext;
using command::NoArgs;
using command::Reply;

// Shared by the commands that need just an id: eras_sources, prepared_dismiss and style_exclude.
// What the id refers to depends on the command.
struct IdArgs {
  std::string id;
};
// The reading counterpart of json_out: it names the keys expected in a command's arguments, and is
// likewise chosen by the pointer's type and built once.
const JsonRecord<IdArgs>& json_shape(const IdArgs*) {
  static const auto shape = JsonRecord<IdArgs>("struct IdArgs").field("id", &IdArgs::id);
  return shape;
}

struct AtArgs {
  std::string at;
};
const JsonRecord<AtArgs>& json_shape(const AtArgs*) {
  static const auto shape = JsonRecord<AtArgs>("struct AtArgs").field("at", &AtArgs::at);
  return shape;
}

// The action stays plain text here and is handed to rule_era unchecked, so the accepted values are
// decided there. The note may be absent.
struct EraRuleArgs {
  std::string id;
  std::string action;
  std::optional<std::string> note;
};
const JsonRecord<EraRuleArgs>& json_shape(const EraRuleArgs*) {
  static const auto shape = JsonRecord<EraRuleArgs>("struct EraRuleArgs")
                                .field("id", &EraRuleArgs::id)
                                .field("action", &EraRuleArgs::action)
                                .field("note", &EraRuleArgs::note);
  return shape;
}

// Subject and body are both plain strings, not optionals, so an edit carries the two together;
// there is no way to say that one should stay as it is.
struct PreparedEditArgs {
  std::string id;
  std::string subject;
  std::string body;
};
const JsonRecord<PreparedEditArgs>& json_shape(const PreparedEditArgs*) {
  static const auto shape = JsonRecord<PreparedEditArgs>("struct PreparedEditArgs")
                                .field("id", &PreparedEditArgs::id)
                                .field("subject", &PreparedEditArgs::subject)
                                .field("body", &PreparedEditArgs::body);
  return shape;
}

struct StyleEnabledArgs {
  bool on = false;
};
const JsonRecord<StyleEnabledArgs>& json_shape(const StyleEnabledArgs*) {
  static const auto shape =
      JsonRecord<StyleEnabledArgs>("struct StyleEnabledArgs").field("on", &StyleEnabledArgs::on);
  return shape;
}

struct PersonalSetArgs {
  Personalization prefs;
};
const JsonRecord<PersonalSetArgs>& json_shape(const PersonalSetArgs*) {
  static const auto shape =
      JsonRecord<PersonalSetArgs>("struct PersonalSetArgs").field("prefs", &PersonalSetArgs::prefs);
  return shape;
}

// Has two layers: the Result reports a failed lookup, and the optional inside says whether there
// is an account at all. Handlers deal with the first through KELM_CO_TRY and then test the second
// themselves.
Result<std::optional<std::string>> mailbox(store::Store& store) {
  return runtime::run_blocking([&] { return index::mail_account(store); });
}

asio::awaitable<Reply<std::vector<Era>>> eras_list(CommandContext& context, NoArgs) {
  KELM_CO_TRY(store::Store & store, context.index->get());
  KELM_CO_TRY(const auto account, mailbox(store));
  // Having no mailbox yet is an ordinary state for a reading command, so the reply is an empty
  // list and not an error.
  if (!account) co_return std::vector<Era>{};
  co_return runtime::run_blocking([&] { return list_eras(store, *account, context.clock.now()); });
}

asio::awaitable<Reply<std::vector<EraConversation>>> eras_sources(CommandContext& context,
                                                                  IdArgs args) {
  KELM_CO_TRY(store::Store & store, context.index->get());
  KELM_CO_TRY(const auto account, mailbox(store));
  if (!account) co_return std::vector<EraConversation>{};
  // The lambda borrows the store, account and arguments by reference. That works because
  // run_blocking hands back the finished result within this statement, while the coroutine's
  // locals still exist.
  co_return runtime::run_blocking([&] { return era_conversations(store, *account, args.id); });
}

asio::awaitable<Reply<ErasAsOf>> eras_as_of(CommandContext& context, AtArgs args) {
  KELM_CO_TRY(store::Store & store, context.index->get());
  KELM_CO_TRY(const auto account, mailbox(store));
  // Comes before the time is parsed, so without a mailbox even an unreadable time gets an empty
  // reply and no refusal.
  if (!account) co_return ErasAsOf{};
  // A day alone is read at its noon in UTC.
  const std::string text = args.at.size() == 10 ? args.at + "T12:00:00Z" : args.at;
  const auto at = parse_rfc3339(trim(text));
  if (!at) co_return command::refuse("not a time: " + quoted_value(text));
  // The list is built as of the current clock, not the time asked about; the requested time is
  // used afterwards, when eras_at sorts that list.
  KELM_CO_TRY(const auto eras, runtime::run_blocking([&] {
                return list_eras(store, *account, context.clock.now());
              }));
  co_return eras_at(eras, *at);
}

asio::awaitable<Reply<void>> era_rule(CommandContext& context, EraRuleArgs args) {
  KELM_CO_TRY(store::Store & store, context.index->get());
  KELM_CO_TRY(const auto account, mailbox(store));
  // Unlike the reading commands, this one has a change to make, and an empty success would suggest
  // that the ruling had been stored.
  if (!account) co_return command::refuse("no mailbox yet");
  co_return runtime::run_blocking([&] {
    return rule_era(store, *account, args.id, args.action, args.note, context.clock.now());
  });
}

asio::awaitable<Reply<std::vector<PreparedDraft>>> prepared_list(CommandContext& context, NoArgs) {
  KELM_CO_TRY(store::Store & store, context.index->get());
  KELM_CO_TRY(const auto account, mailbox(store));
  if (!account) co_return std::vector<PreparedDraft>{};
  co_return runtime::run_blocking([&] { return prepared_list_rows(store, *account); });
}

// Goes by the draft's id alone, with no mailbox lookup, and so does prepared_dismiss. Both pass
// the clock itself where the era commands pass a time already read from it.
asio::awaitable<Reply<void>> prepared_edit(CommandContext& context, PreparedEditArgs args) {
  KELM_CO_TRY(store::Store & store, context.index->get());
  co_return runtime::run_blocking(
      [&] { return edit_prepared_draft(store, args.id, args.subject, args.body, context.clock); });
}

asio::awaitable<Reply<void>> prepared_dismiss(CommandContext& context, IdArgs args) {
  KELM_CO_TRY(store::Store & store, context.index->get());
  co_return runtime::run_blocking(
      [&] { return dismiss_prepared_draft(store, args.id, context.clock); });
}

asio::awaitable<Reply<StyleStatus>> style_status(CommandContext& context, NoArgs) {
  KELM_CO_TRY(store::Store & store, context.index->get());
  // Both lookups and the status query run in one blocking call. The return type is written out
  // because a failed lookup and the final status have to leave the lambda as the same type.
  co_return runtime::run_blocking([&]() -> Result<StyleStatus> {
    KELM_TRY(const auto account, index::mail_account(store));
    KELM_TRY(const auto owners, index::owner_address_set(store));
    // The account is passed on as an optional, so having no mailbox is left for read_style_status
    // to handle and does not end the command early.
    return read_style_status(store, account, owners);
  });
}

asio::awaitable<Reply<void>> style_set_enabled(CommandContext& context, StyleEnabledArgs args) {
  KELM_CO_TRY(store::Store & store, context.index->get());
  // The setting is stored as text, so code reading kStyleEnabledKey has to compare with "1" and
  // "0".
  co_return runtime::run_blocking(
      [&] { return store::save_setting(store, kStyleEnabledKey, args.on ? "1" : "0"); });
}

asio::awaitable<Reply<void>> style_exclude(CommandContext& context, IdArgs args) {
  KELM_CO_TRY(store::Store & store, context.index->get());
  co_return runtime::run_blocking(
      [&] { return exclude_style_sample(store, args.id, context.clock); });
}

PersonalView personal_view(Personalization prefs) {
  // The block has to be made before the next line moves prefs away; in the other order it would be
  // built from a moved-from value.
  auto block = personalization_prompt(prefs);
  return PersonalView{std::move(prefs), std::move(block)};
}

asio::awaitable<Reply<PersonalView>> personal_get(CommandContext& context, NoArgs) {
  KELM_CO_TRY(store::Store & store, context.index->get());
  // The loaded value goes straight into personal_view with no failure branch in between, unlike
  // the save in personal_set.
  co_return personal_view(runtime::run_blocking([&] { return load_personalization(store); }));
}

asio::awaitable<Reply<PersonalView>> personal_set(CommandContext& context, PersonalSetArgs args) {
  KELM_CO_TRY(store::Store & store, context.index->get());
  KELM_CO_TRY(auto stored,
              runtime::run_blocking([&] { return save_personalization(store, args.prefs); }));
  // The reply is built from what save_personalization returned, not from the arguments, so a
  // difference between the two shows up in the caller's view.
  co_return personal_view(std::move(stored));
}

}  // namespace

// The handlers sit in an unnamed namespace, so this table is how the rest of the program reaches
// them. Each is given as a template argument, which lets async_row take the argument and reply
// types from its signature. Rows are in alphabetical order by name. A new command needs its
// handler, a json_shape if it brings a new argument struct, and a row here.
std::vector<command::Row> commands() {
  using command::async_row;
  return {
      async_row<&era_rule>("era_rule", "index"),
      async_row<&eras_as_of>("eras_as_of", "index"),
      async_row<&eras_list>("eras_list", "index"),
      async_row<&eras_sources>("eras_sources", "index"),
      async_row<&personal_get>("personal_get", "index"),
      async_row<&personal_set>("personal_set", "index"),
      async_row<&prepared_dismiss>("prepared_dismiss", "index"),
      async_row<&prepared_edit>("prepared_edit", "index"),
      async_row<&prepared_list>("prepared_list", "index"),
      async_row<&style_exclude>("style_exclude", "index"),
      async_row<&style_set_enabled>("style_set_enabled", "index"),
      async_row<&style_status>("style_status", "index"),
  };
}

}  // namespace kelm::brief
