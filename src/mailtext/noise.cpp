#include "mailtext/noise.h"

#include "core/regex.h"
#include "core/text.h"
#include "mailtext/mail_text.h"

namespace kelm::mailtext {
namespace {

// A pattern that gives up on a pathological text counts as no match.
bool matches(const Regex& regex, std::string_view text) {
  auto found = regex.matches(text);
  return found && *found;
}

#define KELM_PATTERN(name, text)                  \
  const Regex& name() {                           \
    static const Regex& pattern = cached_regex(text); \
    return pattern;                               \
  }

KELM_PATTERN(no_reply_sender, R"re((?i)(no-?reply|do-?not-?reply|donotreply))re")
KELM_PATTERN(mailer_subdomain,
             R"re((?i)^(mail|email|e?mailer|updates?|notify|notifications?|news|marketing|send|smtp|reply|bounces?|e|em|members?)\.)re")
KELM_PATTERN(role_word,
             R"re((?i)\b(banking|notifications?|alerts?|billing|no-?reply|mailer|postmaster)\b)re")
KELM_PATTERN(machine_local,
             R"re(^([a-z0-9]{1,6}[._-])?(notifications?|notify|alerts?|mailer-daemon|postmaster|bounce|auto|automated|system|news|newsletters?|einfo|e?statements?|ealerts?|mailer|marketing|updates?|billing|banking|invoices?|receipts?|statements?|service|team|assistant|digest|bot)\b)re")
KELM_PATTERN(role_local,
             R"re(^(hello|hi|info|support|help|billing|bills?|invoices?|team|contact|admin|sales|accounts?|payments?|failed[._-]?payments?|notifications?|notify|alerts?|news|newsletters?|updates?|marketing|security|service|care|office|finance|ops|no[._-]?reply|do[._-]?not[._-]?reply|bounces?|mailer|system|app|api)$)re")
KELM_PATTERN(machine_tag,
             R"re(^(acct|cus|cust|usr|org|id|ref|bounce|msg|evt|inv)[_-]|[0-9]{4,}|[0-9a-f]{12,})re")
// The two freelance marketplaces whose mail can be a new lead.
KELM_PATTERN(marketplace_domain, R"re((?i)(^|\.)(fiverr\.com|upwork\.com)$)re")
KELM_PATTERN(calendar_reply,
             R"re((?i)^\s*(accepted|declined|tentative|cancell?ed|canceled|updated invitation|invitation|new time proposed|proposed new time)\s*:)re")
KELM_PATTERN(auto_reply, R"re((?i)^\s*(automatic reply|auto[- ]?reply|out of office)\s*:)re")
KELM_PATTERN(reply_prefix, R"re((?i)^\s*(re|fwd?|aw|sv|antw)\s*:)re")
KELM_PATTERN(reply_or_tag_prefix, R"re((?i)(^\s*|\]\s*)(re|fwd?|aw|tr|rv)\s*:)re")
KELM_PATTERN(payment_failure,
             R"re((?i)(payment .{0,30}(unsuccessful|failed|declined|rejected|reversed|returned|overdue|could not|couldn'?t)|(invoice|billing|subscription) .{0,20}(overdue|failed|unpaid|past due)|past due|(card|charge) .{0,20}(was |has been )?(declined|failed)|unable to (charge|process) (your )?(payment|card)|update your (payment|billing) (method|details|information)|(card|payment method) .{0,30}expir|suspend(ed|ing)? your account|account (has been |was |is )?(suspended|locked|restricted|on hold|deactivated|disabled)|(service|site|project|workspace) (has been |was )?(suspended|paused for non-?payment)))re")
KELM_PATTERN(expiry,
             R"re((?i)((domain|certificate|\bcert\b|\bssl\b|\btls\b|\bhttps\b).{0,60}(expir|renew|lapse)|expir(es|ing|ed|y|ation).{0,60}(domain|certificate|\bssl\b|\btls\b)))re")
KELM_PATTERN(renewal,
             R"re((?i)(\brenewed\b|renewal (was )?(successful|succeeded|confirmation|confirmed|receipt|complete)|has been extended))re")
KELM_PATTERN(build_failure,
             R"re((?i)(\b(run|runs|build|builds|deploy|deploys|deployment|pipeline|workflow|job|checks?|tests?|ci)\b.{0,60}\b(failed|failing|errored|broken)\b|\bfailed (production |preview |staging )?(deploy|deployment|build|run|pipeline|job|workflow)\b|\b(build|deploy|deployment|pipeline) (error|failure)\b|^\s*(\[[^\]]*\]\s*)?(failed|broken|errored)\s*:))re")
KELM_PATTERN(marketing_phrase,
             R"re((?i)(help shape|take the survey|share your feedback|we need your help|gift card|webinar|newsletter|what'?s new in|introducing |\bunsubscribe\b|special offer|special (discounts?|deals?|prices?|pricing)\b|last chance|limited time|don'?t miss|% off\b|save \d+%|save up to \d|\bup to \d+\s?% (off|discount)|\bearly ?bird\b|exclusive (offers?|deals?|discounts?)))re")
KELM_PATTERN(new_order,
             R"re((?i)(\bnew order\b|\border #?\s?[\w-]*\d[\w-]* (was |has been )?(placed|received)\b|you('ve| have)? (got|received|made) (a |your first )?(new )?(order|sale)\b|\bnew sale\b|\bnew (pre-?order|subscription order)\b))re")
KELM_PATTERN(customer_order,
             R"re((?i)(\byour (new |recent )?order\b|thank(s| you) for (your )?(order|purchase)|order (confirmation|confirmed|shipped|dispatched|delivered|update)|has (been )?(shipped|dispatched|delivered)|out for delivery|on (its|the) way))re")
KELM_PATTERN(new_lead,
             R"re((?i)(\bnew (lead|inquiry|enquiry|prospect|brief|quote request|booking request|project request)\b|(received|have|got) a (new )?(lead|inquiry|enquiry|brief|quote request)\b|new (contact )?form (submission|entry)|new submission (from|for|on)\b|contact (form|us) (submission|message|inquiry|enquiry)|new (message|response) (from|via) (your|the) (website|site|contact form)|request for (a )?(quote|proposal)\b|buyer request))re")
KELM_PATTERN(marketplace_message,
             R"re((?i)(new message|sent you a (new )?message|message from|you have (a )?new message|custom (offer|order) request|invit(ed|ation) (you )?to (interview|submit)|job invit))re")
KELM_PATTERN(alert_subject,
             R"re((?i)(payment .{0,30}(unsuccessful|failed|declined|rejected|reversed|returned|overdue|could not|couldn'?t)|(invoice|receipt|billing|subscription|account) .{0,20}(due|overdue|failed|unpaid|past due)|past due|(is )?about to expire|expir(es|ing) (soon|today|tomorrow|in \d+)|will expire|has expired|(subscription|licen[cs]e|certificate|domain|token|secret|password|card) .{0,30}(expir|renew|revoke|suspend|declin)|(quota|limit) (exceeded|reached|used)|(security|breach|unauthori[sz]ed) (alert|incident|access|sign-?in)|action (required|needed)|response required|suspend(ed|ing)? your account|account (suspended|locked|restricted)|verify your (account|identity|domain)|delivery (has )?failed|undeliverable))re")
KELM_PATTERN(emoji, "[\U0001F300-\U0001FAFF\u2600-\u27BF\U0001F000-\U0001F2FF\u2B00-\u2BFF]")
KELM_PATTERN(list_footer,
             R"re((?i)(unsubscribe from marketing|update your email preferences|manage your (email )?preferences|you (are|'re) receiving this (email|message) because|view (this|it) in (your )?browser))re")
KELM_PATTERN(notice_phrase,
             R"re((?i)(invited you to (edit|view)|shared\s+.{0,60}\s+with you|(reaction|activity) (daily )?digest|activity (digest|report)|sent (you )?a message|new activity on your|\bdo not reply\b|is waiting for your approval|you'?ve been assigned|your (verification|demo|secure link|sign-?in|one-?time) code|weekly (summary|report|digest)|\d+ items? (need|require) your|receipt for|your statement|transaction alert|you spent|debited|credited|money received))re")
KELM_PATTERN(bank_notice,
             R"re((?i)(your\s+account\s+statement|\be-?statements?\b|^\s*e-?alert\b|\|\s*(transfer to|send money|bill payment|p2m payment|funds? transfer|mobile (top-?up|load))|^\s*(send money|bill payment|p2m payment|funds? transfer)\b|\b(transaction|transfer|payment) (alert|notification|receipt|confirmation|successful)\b|^\s*(please\s+)?confirm your (e-?mail|email address|subscription)))re")
KELM_PATTERN(auto_generated,
             R"re((?i)\b(auto(matic(ally)?)?[\s-]?generated\s+(e-?mail|message|notification)|(please|kindly)\s+do\s*n[o'’]?t\s+(reply|respond)\s*([.!,]|$|to\s+this|directly)|(this|the)\s+(mailbox|inbox|e-?mail\s+address)\s+is\s+(not\s+monitored|unmonitored|unattended)))re")

#undef KELM_PATTERN

bool has_separator(std::string_view local) {
  return local.find_first_of("._-") != std::string_view::npos;
}

bool is_person_intent(const std::optional<std::string>& intent) {
  return intent && (*intent == "meeting" || *intent == "intro" || *intent == "ask");
}

}  // namespace

std::string_view to_string(NoiseClass noise_class) {
  switch (noise_class) {
    case NoiseClass::kHuman:
      return "human";
    case NoiseClass::kTransactional:
      return "transactional";
    case NoiseClass::kCalendar:
      return "calendar";
    case NoiseClass::kNotification:
      return "notification";
    case NoiseClass::kMarketing:
      return "marketing";
  }
  return "human";
}

std::optional<NoiseClass> noise_class_from_string(std::string_view text) {
  for (NoiseClass c : {NoiseClass::kHuman, NoiseClass::kTransactional, NoiseClass::kCalendar,
                       NoiseClass::kNotification, NoiseClass::kMarketing}) {
    if (to_string(c) == text) return c;
  }
  return std::nullopt;
}

std::string local_part(std::string_view address) {
  return std::string(address.substr(0, address.find('@')));
}

std::string domain_of(std::string_view address) {
  const std::size_t at = address.find('@');
  if (at == std::string_view::npos) return {};
  const std::string_view rest = address.substr(at + 1);
  return std::string(rest.substr(0, rest.find('@')));
}

std::optional<bool> is_owner_address(std::string_view address,
                                     const std::vector<std::string>& owner_addresses) {
  if (owner_addresses.empty()) return std::nullopt;
  const std::string wanted = to_lower(trim(address));
  if (wanted.empty()) return false;
  for (const auto& owner : owner_addresses) {
    if (owner == wanted) return true;
  }
  return false;
}

bool is_machine_sender(std::string_view address) {
  const std::string local = local_part(address);
  const std::string domain = domain_of(address);
  const std::string lowered = ascii_lower(local);
  if (const auto plus = lowered.find('+'); plus != std::string::npos) {
    if (matches(role_local(), lowered.substr(0, plus)) ||
        matches(machine_tag(), lowered.substr(plus + 1))) {
      return true;
    }
  }
  if (matches(no_reply_sender(), address)) return true;
  if (matches(machine_local(), local)) return true;
  if (matches(mailer_subdomain(), domain)) return true;
  if (has_separator(local) && matches(role_word(), local)) return true;
  return matches(marketplace_domain(), domain);
}

bool is_no_reply(std::string_view sender, const std::optional<std::string>& body) {
  if (matches(no_reply_sender(), sender)) return true;
  if (!body) return false;
  return matches(auto_generated(), strip_quoted_history(*body, Disclaimers::kKeep));
}

std::optional<MachineMailKind> machine_mail_kind(const NoiseInput& input) {
  const std::string subject = input.subject.value_or("");
  if (trim(subject).empty()) return std::nullopt;
  if (matches(calendar_reply(), subject) || matches(auto_reply(), subject) ||
      matches(reply_prefix(), subject)) {
    return std::nullopt;
  }
  if (is_person_intent(input.intent) && !is_machine_sender(input.from)) return std::nullopt;
  if (matches(payment_failure(), subject)) return MachineMailKind::kPaymentFailed;
  if (matches(expiry(), subject) && !matches(renewal(), subject)) return MachineMailKind::kExpiring;
  if (matches(build_failure(), subject)) return MachineMailKind::kBuildFailed;
  const bool marketing = matches(marketing_phrase(), subject);
  if (!marketing && matches(new_order(), subject) && !matches(customer_order(), subject)) {
    return MachineMailKind::kOrder;
  }
  if (!marketing && matches(new_lead(), subject)) return MachineMailKind::kLead;
  if (!matches(marketplace_domain(), domain_of(input.from))) return std::nullopt;
  if (matches(marketplace_message(), subject)) return MachineMailKind::kLead;
  return std::nullopt;
}

NoiseClass classify_noise(const NoiseInput& input) {
  const std::string subject = input.subject.value_or("");
  const std::string text = input.text.value_or("");
  if (matches(calendar_reply(), subject)) return NoiseClass::kCalendar;
  if (matches(auto_reply(), subject)) return NoiseClass::kNotification;
  if (machine_mail_kind(input)) return NoiseClass::kTransactional;
  if (matches(alert_subject(), subject)) return NoiseClass::kTransactional;
  if (input.intent && (*input.intent == "delivery_failure" || *input.intent == "security_alert" ||
                       *input.intent == "service_expiry")) {
    return NoiseClass::kTransactional;
  }
  if (matches(marketing_phrase(), subject)) return NoiseClass::kMarketing;
  if (matches(emoji(), subject)) return NoiseClass::kMarketing;
  if (matches(list_footer(), text)) return NoiseClass::kMarketing;
  if (matches(notice_phrase(), subject)) return NoiseClass::kNotification;
  if (matches(bank_notice(), subject) && !matches(reply_or_tag_prefix(), subject)) {
    return NoiseClass::kNotification;
  }
  if (matches(no_reply_sender(), input.from)) return NoiseClass::kNotification;
  if (!text.empty() &&
      matches(auto_generated(), strip_quoted_history(text, Disclaimers::kKeep))) {
    return NoiseClass::kNotification;
  }
  const std::string local = local_part(input.from);
  if (has_separator(local) && matches(role_word(), local)) return NoiseClass::kNotification;
  if (is_person_intent(input.intent)) return NoiseClass::kHuman;
  if (input.intent && (*input.intent == "noise" || *input.intent == "automated")) {
    return NoiseClass::kNotification;
  }
  if (matches(machine_local(), local)) return NoiseClass::kNotification;
  if (matches(mailer_subdomain(), domain_of(input.from))) return NoiseClass::kNotification;
  return NoiseClass::kHuman;
}

namespace noise {

bool simulated(std::string_view subject) {
  std::string text = trim(subject);
  while (!text.empty()) {
    if (text.front() == '[') {
      const std::size_t close = text.find(']');
      if (close == std::string::npos) return false;
      const std::string tag = ascii_lower(trim(std::string_view(text).substr(1, close - 1)));
      if (tag == "test" || tag == "sandbox" || tag == "testmode" || tag == "test mode" ||
          tag == "simulated" || tag == "simulation") {
        return true;
      }
      text = trim_start(std::string_view(text).substr(close + 1));
      continue;
    }
    const std::string lowered = ascii_lower(text);
    bool stripped = false;
    for (std::string_view prefix : {"re:", "fw:", "fwd:", "aw:", "tr:", "rv:"}) {
      if (lowered.starts_with(prefix)) {
        text = trim_start(std::string_view(text).substr(prefix.size()));
        stripped = true;
        break;
      }
    }
    if (!stripped) return false;
  }
  return false;
}

}  // namespace noise

}  // namespace kelm::mailtext
