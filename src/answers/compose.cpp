/*
 * Turns index rows, instants and counts into the Markdown text and the sources of a local answer.
 * An AnswerContext fixes the instant, zone and local date once, so dates and windows within one
 * answer agree on what today is. Its caches fill on first use: sync_notes and finish_mail_answer
 * both walk the mail accounts, and one successful read serves both. The line builders pass names
 * and subjects through md and instants through format_when. finish_mail_answer closes the text
 * with the count line, followed by the notes its caller collected.
 */
#include "answers/compose.h"

#include <array>
#include <chrono>
#include <exception>

#include <date/tz.h>
#include <fmt/format.h>

#include "cloud/endpoints.h"
#include "core/text.h"
#include "index/accounts.h"
#include "index/messages.h"
#include "store/settings.h"
#include "store/store.h"

namespace kelm::answers {

namespace {

using std::chrono::seconds;

constexpr std::array<std::string_view, 12> kShortMonths = {
    "Jan", "Feb", "Mar", "Apr", "May", "Jun", "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

// The local wall-clock time of an instant; UTC when the zone is unknown or broken.
date::local_seconds to_local(TimePoint instant, const date::time_zone* zone) {
  const auto utc = date::floor<seconds>(instant);
  if (zone != nullptr) {
    try {
      return zone->to_local(utc);
    } catch (const std::exception&) {
    }
  }
  // Relabels the UTC seconds as local time, which amounts to an offset of zero.
  return date::local_seconds(utc.time_since_epoch());
}

std::optional<TimePoint> instant_of(std::string_view text) {
  auto parsed = parse_rfc3339(text);
  if (!parsed) return std::nullopt;
  return *parsed;
}

}  // namespace

LocalNow local_now(const Clock& clock) { return LocalNow{clock.now(), local_zone()}; }

Day local_day_of(TimePoint instant, const date::time_zone* zone) {
  // The local date is carried over as a plain day count. 23:30 UTC on 5 March with a zone one hour
  // ahead is 00:30 local, so the result is 6 March.
  return Day(date::floor<date::days>(to_local(instant, zone)).time_since_epoch());
}

AnswerContext::AnswerContext(store::Store& store_in, LocalNow now_in)
    : store(store_in), now(now_in), today(local_day_of(now_in.instant, now_in.zone)) {}

Result<const index::IndexStats*> AnswerContext::index_statistics() {
  // A failed read returns before stats_ is set, so a later call tries the store again. The pointer
  // handed out refers into this context and must not outlive it.
  if (!stats_) {
    KELM_TRY(auto stats, index::index_statistics(store));
    stats_ = std::move(stats);
  }
  return &*stats_;
}

Result<const std::vector<index::MailAccountRow>*> AnswerContext::mail_accounts() {
  if (!accounts_) {
    KELM_TRY(auto accounts, index::list_mail_accounts(store));
    accounts_ = std::move(accounts);
  }
  return &*accounts_;
}

std::string md(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  // Works byte by byte, which is sound for UTF-8: the escaped characters are ASCII and never occur
  // inside a multi-byte sequence.
  for (char c : text) {
    switch (c) {
      case '\\': case '`': case '*': case '_': case '[': case ']': case '<': case '>':
      case '~': case '|': case '&': case '#':
        out += '\\';
        break;
      default:
        break;
    }
    // A line break inside a name or subject would end the list line or the bold span.
    out += (c == '\n' || c == '\r') ? ' ' : c;
  }
  return out;
}

std::string format_when(const AnswerContext& context, std::string_view instant) {
  auto parsed = instant_of(instant);
  // Text that does not parse is shown by its first ten characters, the length of a YYYY-MM-DD
  // date; shorter text comes back whole.
  if (!parsed) return cut_chars(instant, 10);
  const auto local = to_local(*parsed, context.now.zone);
  const Day day(date::floor<date::days>(local).time_since_epoch());
  const date::hh_mm_ss clock(local - date::floor<date::days>(local));
  const auto hm = fmt::format("{:02}:{:02}", clock.hours().count(), clock.minutes().count());
  // Compares calendar dates, not elapsed hours: at 00:10, something from 23:50 is already
  // "yesterday". A date after today matches neither test and is written as a date.
  if (day == context.today) return "today " + hm;
  if (day == context.today - date::days(1)) return "yesterday " + hm;
  const date::year_month_day ymd(day);
  const date::year_month_day now_ymd(context.today);
  const auto day_month = fmt::format("{} {}", static_cast<unsigned>(ymd.day()),
                                     kShortMonths[static_cast<unsigned>(ymd.month()) - 1]);
  // The year is left out when it is the current local year, so the same instant gains a year once
  // the new year begins.
  if (ymd.year() == now_ymd.year()) return day_month;
  return fmt::format("{} {}", day_month, static_cast<int>(ymd.year()));
}

std::optional<Day> local_date_of(const AnswerContext& context, std::string_view instant) {
  if (auto parsed = instant_of(instant)) return local_day_of(*parsed, context.now.zone);
  // When the instant does not parse, its leading date is taken as written, with no shift into the
  // zone. Text shorter than ten characters is passed on whole.
  return parse_day(instant.substr(0, 10));
}

std::string day_start(const AnswerContext& context, Day day) {
  const date::local_seconds midnight(day.time_since_epoch());
  const date::time_zone* zone = context.now.zone;
  if (zone == nullptr) return format_rfc3339(TimePoint(midnight.time_since_epoch()));
  try {
    const date::local_info info = zone->get_info(midnight);
    switch (info.result) {
      case date::local_info::unique:
      // UTC is local time minus the offset: midnight on 30 March 2026 in Paris, two hours ahead,
      // is 22:00 UTC on 29 March. A unique midnight has just the first offset, so both cases share
      // the calculation.
      case date::local_info::ambiguous:
        // Twice over a clock turned back: the earlier, under the first offset.
        return format_rfc3339(TimePoint(midnight.time_since_epoch() - info.first.offset));
      case date::local_info::nonexistent:
        return format_rfc3339(context.now.instant);
    }
  } catch (const std::exception&) {
  }
  // Reached when the zone lookup throws; midnight is then read as UTC, the same fallback to_local
  // uses.
  return format_rfc3339(TimePoint(midnight.time_since_epoch()));
}

std::optional<std::pair<std::string, std::string>> when_window(const AnswerContext& context,
                                                               const When& when) {
  if (when.form == WhenForm::kOverdue) return std::nullopt;
  // When.to is the last day included, so the window ends where the following day starts. Stepping
  // the date and converting it afterwards keeps the end right on days of 23 or 25 hours; adding 24
  // hours to the first instant would not.
  return std::pair(day_start(context, when.from), day_start(context, when.to + date::days(1)));
}

std::int64_t days_since(const AnswerContext& context, std::string_view instant) {
  auto day = local_date_of(context, instant);
  if (!day) return 0;
  // Negative when the instant's local date lies after today.
  return (context.today - *day).count();
}

std::string display_name_or_address(const std::optional<std::string>& name,
                                    std::string_view address) {
  if (name) {
    std::string trimmed = trim(*name);
    // A name that merely repeats the address is dropped. Just the name is lower-cased here, so the
    // match relies on the address being lower-case already.
    if (!trimmed.empty() && to_lower(trimmed) != address) return trimmed;
  }
  return std::string(address);
}

std::string count_phrase(std::int64_t n, std::string_view singular, std::string_view plural) {
  if (n == 1) return fmt::format("1 {}", singular);
  return fmt::format("{} {}", n, plural);
}

std::string subject_or_placeholder(const index::IndexedMessage& message) {
  if (message.subject && !trim(*message.subject).empty()) return *message.subject;
  return "(no subject)";
}

std::string message_line(const AnswerContext& context, const index::IndexedMessage& message) {
  return fmt::format("- **{}** — {}, {}", md(subject_or_placeholder(message)),
                     md(display_name_or_address(message.from_name, message.from_email)),
                     format_when(context, message.received_at));
}

std::string message_line(const AnswerContext& context, const index::MailboxRow& row) {
  return fmt::format("- **{}** — {}, {}", md(row.subject.value_or("(no subject)")),
                     md(display_name_or_address(row.from_name, row.from_email)),
                     format_when(context, row.received_at));
}

std::string person_line(const AnswerContext& context, const std::optional<std::string>& name,
                        std::string_view address, std::int64_t count,
                        const std::optional<std::string>& latest) {
  return fmt::format("- **{}** — {}, last {}", md(display_name_or_address(name, address)),
                     count_phrase(count, "message", "messages"),
                     latest ? format_when(context, *latest) : "");
}

std::string class_line(std::string_view noise_class, std::int64_t count, std::int64_t total) {
  // Integer division rounds down, so 1 of 3 shows 33% and the shares of a list may add up to less
  // than 100. A total of zero shows a dash instead of dividing by it.
  const std::string share = total > 0 ? fmt::format("{}%", count * 100 / total) : "\u2013";
  return fmt::format("- {} — {} ({})", noise_class_label(noise_class),
                     count_phrase(count, "message", "messages"), share);
}

std::string noise_class_label(std::string_view noise_class) {
  if (noise_class == "human") return "from people";
  if (noise_class == "calendar") return "calendar";
  if (noise_class == "marketing") return "newsletters and marketing";
  if (noise_class == "notification") return "notifications";
  if (noise_class == "transactional") return "receipts and transactional";
  // A class without a label here is shown under its stored name, so a new one still appears in
  // answers.
  return std::string(noise_class);
}

std::string memory_namespace_title(std::string_view memory_namespace) {
  if (memory_namespace == "you") return "About you";
  if (memory_namespace == "people") return "People";
  if (memory_namespace == "areas") return "Areas of work";
  if (memory_namespace == "preferences") return "Preferences";
  return std::string(memory_namespace);
}

AnswerSource answer_item_from_message(const index::IndexedMessage& message) {
  return AnswerSource{SourceKind::kMessage, message.id, message.subject.value_or("(no subject)"),
                      message.received_at};
}

AnswerSource answer_item_from_message(const index::MailboxRow& row) {
  return AnswerSource{SourceKind::kMessage, row.id, row.subject.value_or("(no subject)"), row.received_at};
}

std::vector<AnswerSource> answer_items_from_messages(
    const std::vector<index::IndexedMessage>& messages) {
  std::vector<AnswerSource> sources;
  for (const auto& message : messages) sources.push_back(answer_item_from_message(message));
  return sources;
}

std::string list_cut(std::int64_t total, std::int64_t shown) {
  // Covers a shown count above the total too, so the remainder is never negative.
  if (total <= shown) return "";
  return fmt::format("\n\n\u2026and {} more.", total - shown);
}

Result<std::vector<std::string>> sync_notes(AnswerContext& context) {
  std::vector<std::string> notes;
  KELM_TRY(const auto* accounts, context.mail_accounts());
  for (const auto& account : *accounts) {
    if (!account.last_sync_at) {
      notes.push_back(fmt::format("Note: {} has never synced, so nothing from it is counted.",
                                  account.address));
      // Without a sync time there is no date to judge, so the staleness check below is skipped.
      continue;
    }
    auto day = local_date_of(context, *account.last_sync_at);
    // Staleness goes by local date: a sync at any time today adds no note, while one at 23:59
    // yesterday does. A sync time with no readable date adds none either.
    if (day && *day <= context.today - date::days(1)) {
      notes.push_back(fmt::format("Note: {} last synced {} — anything since is not in the index.",
                                  account.address, format_when(context, *account.last_sync_at)));
    }
  }
  KELM_TRY(auto trouble, last_sync_trouble(context));
  if (trouble) {
    notes.push_back(fmt::format("Note: the last sync attempt failed ({}).", cut_at_word(*trouble, 80)));
  }
  return notes;
}

Result<std::optional<std::string>> last_sync_trouble(AnswerContext& context) {
  std::optional<std::string> joined;
  for (auto key : {store::kMailboxesLastTrouble, store::kEmailsLastTrouble}) {
    // Skipped before the setting is read, so trouble stored before local-only mode was switched on
    // does not surface.
    if (key == store::kEmailsLastTrouble && cloud::local_only()) continue;
    KELM_TRY(auto trouble, store::load_setting(context.store, key));
    if (!trouble || trim(*trouble).empty()) continue;
    joined = joined ? *joined + " \u00b7 " + *trouble : *trouble;
  }
  return joined;
}

std::string cut_at_word(std::string_view text, std::size_t limit) {
  // Repaired first so that the comparison and the cuts below work on the same text; otherwise
  // repaired bytes could pass for a cut.
  const std::string whole = make_valid_utf8(text);
  if (cut_chars(whole, limit) == whole) return whole;
  // One character is held back for the ellipsis, so the result stays within the limit. With a
  // limit of 5, ten letters without a space become four letters and the mark.
  std::string cut = cut_chars(whole, limit - 1);
  const std::size_t space = cut.find_last_of(' ');
  // Drops the last, possibly partial, word. Text without a space keeps its mid-word cut rather
  // than vanishing.
  if (space != std::string::npos && space > 0) cut.resize(space);
  // A cut that ends on a separator would read as a sentence that stops mid-list.
  for (bool trimmed = true; trimmed;) {
    // Runs until a pass removes nothing, since stripping one separator can expose another: "one
    // two ·" loses the dot, then the space before it, and ends as "one two". The dot is tested
    // apart from the others because it takes two bytes in UTF-8 and cannot be matched by a single
    // char.
    trimmed = false;
    if (cut.ends_with("\u00b7")) {
      cut.resize(cut.size() - std::string_view("\u00b7").size());
      trimmed = true;
    }
    while (!cut.empty() && std::string_view(" ,;:.").find(cut.back()) != std::string_view::npos) {
      cut.pop_back();
      trimmed = true;
    }
  }
  return cut + "\u2026";
}

Result<std::string> finish_mail_answer(AnswerContext& context, std::string body,
                                       const std::vector<std::string>& notes) {
  body += "\n\n";
  KELM_TRY(std::int64_t count, index::count_messages(context.store));
  KELM_TRY(const auto* accounts, context.mail_accounts());
  std::optional<std::string> newest;
  for (const auto& account : *accounts) {
    // Sync times are compared as stored UTC text, where the later string is the later instant.
    // Accounts that never synced are passed over; if none has synced, the closing line leaves out
    // its "last synced" part.
    if (account.last_sync_at && (!newest || *account.last_sync_at > *newest)) {
      newest = account.last_sync_at;
    }
  }
  body += fmt::format("_Counted over {} in your mailbox{}._",
                      count_phrase(count, "message", "messages"),
                      newest ? ", last synced " + format_when(context, *newest) : "");
  // Each note becomes a paragraph of its own below the count line.
  for (const auto& note : notes) body += "\n\n" + note;
  return body;
}

}  // namespace kelm::answers
