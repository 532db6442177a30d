#include "triage/screens.h"

#include <glib.h>

#include <charconv>

#include "core/build_settings.h"
#include "core/regex.h"
#include "core/secret_scrub.h"
#include "core/text.h"
#include "triage/clauses.h"
#include "triage/parties.h"
#include "triage/words.h"

namespace kelm::triage {

namespace {

constinit const Pattern kSecurityAlert(kSecurityAlertPattern);
constinit const Pattern kUpsell(
    R"re((?i)\b(you (may|might) (want|wish|like) to|consider (an? |the )?upgrad\w*|we (recommend|suggest|encourage)|we'd (recommend|suggest)|(it is|it's) recommended|you can (choose|opt) to|tips (to|for)|feel free to)\b)re");
constinit const Pattern kFailure(
    R"re((?i)\b(fail(s|ed|ure|ing)?|unsuccessful|declin(e|ed|ing)|reject(ed)?|bounced|unpaid|overdue|past due|outstanding|expir(e|es|ed|ing|y|ation)|lapse[sd]?|suspend(ed|ing)?|terminat(e|ed|ion)|deactivat\w*|locked|lock (your|the) account|disabled|revoked?|stop(s|ped)? working|no longer work\w*|interrupt(ed|ion|ions)?|los(e|ing) access|grace period|deadline|vulnerab\w*|new order|order #|\d+\s+(hours?|days?)\s+left|unable|(weren'?t|wasn'?t|were not|was not) able|couldn'?t|could not|(is|are|now|becomes?) due|due (on|by|in|today|tomorrow|date|\w+day)|(amount|balance|payment|invoice) due|rotate (your|the) (api )?(keys?|tokens?|credentials|secrets?))\b)re");

constinit const Pattern kLink(R"re((?i)(https?://|www\.)\S+|mailto:\S+)re");
constinit const Pattern kIsoDateKey(R"re(\b(\d{4})-(\d{2})-(\d{2}))re");
constinit const Pattern kMonthDayKey(
    R"re((?i)\b(jan|feb|mar|apr|may|jun|jul|aug|sep|oct|nov|dec)[a-z]*\.?\s+(\d{1,2})\b)re");
constinit const Pattern kSlashDateKey(R"re(\b(\d{1,2})/(\d{1,2})(?:/(\d{2,4}))?\b)re");
constinit const Pattern kHelpOffer(
    R"re((?i)^\W*((should|if)\s+you\s+(require|need|have)\s+(any\s+)?(further\s+|more\s+|additional\s+|other\s+)?(information|questions?|queries|query|assistance|help|clarifications?|concerns?|issues?|problems?|feedback)|for\s+(any\s+)?(further\s+|more\s+|additional\s+)?(information|questions?|queries|query|assistance|help|support|clarifications?|concerns?)\b|(please\s+)?(feel\s+free|do\s*n[o'’]?t\s+hesitate)\s+to|in\s+case\s+(you\s+have\s+any|of\s+any)\s+(questions?|queries|query|concerns?|issues?)))re");
constinit const Pattern kNoReply(
    R"re((?i)\b((please\s+|kindly\s+)?do\s*n[o'’]?t\s+(reply|respond)\s+(to\s+)?(this|directly)|(please|kindly)\s+(do\s*n[o'’]?t|never)\s+(reply|respond)|auto(matic(ally)?)?[\s-]?generated\s+(e-?mail|message|notification)|(this|the)\s+(mailbox|inbox|e-?mail\s+address|address)\s+is\s+(not\s+monitored|unmonitored|unattended)|please\s+ignore\s+this\s+(e-?mail|message)|delete\s+(this|the)\s+(e-?mail|message|communication)))re");
constinit const Pattern kSocialTerms(
    R"re((?i)\b((follow|like|join|find|connect\s+with)\s+(us|\w+)\s+on\s+(facebook|twitter|x|instagram|linkedin|youtube|tiktok|threads|social(\s+media)?)\b|(read|view|see|review)\s+(our\s+(full\s+)?|the\s+full\s+)(terms|privacy|promo(tion(al)?)?\s+terms|offer\s+terms|policy|policies)\b|(terms\s+(&|and)\s+conditions|t\s*&\s*cs?)\s+apply\b))re");
constinit const Pattern kDisclaimer(
    R"re((?i)\b(not\s+the\s+(intended\s+)?(recipient|addressee)|intended\s+(solely|only|exclusively)\s+for\s+the\s+(use\s+of\s+the\s+)?(addressee|intended|named|individual|person|recipient)|(received|got)\s+this\s+(e-?mail|message|communication|transmission)\s+(by\s+mistake|in\s+error)|notify\s+the\s+sender\s+(immediately|at\s+once|by\s+(return|reply))|(strictly\s+)?prohibited\s+(to|from)\s+(read|cop|us|disclos|distribut|dissem|print|forward)|(disclosure|copying|distribution|dissemination)\b[^.]{0,80}\b(is|are)\s+(strictly\s+)?prohibited|(e-?mail|message|communication|transmission)\s+(\([^)]{0,40}\)\s+)?(and\s+(any|all)\s+(of\s+its\s+)?(attachments?|files?)[^.]{0,40}?\s+)?(is|are|may\s+be|may\s+contain|contains?)\s+(strictly\s+)?(confidential|privileged)|if\s+(you|this|it)\s+(did|do|does|have|has|had|was|were)\s*n[o'’]?t\s+(\w+\s+){0,2}?(make|made|perform(ed)?|authori[sz]ed?|initiated?|request(ed)?|carr(y|ied)\s+out|recogni[sz]e|attempt(ed)?|placed?|generated?|order(ed)?|sign(ed)?\s+up\s+for)\s+(this|these|that|such)\b|if\s+(this|it)\s+was\s*n[o'’]?t\s+you\b|if\s+you\s+did\s*n[o'’]?t\s+(sign\s+up|create\s+(an|this)\s+account)|click\s+here\s+to\s+unsubscribe|unsubscribe\s+(here|from\s+(this|these|our|all|future))|to\s+unsubscribe,?\s+(click|visit|go|use|follow)|to\s+stop\s+receiving|opt[\s-]out\s+of\s+(these|future|our|all)|(update|manage|change)\s+your\s+(e-?mail\s+|notification\s+|subscription\s+|communication\s+|mailing\s+)?preferences|you\s+(are|'re|’re)\s+receiving\s+this|view\s+(this|it|the)\s+(e-?mail\s+)?in\s+(your\s+|a\s+)?(web\s+)?browser|questions\?\s*(just\s+)?(reply|respond|hit\s+reply|write\s+back)\b|(just\s+)?(reply|respond)\s+to\s+this\s+e-?mail\s+if\s+you\s+have\s+(any\s+)?(questions?|queries|concerns?)|(our|the)\s+((customer\s+)?(support|success|care|help)\s+)?team\s+is\s+(always\s+)?(here|happy|ready|available|standing\s+by)\s+to\s+help))re");
constinit const Pattern kSupportTicket(
    R"re((?i)\b(open\s+a\s+(support\s+)?ticket|submit\s+a\s+(support\s+)?(ticket|request)|(contact|reach\s+out\s+to|email|write\s+to|get\s+in\s+touch\s+with)\s+(our|the)\s+((customer\s+)?(support|success|care|help)(\s+desk)?|help\s*desk)(\s+team)?\b))re");
constinit const Pattern kFooterContinuation(
    R"re((?i)^((and|or)\s+(we|our|someone|a\s+member|one\s+of\s+us)|(if|when)\s+you\s+(have|need)|(and|or)\s+(open|submit|contact)|(and|to)\s+let\s+us\s+know))re");
constinit const Pattern kHitReply(
    R"re((?i)(^\W*|\bjust\s+)(hit\s+reply|(reply|respond)\s+to\s+this\s+e-?mail)\s*(?P<rest>.*)$)re");

bool has_alnum(std::string_view text) { return !alnum_runs(text).empty(); }

// Leading commas, hyphens and em dashes off, with white space trimmed on both sides.
std::string strip_leading_dashes(std::string_view text) {
  std::string t = trim(text);
  std::string_view rest = t;
  while (true) {
    if (rest.starts_with(",") || rest.starts_with("-")) {
      rest.remove_prefix(1);
    } else if (rest.starts_with("\u2014")) {
      rest.remove_prefix(3);
    } else {
      break;
    }
  }
  return trim(rest);
}

// Runs of letters (digits and everything else separate them) of at least two characters.
std::size_t letter_runs(std::string_view raw) {
  const std::string text = make_valid_utf8(raw);
  std::size_t runs = 0;
  std::size_t length = 0;
  for (const char* p = text.data(); p < text.data() + text.size(); p = g_utf8_next_char(p)) {
    const gunichar c = g_utf8_get_char(p);
    if (c < 0x80 ? g_ascii_isalpha(static_cast<char>(c)) : g_unichar_isalpha(c)) {
      ++length;
      continue;
    }
    if (length >= 2) ++runs;
    length = 0;
  }
  if (length >= 2) ++runs;
  return runs;
}

std::string strip_zeros(std::string_view digits) {
  std::size_t i = 0;
  while (i < digits.size() && digits[i] == '0') ++i;
  return std::string(digits.substr(i));
}

}  // namespace

bool failure_or_upsell(std::string_view quote, std::string_view subject) {
  // The security rule is the first alert rule, so any earlier match ends the walk itself.
  if (kSecurityAlert.matches(subject)) return true;
  if (kSecurityAlert.matches(quote)) return true;
  if (kUpsell.matches(quote)) return true;
  if (kFailure.matches(quote)) return false;
  return !kFailure.matches(subject);
}

std::string update_notice_domain() { return "updates." + ascii_lower(build::kMakerDomain); }

bool lowercase_words(std::string_view sender) {
  const std::string trimmed = trim(sender);
  const auto at = trimmed.rfind('@');
  const std::string domain = ascii_lower(at == std::string::npos ? trimmed : trimmed.substr(at + 1));
  const std::string notices = update_notice_domain();
  return domain == notices || domain.ends_with("." + notices);
}

bool is_promo_footer(std::string_view text) { return kSocialTerms.matches(text); }

bool is_boilerplate(std::string_view text) {
  const std::string t = trim(text);
  if (kDisclaimer.matches(t)) return true;
  if (kHelpOffer.matches(t)) return true;
  if (kNoReply.matches(t)) return true;
  if (kSupportTicket.matches(t)) return true;
  if (auto hit = kHitReply.find(t)) {
    auto span = hit->group("rest");
    const std::string rest = strip_leading_dashes(span ? span->of(t) : std::string_view());
    if (!has_alnum(rest)) return true;
    if (kFooterContinuation.matches(rest)) return true;
  }
  if (kLink.matches(t)) {
    auto without = kLink.regex().replace_all(t, " ");
    if (without && letter_runs(*without) < 3) return true;
  }
  return is_promo_footer(t);
}

std::optional<ledger::AgeGuard> recheck_reason(const ledger::AgeCandidate& o,
                                               const std::vector<std::string>& owners) {
  using ledger::AgeGuard;
  const std::string& quote = o.evidence_quote;
  const std::string& action = o.action_text;
  if (scrub_codes_and_passwords(quote) || scrub_codes_and_passwords(action)) {
    return AgeGuard::kSecret;
  }
  const bool notices = o.from_email && lowercase_words(*o.from_email);
  const bool machine = strip_token_punctuation(o.owed_by, owners);
  using mailtext::NoiseClass;
  if (o.noise_class == NoiseClass::kTransactional) {
    if (failure_or_upsell(quote, o.subject.value_or("")) || machine || notices) {
      return AgeGuard::kStake;
    }
  } else if (machine || notices) {
    return AgeGuard::kStake;
  }
  if (is_boilerplate(quote)) return AgeGuard::kBoilerplate;
  if (offer_kind(quote, action) == OfferKind::kOffer) return AgeGuard::kOffer;
  if (is_report(quote, action)) return AgeGuard::kReport;
  if (lacks_debtor(o.owed_by, owners)) return AgeGuard::kDebtor;
  if (o.noise_class == NoiseClass::kNotification || o.noise_class == NoiseClass::kMarketing ||
      o.noise_class == NoiseClass::kCalendar) {
    return AgeGuard::kNotAPerson;
  }
  return std::nullopt;
}

std::vector<std::set<std::string>> date_keys(std::string_view text) {
  std::vector<std::set<std::string>> keys;
  if (auto found = kIsoDateKey.regex().find_all(text)) {
    for (const auto& m : *found) {
      keys.push_back(
          {strip_zeros(m.group_text(2, text)) + "/" + strip_zeros(m.group_text(3, text))});
    }
  }
  if (auto found = kSlashDateKey.regex().find_all(text)) {
    for (const auto& m : *found) {
      const std::string a = strip_zeros(m.group_text(1, text));
      const std::string b = strip_zeros(m.group_text(2, text));
      keys.push_back({a + "/" + b, b + "/" + a});
    }
  }
  if (auto found = kMonthDayKey.regex().find_all(text)) {
    for (const auto& m : *found) {
      static constexpr std::string_view kMonths[] = {"jan", "feb", "mar", "apr", "may", "jun",
                                                     "jul", "aug", "sep", "oct", "nov", "dec"};
      const std::string name = ascii_lower(m.group_text(1, text));
      for (std::size_t i = 0; i < 12; ++i) {
        if (name == kMonths[i]) {
          keys.push_back({std::to_string(i + 1) + "/" + strip_zeros(m.group_text(2, text))});
        }
      }
    }
  }
  return keys;
}

KeptLines drop_unsupported_lines(std::string_view answer, std::string_view source) {
  std::set<std::string> supported;
  for (auto& set : date_keys(source)) supported.insert(set.begin(), set.end());
  KeptLines out;
  std::size_t start = 0;
  bool first = true;
  while (start <= answer.size()) {
    std::size_t end = answer.find('\n', start);
    if (end == std::string_view::npos) end = answer.size();
    std::string_view raw = answer.substr(start, end - start);
    if (raw.ends_with('\r')) raw.remove_suffix(1);
    const std::string line = trim(raw);
    start = end + 1;
    if (line.empty()) continue;
    bool unsupported = false;
    for (const auto& mention : date_keys(line)) {
      bool any = false;
      for (const auto& key : mention) any = any || supported.count(key) > 0;
      unsupported = unsupported || !any;
    }
    if (unsupported) {
      ++out.dropped;
      continue;
    }
    if (!first) out.text += '\n';
    out.text += line;
    first = false;
  }
  return out;
}

}  // namespace kelm::triage
