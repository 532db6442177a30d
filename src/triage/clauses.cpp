/*
 * Decides whether a piece of mail asks, offers, promises or reports, by matching fixed patterns
 * against the part of the text nearest to a focus. The path is shared: cut_sentences and
 * quote_sentence pick one sentence, cut_clauses divides it, and split_clauses keeps the focus
 * clause plus earlier conditional ones. The four classifiers then apply their patterns to those
 * clauses, and is_report also looks at the whole sentence. The focus clause comes last in the
 * list, and promise_kind and is_report rely on that position.
 */
#include "triage/clauses.h"

#include <array>
#include <cctype>
#include <utility>

#include "core/regex.h"
#include "core/text.h"
#include "triage/words.h"

namespace kelm::triage {

namespace {

// A dash breaks a clause only with white space on both sides, so "follow-up" stays whole. The word
// "then" is part of the break and disappears from the pieces.
constinit const Pattern kClauseBreak(R"re((?i)[,;:]|\s[-–—]\s|\bthen\b)re");
// Anchored at the start, past any leading punctuation and one "and", "but" or "so", so a condition
// in the middle of a clause does not count.
constinit const Pattern kConditionalOpening(
    R"re((?i)^\W*(and\s+|but\s+|so\s+)?(if|once|should|when|whenever|in\s+case|(please\s+)?feel\s+free)\b)re");
// Work that waits for somebody else's approval, or a notice that an update is available; is_report
// treats both as statements of fact.
constinit const Pattern kPendingOnOthers(
    R"re((?i)\b((host|hosts|organi[sz]ers?|admin|administrator|moderator|owner|they|he|she)\s+(needs?|has|have)\s+to\s+(approve|review|confirm|accept)\b|(pending|awaiting)\s+(host\s+|admin\s+|organi[sz]er\s+)?(approval|review|confirmation)\b|(updates?|upgrades?|new\s+versions?)\s+(are\s+|is\s+)?available\b))re");
// States of completion that do not depend on the focus verb, such as "is now live" or "all done".
constinit const Pattern kDoneState(
    R"re((?i)\b((is|are|it['’]s|that['’]s|everything['’]s|everything\s+is)\s+(now\s+|all\s+|finally\s+)?(done|live|complete|completed|finished|sorted|resolved|deployed|published|up\s+and\s+running)\b|(went|gone|is\s+now|are\s+now)\s+live\b|all\s+done\b))re");

// These alternatives are macros because adjacent string literals join at compile time, letting a
// pattern be a constant built from readable parts. The gaps inside phrases are bounded, for
// example to 160 characters, so that two distant words do not pair up. In the "reply" alternative
// the case-insensitive flag is switched off for the keyword: "reply YES to" matches, "reply back
// to" does not.
#define KELM_OFFER_ALTERNATIVES                                                                     \
  R"re(once\s+you(['’]ve|\s+have)?\s+(post(ed)?|publish(ed)?|share[sd]?\s+(it|this|that|the\s+post)|tweet(ed)?|sign(ed)?\s+up|join(ed)?|subscribe[sd]?|upgrade[sd]?|go(ne)?\s+live|went\s+live|launch(ed)?)\b)re" \
  "|" R"re(if\s+you(['’]re|\s+are)\s+(still\s+|at\s+all\s+|ever\s+)?(interested|keen|curious|an?\s+accredited\s+investor)\b)re" \
  "|" R"re(if\s+(still\s+)?interested\b)re" \
  "|" R"re((if|should)\s+you(['’]d|\s+would)?\s+(like|love|wish|want|care)\s+to\s+(invest|join|explore|learn|try|hear|chat|connect|sign\s+up|subscribe|upgrade|participate|take\s+part|be\s+(featured|involved|part)|get\s+(involved|started|featured)|apply|collaborate|partner|discuss|meet|hop\s+on|jump\s+on|grab)\b)re" \
  "|" R"re(should\s+you\s+(wish|want|decide|choose|be\s+interested)\b)re" \
  "|" R"re(click(\s+on)?\s+(this|the|my|that|below|the\s+below)\s+link\b.{0,160}?\bto\s+(schedule|book|grab|pick|find|set\s+up)\b)re" \
  "|" R"re((book|schedule|grab|pick|find|set\s+up)\s+(a\s+|an\s+|some\s+)?(time|slot|call|meeting|chat)\s+(directly\s+|direct\s+)?(on|in|into|via|through|using|from)\s+my\s+(calendar|calendly|cal|booking\s+page|schedule)\b)re" \
  "|" R"re((schedule|book)\s+(a\s+|an\s+)?(meeting|call|time|slot)\s+direct(ly)?\b)re" \
  "|" R"re((please\s+)?feel\s+free\s+to\s+(book|schedule|grab|pick)\b)re" \
  "|" R"re(if\s+you\s+(share|connect|link|sync)\s+your\s+calendar\b)re" \
  "|" R"re(book\s+(a|some)\s+(time|slot)\b)re" \
  "|" R"re(book\s+a\s+call\s+(with\s+(me|us)|on\s+my|in\s+my|via|using|through|here)\b)re" \
  "|" R"re(grab\s+(a|some)\s+time\b)re" \
  "|" R"re(here(['’]s|\s+is)\s+my\s+(calendar|calendly|booking|scheduling)\s+(link|page)\b)re" \
  "|" R"re((you['’]ll|you\s+will)\s+(then\s+|now\s+|also\s+)?be\s+able\s+to\b)re" \
  "|" R"re((will\s+be|get|be)\s+rewarded\b)re" \
  "|" R"re(rewarded\s+with\b)re" \
  "|" R"re((win|earn|get|score)\s+(some\s+)?(cool\s+|sweet\s+|free\s+|exclusive\s+)?(merch|swag)\b)re" \
  "|" R"re((read|check\s+out|look\s+at|watch)\s+(the|this|that|our|my|their)\s+(full\s+|latest\s+|new\s+|recent\s+)?(article|blog(\s+post)?|post|guide|piece|essay|write-?up|newsletter|video|podcast|episode|webinar|story)s?\b)re" \
  "|" R"re(worth\s+(a\s+)?(read|look|watch|listen)\b)re" \
  "|" R"re(here(['’]s|\s+is)\s+(a|the)\s+link\s+to\b)re" \
  "|" R"re((want|need|like)\s+(my|our|some\s+of\s+my)\s+help\b)re" \
  "|" R"re((happy|glad|here|around|available)\s+to\s+help\b)re" \
  "|" R"re(bring\s+me\s+(a|an|your|any|some|whatever)\b.{0,80}?\b(or|drafts?|notes?|ideas?|anything|whatever|nothing)\b)re" \
  "|" R"re(tell\s+me\s+(what|about\s+what)\s+you(['’]re|\s+are)\s+(building|working\s+on|making|up\s+to)\b)re" \
  "|" R"re(reply\s+(with\s+)?(["“”'‘’]\w{1,15}["“”'‘’]|(?-i:[A-Z0-9]{2,12})\s+(to|or|if|for)\b))re" \
  "|" R"re((i|we)(['’]d|\s+would)\s+(also\s+)?(be\s+)?(more\s+than\s+|very\s+|really\s+)?(glad|happy|delighted|keen|pleased|love)\s+to\b)re" \
  "|" R"re((i['’]m|i\s+am|we['’]re|we\s+are)\s+(also\s+|always\s+|more\s+than\s+|very\s+)?(glad|happy|delighted|keen)\s+to\b)re" \
  "|" R"re(^\W*(happy|glad|delighted)\s+to\b)re" \
  "|" R"re((succeeds?|succeed|works?\s+best|wins?|thrives?|pays\s+off|goes\s+well)\s+(only\s+)?(if|when)\s+you\b)re" \
  "|" R"re((the\s+)?(best|founders|teams|companies|startups)\s+(who|that)\s+win\b)re"

// Overlaps with the offers on purpose of order: kind_of tries offers first, so "if you'd like to
// join" is an offer while a bare "if you'd like" ends up here.
#define KELM_SOFT_CONDITION_ALTERNATIVES                                                            \
  R"re(if\s+you(['’]d|\s+would)\s+(like|prefer|rather|care|want)\b)re" \
  "|" R"re(if\s+you\s+(want|wish|prefer|like|choose|decide|fancy)\b)re" \
  "|" R"re(if\s+you(['’]re|\s+are)\s+(okay|ok|happy|comfortable|satisfied|fine)\s+with\b)re" \
  "|" R"re(if\s+you(['’]re|\s+are)\s+(ready|up\s+for)\b)re" \
  "|" R"re((when|whenever)\s+you(['’]re|\s+are)\s+ready\b)re" \
  "|" R"re(should\s+you\s+(require|need|have|like|prefer)\b)re" \
  "|" R"re((please\s+)?feel\s+free\s+to\b)re" \
  "|" R"re(in\s+case\s+you\s+(want|wish|need|would\s+like|['’]d\s+like)\b)re" \
  "|" R"re(if\s+you\s+need\b)re" \
  "|" R"re(if\s+you\s+have\s+(any\s+)?(further\s+|more\s+|other\s+)?(questions?|concerns?|queries)\b)re" \
  "|" R"re(if\s+you\s+no\s+longer\b)re" \
  "|" R"re(if\s+you\s+(did\s*n[o'’]?t|did\s+not|were\s*n[o'’]?t|were\s+not)\b)re" \
  "|" R"re(if\s+you\s+have\s*n[o'’]?t\s+(requested|authori[sz]ed|performed|initiated|signed\s+up)\b)re" \
  "|" R"re(if\s+(this|it)\s+(was\s*n[o'’]?t|was\s+not)\s+you\b)re" \
  "|" R"re(if\s+(it\s+)?(helps|useful|helpful)\b)re"

// Any hit makes is_report answer false, so adding a word here narrows what counts as a report. The
// word lists carry their own boundaries because the question mark needs none.
#define KELM_ASK_OR_HEDGE_ALTERNATIVES                                                              \
  R"re(\?)re" \
  "|" R"re(\b(please|kindly|pls|can\s+you|could\s+you|would\s+you|will\s+you|let\s+(me|us)\s+know|make\s+sure|remember\s+to|don['’]?t\s+forget|need\s+you|want\s+you|you\s+(need|must|should|have)\s+to)\b)re" \
  "|" R"re(\b(if|once|unless|until|when|whenever|as\s+soon\s+as)\b)re" \
  "|" R"re(\b(impression|possibly|perhaps|maybe|not\s+sure|unsure|thought|think|believe|supposed\s+to|meant\s+to|should\s+have|might|may\s+have|apparently|seem(s|ed)?|but\s+not|or\s+not|not\s+yet|yet\s+to)\b)re"

// A plain "please" is absent, so "Please send the deck" is not a request in the sense of
// ask_or_offer.
#define KELM_POLITE_REQUEST_ALTERNATIVES                                                            \
  R"re((could|can|would|will)\s+(you|we)\b)re" \
  "|" R"re((i|we)\s+(wanted|want|would\s+like|['’]d\s+like|was\s+wondering|were\s+wondering|am\s+wondering|wonder)\s+(to\s+(ask|check|see|know)\s+)?(if|whether)\b)re" \
  "|" R"re((wanted|want)\s+to\s+(ask|check)\s+(if|whether|when|what)\b)re" \
  "|" R"re(are\s+you\s+(available|free|around|open|able|okay|ok|happy|interested|up\s+for|still\s+(available|free|interested|up\s+for))\b)re" \
  "|" R"re(do\s+you\s+(have|know|want|mind|think|prefer|need)\b)re" \
  "|" R"re(does\s+.{1,40}?\s+work\s+for\s+you\b)re" \
  "|" R"re((would|will)\s+it\s+be\s+possible\b)re" \
  "|" R"re(is\s+it\s+possible\b)re" \
  "|" R"re(let\s+(me|us)\s+know\s+(if|whether|when|what|which|how)\b)re" \
  "|" R"re(shall\s+we\b)re"

// Phrases in which the writer would do the work. They overrule a polite request: "Would you like
// me to send it?" matches both sets, and ask_or_offer then answers false.
#define KELM_WRITER_OFFER_ALTERNATIVES                                                              \
  R"re((would|do)\s+you\s+(like|want)\s+(me|us)\s+to\b)re" \
  "|" R"re((can|could|shall|should|may)\s+(i|we)\s+(send|share|forward|introduce|connect|loop|set\s+up|get|prepare|draft|follow|give|put|make)\b)re" \
  "|" R"re((i|we)\s+(could|can|would|will)\s+(send|share|forward|introduce|connect|loop|set\s+up|get|prepare|draft|follow|give|put|make)\b)re" \
  "|" R"re((i|we)(['’]ll|\s+will|\s+shall)\s+\w+)re"

// First person singular only; "we'll" counts as a writer's offer instead. The verbs after "let me"
// are a closed list, which keeps "let me know" from reading as a promise.
#define KELM_PROMISE_ALTERNATIVES                                                                   \
  R"re(i(['’]ll|\s+will|\s+shall)\s+\w+)re" \
  "|" R"re(i(['’]m|\s+am)\s+(going\s+to|gonna)\s+\w+)re" \
  "|" R"re(i\s+can\s+have\s+(it|this|that|them|these|those|the)\b)re" \
  "|" R"re(let\s+me\s+(get|send|check|look|take|see|find|share|put|draft|prepare|follow|circle|loop|review|work|dig|sort|pull|ask|confirm|update|fix|handle|try|set|book|schedule|arrange|forward|reach|chase|grab|run|do|make|write|investigate|figure)\b)re"

#define KELM_NEED_FROM_READER_ALTERNATIVES                                                          \
  R"re(\bi(['’]ll|\s+will|\s+shall)\s+(need|want|require|expect|wait|be\s+(waiting|needing|expecting|looking))\b)re" \
  "|" R"re(\bi(['’]d|\s+would)\s+(like|love|want|need|appreciate)\b)re" \
  "|" R"re(\b(need|want|like|love|ask|asking|require|expect|trust|count\s+on|rely\s+on|wait\s+for|waiting\s+for|await|awaiting|hear\s+from|look\s+forward\s+to)\s+(you|your)\b)re" \
  "|" R"re(\byou\s+to\b)re" \
  "|" R"re(\b(once|when|whenever|after|as\s+soon\s+as|until|till|if|unless|before)\s+(you|your)\b)re" \
  "|" R"re(\?)re"

// Rows with fewer than three forms leave the remaining views empty, and done_forms skips those.
struct DoneForms {
  std::string_view verb;
  std::array<std::string_view, 3> forms;
};

// Verbs whose finished forms cannot be built by adding an ending, plus some regular ones with
// chosen forms, such as "launch" with "live". Keys are lower case, as the lookup is exact. The
// array size must follow the rows: one row too many does not compile, one too few silently leaves
// an empty row.
constexpr std::array<DoneForms, 34> kDoneForms = {{
    {"send", {"sent"}},         {"make", {"made"}},
    {"do", {"done", "did"}},    {"write", {"written", "wrote"}},
    {"set", {"set"}},           {"put", {"put"}},
    {"get", {"got", "gotten"}}, {"build", {"built"}},
    {"pay", {"paid"}},          {"give", {"given", "gave"}},
    {"take", {"taken", "took"}}, {"buy", {"bought"}},
    {"find", {"found"}},        {"bring", {"brought"}},
    {"run", {"ran", "run"}},    {"begin", {"begun", "began"}},
    {"choose", {"chosen", "chose"}}, {"draw", {"drawn", "drew"}},
    {"lead", {"led"}},          {"leave", {"left"}},
    {"meet", {"met"}},          {"read", {"read"}},
    {"sell", {"sold"}},         {"tell", {"told"}},
    {"think", {"thought"}},     {"forward", {"forwarded"}},
    {"upload", {"uploaded"}},   {"ship", {"shipped"}},
    {"hold", {"held"}},         {"show", {"shown", "showed"}},
    {"sign", {"signed"}},       {"launch", {"launched", "live"}},
    {"complete", {"completed", "complete", "done"}}, {"finish", {"finished", "done"}},
}};

// Index of the piece sharing the most words with the focus; ties and all-zero go to the earliest.
std::size_t best_piece(const std::vector<std::string>& pieces, std::string_view focus) {
  // The strict comparison below keeps the earliest piece on a tie. An empty list gives 0, which is
  // no valid index, so callers must pass at least one piece.
  const auto f = word_set(focus);
  std::size_t best = 0;
  std::size_t best_overlap = 0;
  for (std::size_t i = 0; i < pieces.size(); ++i) {
    const std::size_t shared = overlap(word_set(pieces[i]), f);
    if (shared > best_overlap) {
      best = i;
      best_overlap = shared;
    }
  }
  return best;
}

// Tests from the strongest kind down, since one piece can match both patterns.
OfferKind kind_of(std::string_view piece) {
  if (kOfferPattern.matches(piece)) return OfferKind::kOffer;
  if (kSoftConditionPattern.matches(piece)) return OfferKind::kConditional;
  return OfferKind::kPlain;
}

// Bytes from 0x80 up are copied bare so that a multi-byte UTF-8 character is not split by a
// backslash. The cast to unsigned char is needed because isalnum is undefined for negative values.
std::string escape_for_pattern(std::string_view text) {
  std::string out;
  for (char c : text) {
    const auto b = static_cast<unsigned char>(c);
    if (b < 0x80 && !std::isalnum(b)) out.push_back('\\');
    out.push_back(c);
  }
  return out;
}

// A listed verb returns its row alone. Otherwise the usual spellings are guessed together: "plan"
// gives "planed", "pland" and "planned", and "apply" also gives "applied". Surplus guesses just
// add alternatives that ordinary text rarely contains. The verb must not be empty, because its
// last character is read.
std::vector<std::string> done_forms(const std::string& verb) {
  for (const auto& row : kDoneForms) {
    if (row.verb != verb) continue;
    std::vector<std::string> forms;
    for (auto form : row.forms) {
      if (!form.empty()) forms.emplace_back(form);
    }
    return forms;
  }
  std::vector<std::string> forms = {verb + "ed", verb + "d"};
  if (verb.back() == 'y') forms.push_back(verb.substr(0, verb.size() - 1) + "ied");
  forms.push_back(verb + verb.back() + "ed");
  return forms;
}

}  // namespace

// The shared prefix adds case-insensitive matching and a word boundary before the group, so the
// alternatives need not repeat either.
constinit const Pattern kOfferPattern("(?i)\\b(" KELM_OFFER_ALTERNATIVES ")");
constinit const Pattern kSoftConditionPattern("(?i)\\b(" KELM_SOFT_CONDITION_ALTERNATIVES ")");
// No leading boundary here, nor in kNeedFromReaderPattern: it would stop the question mark from
// matching after a space or other punctuation.
constinit const Pattern kAskOrHedgePattern("(?i)(" KELM_ASK_OR_HEDGE_ALTERNATIVES ")");
constinit const Pattern kPoliteRequestPattern("(?i)\\b(" KELM_POLITE_REQUEST_ALTERNATIVES ")");
constinit const Pattern kWriterOfferPattern("(?i)\\b(" KELM_WRITER_OFFER_ALTERNATIVES ")");
constinit const Pattern kPromisePattern("(?i)\\b(" KELM_PROMISE_ALTERNATIVES ")");
constinit const Pattern kNeedFromReaderPattern("(?i)(" KELM_NEED_FROM_READER_ALTERNATIVES ")");
// Ends with an open group, so it is not a complete pattern by itself; is_report appends the verb
// forms and the closing bracket.
const std::string_view kDoneVerbPrefix =
    R"re((?i)\b(has|have|had|is|are|was|were|i|we|they|i['’]ve|we['’]ve|they['’]ve)\s+((now|already|just|all|finally|successfully|also)\s+)*(been\s+)?((now|already|just|successfully|also)\s+)*()re";

std::string_view to_string(OfferKind kind) {
  switch (kind) {
    case OfferKind::kOffer: return "offer";
    case OfferKind::kConditional: return "conditional";
    case OfferKind::kPlain: return "plain";
  }
  return "plain";
}

std::string quote_sentence(std::string_view text, std::string_view focus) {
  const auto pieces = cut_sentences(text);
  // Text made of white space alone has no sentence and comes back untouched, so the caller still
  // gets something to match.
  if (pieces.empty()) return std::string(text);
  return pieces[best_piece(pieces, focus)];
}

std::vector<std::string> cut_sentences(std::string_view text) {
  std::vector<std::string> out;
  std::size_t start = 0;
  // Runs one step past the last character so that a tail without a closing mark is also emitted.
  // No space is required after a mark: "v1.2" yields "v1." and "2".
  for (std::size_t i = 0; i <= text.size(); ++i) {
    if (i == text.size() || text[i] == '.' || text[i] == '!' || text[i] == '?' || text[i] == '\n') {
      const std::size_t end = i == text.size() ? i : i + 1;
      std::string piece = trim(text.substr(start, end - start));
      if (!piece.empty()) out.push_back(std::move(piece));
      start = end;
    }
  }
  return out;
}

// Works on the gaps between breaks. In "send the deck, then call" the comma and "then" are two
// breaks with a lone space between them, which trims to nothing and is skipped. If the search
// itself fails, the whole sentence is kept as one clause.
std::vector<std::string> cut_clauses(std::string_view sentence) {
  const std::string s(sentence);
  std::vector<std::string> clauses;
  std::size_t start = 0;
  auto breaks = kClauseBreak.regex().find_all(s);
  if (breaks) {
    for (const auto& m : *breaks) {
      std::string piece = trim(std::string_view(s).substr(start, m.span().begin - start));
      if (!piece.empty()) clauses.push_back(std::move(piece));
      start = m.span().end;
    }
  }
  std::string last = trim(std::string_view(s).substr(std::min(start, s.size())));
  if (!last.empty()) clauses.push_back(std::move(last));
  // Guarantees at least one clause, which split_clauses needs when it indexes the list: ",;" comes
  // back as itself.
  if (clauses.empty()) return {s};
  return clauses;
}

std::vector<std::string> split_clauses(std::string_view text, std::string_view focus) {
  const std::vector<std::string> clauses = cut_clauses(quote_sentence(text, focus));
  const std::size_t focus_at = best_piece(clauses, focus);
  std::vector<std::string> out;
  // Looks only at clauses before the focus. In "Send the deck, if you like" the condition follows
  // the focus clause and is left out, so it does not soften the result.
  for (std::size_t i = 0; i < focus_at; ++i) {
    if (kConditionalOpening.matches(clauses[i])) out.push_back(clauses[i]);
  }
  out.push_back(clauses[focus_at]);
  return out;
}

OfferKind offer_kind(std::string_view text, std::string_view focus) {
  // Starts from the focus itself, so its own wording can lower the kind even when the text is
  // plain. Taking the minimum depends on the enum's order: for "If you'd like, we can send the
  // deck" the first clause is conditional, the second plain, and conditional wins.
  OfferKind lowest = kind_of(focus);
  for (const auto& clause : split_clauses(text, focus)) lowest = std::min(lowest, kind_of(clause));
  return lowest;
}

// The request and the writer's offer may sit in different clauses; an offer in one of them still
// cancels the request in another.
bool ask_or_offer(std::string_view text, std::string_view focus) {
  const auto clauses = split_clauses(text, focus);
  bool request = false;
  for (const auto& c : clauses) request = request || kPoliteRequestPattern.matches(c);
  if (!request) return false;
  for (const auto& c : clauses) {
    if (kWriterOfferPattern.matches(c)) return false;
  }
  return true;
}

bool promise_kind(std::string_view text, std::string_view focus) {
  const auto clauses = split_clauses(text, focus);
  for (const auto& c : clauses) {
    if (kNeedFromReaderPattern.matches(c)) return false;
  }
  const std::string& k = clauses.back();
  auto found = kPromisePattern.find(k);
  if (!found) return false;
  // Splits the focus clause where the promise begins and compares how much of the focus lies on
  // either side. The action has to be mentioned after the promise at least as much as before it,
  // and not be missing there; otherwise the promise concerns something else.
  const std::size_t p = found->span().begin;
  const auto f = word_set(focus);
  const std::size_t before = overlap(word_set(std::string_view(k).substr(0, p)), f);
  const std::size_t after = overlap(word_set(std::string_view(k).substr(p)), f);
  return after >= before && after > 0;
}

bool is_report(std::string_view text, std::string_view focus) {
  const std::string s = quote_sentence(text, focus);
  // Must come before the positive tests, since "Have you sent the invoice?" would otherwise risk
  // being read as news that it was sent.
  if (kAskOrHedgePattern.matches(s)) return false;
  // Takes the first word of the focus as the verb, stepping over one leading "to" or "please": "to
  // review the report" gives "review".
  const auto runs = alnum_runs(focus);
  std::string verb;
  if (!runs.empty()) {
    verb = to_lower(runs[0]);
    if ((verb == "to" || verb == "please")) verb = runs.size() > 1 ? to_lower(runs[1]) : "";
  }
  // The length test also protects done_forms from an empty verb, which arises when the focus has
  // no words or consists of "please" alone.
  if (char_count(verb) >= 2) {
    // For "Send the invoice" the finished pattern accepts "have already sent", because auxiliaries
    // and adverbs come from the prefix and "sent" from the table. The closing boundary stops a
    // form from matching the start of a longer word.
    std::string pattern(kDoneVerbPrefix);
    bool first = true;
    for (const auto& form : done_forms(verb)) {
      if (!first) pattern += "|";
      pattern += escape_for_pattern(form);
      first = false;
    }
    pattern += ")\\b";
    auto compiled = Regex::compile(pattern);
    // A pattern that fails to compile or to run is not an error for the caller; the fixed patterns
    // below still decide.
    if (compiled) {
      auto matched = compiled->matches(s);
      if (matched && *matched) return true;
    }
  }
  if (kPendingOnOthers.matches(s)) return true;
  // Limited to the focus clause, so a "done" said about another matter in the same sentence does
  // not count.
  return kDoneState.matches(split_clauses(text, focus).back());
}

}  // namespace kelm::triage
