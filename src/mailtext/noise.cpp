/*
 * Sorts mail into noise classes with regular expressions over the sender address, subject and
 * body, plus an intent word given by the caller. classify_noise tries its rules from top to bottom
 * and the first hit wins, so the order of the checks is part of the result. After calendar and
 * automatic replies it asks machine_mail_kind, which in turn consults is_machine_sender when the
 * intent points to a person. Checks for automatic notices in a body see it only after
 * strip_quoted_history has cut older mail away. The patterns are constant and shared; no other
 * state is kept between calls.
 */
#include "mailtext/noise.h"

#include "core/regex.h"
#include "core/text.h"
#include "mailtext/mail_text.h"

namespace kelm::mailtext {
namespace {

constinit const Pattern kNoReplySender(R"re((?i)(no-?reply|do-?not-?reply|donotreply))re");
constinit const Pattern kMailerSubdomain(
    R"re((?i)^(mail|email|e?mailer|updates?|notify|notifications?|news|marketing|send|smtp|reply|bounces?|e|em|members?)\.)re");
constinit const Pattern kRoleWord(
    R"re((?i)\b(banking|notifications?|alerts?|billing|no-?reply|mailer|postmaster)\b)re");
// Has no (?i), and callers pass the local part as written, so notifications matches and
// Notifications does not. The optional prefix allows up to six characters and a separator, and the
// closing \b lets more text follow: news-eu matches, newsroom does not.
constinit const Pattern kMachineLocal(
    R"re(^([a-z0-9]{1,6}[._-])?(notifications?|notify|alerts?|mailer-daemon|postmaster|bounce|auto|automated|system|news|newsletters?|einfo|e?statements?|ealerts?|mailer|marketing|updates?|billing|banking|invoices?|receipts?|statements?|service|team|assistant|digest|bot)\b)re");
constinit const Pattern kRoleLocal(
    R"re(^(hello|hi|info|support|help|billing|bills?|invoices?|team|contact|admin|sales|accounts?|payments?|failed[._-]?payments?|notifications?|notify|alerts?|news|newsletters?|updates?|marketing|security|service|care|office|finance|ops|no[._-]?reply|do[._-]?not[._-]?reply|bounces?|mailer|system|app|api)$)re");
// The ^ binds only to the first alternative, so the digit and hex runs may sit anywhere in the
// tag: cus_1 matches by its start, a-20241 by its five digits.
constinit const Pattern kMachineTag(
    R"re(^(acct|cus|cust|usr|org|id|ref|bounce|msg|evt|inv)[_-]|[0-9]{4,}|[0-9a-f]{12,})re");
// The two freelance marketplaces whose mail can be a new lead.
constinit const Pattern kMarketplaceDomain(R"re((?i)(^|\.)(fiverr\.com|upwork\.com)$)re");
constinit const Pattern kCalendarReply(
    R"re((?i)^\s*(accepted|declined|tentative|cancell?ed|canceled|updated invitation|invitation|new time proposed|proposed new time)\s*:)re");
constinit const Pattern kAutoReply(R"re((?i)^\s*(automatic reply|auto[- ]?reply|out of office)\s*:)re");
constinit const Pattern kReplyPrefix(R"re((?i)^\s*(re|fwd?|aw|sv|antw)\s*:)re");
constinit const Pattern kReplyOrTagPrefix(R"re((?i)(^\s*|\]\s*)(re|fwd?|aw|tr|rv)\s*:)re");
constinit const Pattern kPaymentFailure(
    R"re((?i)(payment .{0,30}(unsuccessful|failed|declined|rejected|reversed|returned|overdue|could not|couldn'?t)|(invoice|billing|subscription) .{0,20}(overdue|failed|unpaid|past due)|past due|(card|charge) .{0,20}(was |has been )?(declined|failed)|unable to (charge|process) (your )?(payment|card)|update your (payment|billing) (method|details|information)|(card|payment method) .{0,30}expir|suspend(ed|ing)? your account|account (has been |was |is )?(suspended|locked|restricted|on hold|deactivated|disabled)|(service|site|project|workspace) (has been |was )?(suspended|paused for non-?payment)))re");
// Covers both word orders, with at most 60 characters between the halves. The stem renew also hits
// good news such as "Your domain has been renewed", so a match has to be checked against kRenewal
// as well.
constinit const Pattern kExpiry(
    R"re((?i)((domain|certificate|\bcert\b|\bssl\b|\btls\b|\bhttps\b).{0,60}(expir|renew|lapse)|expir(es|ing|ed|y|ation).{0,60}(domain|certificate|\bssl\b|\btls\b)))re");
constinit const Pattern kRenewal(
    R"re((?i)(\brenewed\b|renewal (was )?(successful|succeeded|confirmation|confirmed|receipt|complete)|has been extended))re");
constinit const Pattern kBuildFailure(
    R"re((?i)(\b(run|runs|build|builds|deploy|deploys|deployment|pipeline|workflow|job|checks?|tests?|ci)\b.{0,60}\b(failed|failing|errored|broken)\b|\bfailed (production |preview |staging )?(deploy|deployment|build|run|pipeline|job|workflow)\b|\b(build|deploy|deployment|pipeline) (error|failure)\b|^\s*(\[[^\]]*\]\s*)?(failed|broken|errored)\s*:))re");
constinit const Pattern kMarketingPhrase(
    R"re((?i)(help shape|take the survey|share your feedback|we need your help|gift card|webinar|newsletter|what'?s new in|introducing |\bunsubscribe\b|special offer|special (discounts?|deals?|prices?|pricing)\b|last chance|limited time|don'?t miss|% off\b|save \d+%|save up to \d|\bup to \d+\s?% (off|discount)|\bearly ?bird\b|exclusive (offers?|deals?|discounts?)))re");
constinit const Pattern kNewOrder(
    R"re((?i)(\bnew order\b|\border #?\s?[\w-]*\d[\w-]* (was |has been )?(placed|received)\b|you('ve| have)? (got|received|made) (a |your first )?(new )?(order|sale)\b|\bnew sale\b|\bnew (pre-?order|subscription order)\b))re");
// Wording meant for a buyer, used to veto kNewOrder: "Your new order has shipped" contains "new
// order" but tells of a purchase, not a sale.
constinit const Pattern kCustomerOrder(
    R"re((?i)(\byour (new |recent )?order\b|thank(s| you) for (your )?(order|purchase)|order (confirmation|confirmed|shipped|dispatched|delivered|update)|has (been )?(shipped|dispatched|delivered)|out for delivery|on (its|the) way))re");
constinit const Pattern kNewLead(
    R"re((?i)(\bnew (lead|inquiry|enquiry|prospect|brief|quote request|booking request|project request)\b|(received|have|got) a (new )?(lead|inquiry|enquiry|brief|quote request)\b|new (contact )?form (submission|entry)|new submission (from|for|on)\b|contact (form|us) (submission|message|inquiry|enquiry)|new (message|response) (from|via) (your|the) (website|site|contact form)|request for (a )?(quote|proposal)\b|buyer request))re");
constinit const Pattern kMarketplaceMessage(
    R"re((?i)(new message|sent you a (new )?message|message from|you have (a )?new message|custom (offer|order) request|invit(ed|ation) (you )?to (interview|submit)|job invit))re");
constinit const Pattern kAlertSubject(
    R"re((?i)(payment .{0,30}(unsuccessful|failed|declined|rejected|reversed|returned|overdue|could not|couldn'?t)|(invoice|receipt|billing|subscription|account) .{0,20}(due|overdue|failed|unpaid|past due)|past due|(is )?about to expire|expir(es|ing) (soon|today|tomorrow|in \d+)|will expire|has expired|(subscription|licen[cs]e|certificate|domain|token|secret|password|card) .{0,30}(expir|renew|revoke|suspend|declin)|(quota|limit) (exceeded|reached|used)|(security|breach|unauthori[sz]ed) (alert|incident|access|sign-?in)|action (required|needed)|response required|suspend(ed|ing)? your account|account (suspended|locked|restricted)|verify your (account|identity|domain)|delivery (has )?failed|undeliverable))re");
constinit const Pattern kEmoji("[\U0001F300-\U0001FAFF\u2600-\u27BF\U0001F000-\U0001F2FF\u2B00-\u2BFF]");
constinit const Pattern kListFooter(
    R"re((?i)(unsubscribe from marketing|update your email preferences|manage your (email )?preferences|you (are|'re) receiving this (email|message) because|view (this|it) in (your )?browser))re");
constinit const Pattern kNoticePhrase(
    R"re((?i)(invited you to (edit|view)|shared\s+.{0,60}\s+with you|(reaction|activity) (daily )?digest|activity (digest|report)|sent (you )?a message|new activity on your|\bdo not reply\b|is waiting for your approval|you'?ve been assigned|your (verification|demo|secure link|sign-?in|one-?time) code|weekly (summary|report|digest)|\d+ items? (need|require) your|receipt for|your statement|transaction alert|you spent|debited|credited|money received))re");
constinit const Pattern kBankNotice(
    R"re((?i)(your\s+account\s+statement|\be-?statements?\b|^\s*e-?alert\b|\|\s*(transfer to|send money|bill payment|p2m payment|funds? transfer|mobile (top-?up|load))|^\s*(send money|bill payment|p2m payment|funds? transfer)\b|\b(transaction|transfer|payment) (alert|notification|receipt|confirmation|successful)\b|^\s*(please\s+)?confirm your (e-?mail|email address|subscription)))re");
// A request not to reply counts only when it stops there or goes on with "to this" or "directly":
// "please do not reply to this email" matches, "please do not reply before Monday" does not.
constinit const Pattern kAutoGenerated(
    R"re((?i)\b(auto(matic(ally)?)?[\s-]?generated\s+(e-?mail|message|notification)|(please|kindly)\s+do\s*n[o'’]?t\s+(reply|respond)\s*([.!,]|$|to\s+this|directly)|(this|the)\s+(mailbox|inbox|e-?mail\s+address)\s+is\s+(not\s+monitored|unmonitored|unattended)))re");

bool has_separator(std::string_view local) {
  return local.find_first_of("._-") != std::string_view::npos;
}

bool is_person_intent(const std::optional<std::string>& intent) {
  return intent && (*intent == "meeting" || *intent == "intro" || *intent == "ask");
}

}  // namespace

std::string_view to_string(NoiseClass noise_class) {
  // These words are stored, so changing one makes older rows read back as none. The return after
  // the switch covers values outside the enum.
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

std::optional<NoiseClass> stored_noise_class(std::optional<std::string_view> word) {
  if (!word) return std::nullopt;
  // A new class has to be listed here as well as in to_string, or its stored word reads back as
  // none.
  for (auto noise_class : {NoiseClass::kHuman, NoiseClass::kTransactional, NoiseClass::kCalendar,
                           NoiseClass::kNotification, NoiseClass::kMarketing}) {
    if (*word == to_string(noise_class)) return noise_class;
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
  // A blank address is nobody's, even if the list holds an empty entry.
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
  // A plus address is judged by its two halves: billing+cus_12345 hits kRoleLocal with billing,
  // user+1234 hits kMachineTag with 1234. When neither half matches, as with user+news, the
  // general checks below still run on the address as a whole.
  if (const auto plus = lowered.find('+'); plus != std::string::npos) {
    if (kRoleLocal.matches(lowered.substr(0, plus)) ||
        kMachineTag.matches(lowered.substr(plus + 1))) {
      return true;
    }
  }
  if (kNoReplySender.matches(address)) return true;
  if (kMachineLocal.matches(local)) return true;
  if (kMailerSubdomain.matches(domain)) return true;
  if (has_separator(local) && kRoleWord.matches(local)) return true;
  return kMarketplaceDomain.matches(domain);
}

bool is_no_reply(std::string_view sender, const std::optional<std::string>& body) {
  if (kNoReplySender.matches(sender)) return true;
  if (!body) return false;
  // Quoted history is cut first so that a notice in the older mail does not mark a person's reply.
  // kKeep is used because kDrop skips boilerplate sentences and stops at a disclaimer heading,
  // which could hide the very notice searched for.
  return kAutoGenerated.matches(strip_quoted_history(*body, Disclaimers::kKeep));
}

std::optional<MachineMailKind> machine_mail_kind(const NoiseInput& input) {
  const std::string subject = input.subject.value_or("");
  if (trim(subject).empty()) return std::nullopt;
  // A reply or forward about a failure is not reported as a machine's own mail. classify_noise can
  // still call it transactional through kAlertSubject, as with "Re: Payment failed".
  if (kCalendarReply.matches(subject) || kAutoReply.matches(subject) ||
      kReplyPrefix.matches(subject)) {
    return std::nullopt;
  }
  if (is_person_intent(input.intent) && !is_machine_sender(input.from)) return std::nullopt;
  // The order settles subjects that fit several kinds: "Domain renewal payment failed" matches
  // both this pattern and kExpiry, and is reported as a failed payment.
  if (kPaymentFailure.matches(subject)) return MachineMailKind::kPaymentFailed;
  if (kExpiry.matches(subject) && !kRenewal.matches(subject)) return MachineMailKind::kExpiring;
  if (kBuildFailure.matches(subject)) return MachineMailKind::kBuildFailed;
  const bool marketing = kMarketingPhrase.matches(subject);
  // Marketing words block orders and leads, but neither the failures above nor the marketplace
  // messages below.
  if (!marketing && kNewOrder.matches(subject) && !kCustomerOrder.matches(subject)) {
    return MachineMailKind::kOrder;
  }
  if (!marketing && kNewLead.matches(subject)) return MachineMailKind::kLead;
  if (!kMarketplaceDomain.matches(domain_of(input.from))) return std::nullopt;
  if (kMarketplaceMessage.matches(subject)) return MachineMailKind::kLead;
  return std::nullopt;
}

NoiseClass classify_noise(const NoiseInput& input) {
  const std::string subject = input.subject.value_or("");
  const std::string text = input.text.value_or("");
  if (kCalendarReply.matches(subject)) return NoiseClass::kCalendar;
  if (kAutoReply.matches(subject)) return NoiseClass::kNotification;
  // Has to stay above the marketing checks: "You have a new order" followed by an emoji is
  // transactional here, but would fall to kEmoji if that were tried first.
  if (machine_mail_kind(input)) return NoiseClass::kTransactional;
  if (kAlertSubject.matches(subject)) return NoiseClass::kTransactional;
  if (input.intent && (*input.intent == "delivery_failure" || *input.intent == "security_alert" ||
                       *input.intent == "service_expiry")) {
    return NoiseClass::kTransactional;
  }
  if (kMarketingPhrase.matches(subject)) return NoiseClass::kMarketing;
  if (kEmoji.matches(subject)) return NoiseClass::kMarketing;
  if (kListFooter.matches(text)) return NoiseClass::kMarketing;
  if (kNoticePhrase.matches(subject)) return NoiseClass::kNotification;
  // A reply is left to the later rules. The prefix needs its own check because "Re: Fund transfer
  // | Send money" still matches kBankNotice through the part after the bar.
  if (kBankNotice.matches(subject) && !kReplyOrTagPrefix.matches(subject)) {
    return NoiseClass::kNotification;
  }
  if (kNoReplySender.matches(input.from)) return NoiseClass::kNotification;
  if (!text.empty() &&
      kAutoGenerated.matches(strip_quoted_history(text, Disclaimers::kKeep))) {
    return NoiseClass::kNotification;
  }
  const std::string local = local_part(input.from);
  if (has_separator(local) && kRoleWord.matches(local)) return NoiseClass::kNotification;
  if (is_person_intent(input.intent)) return NoiseClass::kHuman;
  if (input.intent && (*input.intent == "noise" || *input.intent == "automated")) {
    return NoiseClass::kNotification;
  }
  if (kMachineLocal.matches(local)) return NoiseClass::kNotification;
  if (kMailerSubdomain.matches(domain_of(input.from))) return NoiseClass::kNotification;
  return NoiseClass::kHuman;
}

namespace noise {

// Peels reply prefixes and bracketed tags off the front until a test tag turns up or other words
// stand first. "Re: Fwd: [EXT] [Sandbox] Invoice" loses Re:, Fwd: and [EXT], then hits sandbox;
// "Invoice [test]" stops at once. Each round either returns or removes at least one character, so
// the loop ends.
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
