#include "scheduler/alert_rules.h"

#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>

#include "core/regex.h"
#include "core/text.h"
#include "core/time.h"
#include "store/store.h"
#include "triage/screens.h"

namespace kelm::scheduler {

namespace {

struct KindRow {
  AlertKind kind;
  std::string_view code;
  std::string_view title;
  std::string_view why;
  bool urgent;
  std::string_view alert;
  std::string_view resolution;  // empty: never settled
};

constexpr std::array<KindRow, 7> kKinds = {{
    {AlertKind::kSecurity, "security", "Security alert",
     "It looks like a security alert about one of your accounts.", true,
     triage::kSecurityAlertPattern, ""},
    {AlertKind::kDown, "down", "Something is down", "A service you depend on reported an outage.",
     true,
     R"((?i)(\b(is|went|are) down\b|\bdown(time)? alert|outage|monitor .{0,40}\bdown\b|\bincident\b.{0,20}(opened|triggered|started)))",
     R"((?i)(\[(up|resolved|recovered)\]|\b(is|are|back) (back )?up\b|back (up|online)|\b(resolved|recovered|restored)\b|fully operational|incident .{0,20}(closed|resolved)))"},
    {AlertKind::kPaymentFailed, "payment_failed", "A payment failed",
     "A payment failed or is overdue, so money is on the line.", true,
     R"((?i)(payment .{0,30}(failed|declined|unsuccessful|could not|couldn'?t|rejected|reversed|returned)|(invoice|payment|bill) .{0,20}(overdue|past due)|\bpast due\b|card .{0,20}declined|charge (failed|declined)))",
     R"((?i)(payment .{0,30}(received|successful|succeeded|processed|confirmed|complete[d]?)|(successful|received|confirmed) payment|\breceipt\b|thank(s| you) for your payment|(invoice|bill) .{0,20}\bpaid\b|has been paid|payment method (was |has been )?updated))"},
    {AlertKind::kBuildFailed, "build_failed", "A build failed", "A build or deployment failed.",
     false,
     R"((?i)((build|deploy(ment)?|pipeline|workflow|run|job|check|release)s? .{0,40}(failed|failing|broke|broken|errored)|failed (build|deploy(ment)?|run|job)|\bci\b.{0,20}fail))",
     R"((?i)((build|deploy(ment)?|pipeline|workflow|run|job|check|release)s? .{0,40}(passed|succeeded|successful|fixed|recovered|green)|\bfixed\b|\bsucceeded\b))"},
    {AlertKind::kExpiring, "expiring", "Something is expiring",
     "A certificate, domain, card or subscription is about to lapse.", false,
     R"((?i)(expir(es|ing) (soon|today|tomorrow|in \d+)|about to expire|will expire|has expired|(certificate|domain|card|subscription|licen[cs]e|token|plan) .{0,30}(expir|renew(al)? (required|needed|failed))))",
     R"((?i)(\brenewed\b|renewal .{0,20}(successful|succeeded|complete[d]?|confirmed)|(has been|was) (renewed|extended)|successfully renewed))"},
    {AlertKind::kOrder, "order", "New order", "A customer placed an order.", false,
     R"((?i)(\bnew order\b|you('ve| have) (a new|received an?) order|\border #?\s?\w+ (was |has been )?(placed|received)))",
     R"((?i)(order .{0,30}(cancel+ed|refunded)|\b(cancel+ation|refund) .{0,20}order))"},
    {AlertKind::kLead, "lead", "New lead", "Someone filled in a form or asked to hear from you.",
     false,
     R"((?i)(\bnew (lead|inquiry|enquiry|contact|form submission|submission|sign-?up|customer|trial)\b|(contact|form) (form )?submission|\brequest(ed)? a (demo|call|quote)\b))",
     ""},
}};

const KindRow& row_of(AlertKind kind) { return kKinds[static_cast<std::size_t>(kind)]; }

// PCRE2 takes "(?i)" itself; the patterns are fixed, so one that does not compile is a fault of
// the program and stops it.
Regex compile_or_stop(std::string_view pattern, const char* what) {
  auto compiled = Regex::compile(pattern);
  if (!compiled) {
    std::fprintf(stderr, "%s: %s\n", what, compiled.error().c_str());
    std::abort();
  }
  return std::move(*compiled);
}

struct Rules {
  std::vector<std::pair<AlertKind, Regex>> alerts;
  std::vector<std::pair<AlertKind, Regex>> resolutions;
};

const Rules& rules() {
  static const Rules* compiled = [] {
    auto* r = new Rules();
    for (const auto& row : kKinds) {
      r->alerts.emplace_back(row.kind, compile_or_stop(row.alert, "notify rule"));
      if (!row.resolution.empty()) {
        r->resolutions.emplace_back(row.kind, compile_or_stop(row.resolution, "resolution rule"));
      }
    }
    return r;
  }();
  return *compiled;
}

bool matches(const Regex& regex, std::string_view text) {
  auto found = regex.matches(text);
  return found && *found;
}

constexpr std::chrono::hours kSettleWindow{72};

constexpr std::string_view kLaterMessages = R"sql(
  SELECT subject, received_at, COALESCE(noise_class, '') FROM messages
  WHERE id <> ?1 AND (thread_id = ?2 OR lower(trim(from_email)) = lower(trim(?3)))
    AND subject IS NOT NULL
)sql";

}  // namespace

std::string_view alert_code(AlertKind kind) { return row_of(kind).code; }
std::string_view alert_title(AlertKind kind) { return row_of(kind).title; }
std::string_view alert_why(AlertKind kind) { return row_of(kind).why; }
bool alert_urgent(AlertKind kind) { return row_of(kind).urgent; }

std::optional<AlertKind> alert_kind(std::string_view noise_class, std::string_view subject) {
  if (noise_class != "notification" && noise_class != "transactional") return std::nullopt;
  for (const auto& [kind, regex] : rules().alerts) {
    if (matches(regex, subject)) return kind;
  }
  return std::nullopt;
}

std::optional<AlertKind> alert_kind_from_code(std::string_view code) {
  for (const auto& row : kKinds) {
    if (row.code == code) return row.kind;
  }
  return std::nullopt;
}

std::vector<AlertKind> parse_notify_kinds(const std::vector<std::string>& codes) {
  std::vector<AlertKind> kinds;
  for (const auto& code : codes) {
    if (auto kind = alert_kind_from_code(code)) kinds.push_back(*kind);
  }
  return kinds;
}

std::vector<std::string> notify_kind_labels(
    const std::vector<std::pair<AlertKind, std::uint64_t>>& counts) {
  std::vector<std::string> labels;
  for (const auto& [kind, count] : counts) {
    labels.push_back(std::to_string(count) + " × " + ascii_lower(alert_title(kind)));
  }
  return labels;
}

std::optional<std::string> find_resolution(store::Store& store, AlertKind kind,
                                           std::string_view message_id,
                                           std::string_view thread_id,
                                           std::string_view from_email,
                                           std::string_view received_at) {
  const Regex* settles = nullptr;
  for (const auto& [k, regex] : rules().resolutions) {
    if (k == kind) settles = &regex;
  }
  if (!settles) return std::nullopt;
  auto alert_at = parse_rfc3339(trim(received_at));
  if (!alert_at) return std::nullopt;
  const TimePoint deadline = *alert_at + kSettleWindow;

  struct Later {
    std::string subject;
    std::string received_at;
    std::string noise_class;
  };
  std::vector<Later> rows;
  {
    auto lock = store::lock_store(store);
    if (!lock) return std::nullopt;
    auto statement = (*lock)->prepare(kLaterMessages);
    if (!statement || !statement->bind_all(message_id, thread_id, from_email)) return std::nullopt;
    while (true) {
      auto row = statement->step();
      if (!row) return std::nullopt;
      if (!*row) break;
      rows.push_back({statement->text(0), statement->text(1), statement->text(2)});
    }
  }

  std::optional<std::pair<TimePoint, std::string>> earliest;
  for (auto& row : rows) {
    auto at = parse_rfc3339(trim(row.received_at));
    if (!at || *at <= *alert_at || *at > deadline) continue;
    if (!matches(*settles, row.subject)) continue;
    // A repeat of the alert itself never counts as its settlement.
    const std::string_view row_class =
        row.noise_class.empty() ? std::string_view("transactional") : std::string_view(row.noise_class);
    if (alert_kind(row_class, row.subject) == kind) continue;
    if (!earliest || *at < earliest->first) earliest.emplace(*at, std::move(row.subject));
  }
  if (!earliest) return std::nullopt;
  return std::move(earliest->second);
}

}  // namespace kelm::scheduler
