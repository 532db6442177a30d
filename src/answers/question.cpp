/*
 * Turns a typed question into an Intent, or into a refusal that says why, using fixed patterns.
 * parse_question normalises the text, turns away joined, long and action requests, then walks a
 * table of anchored patterns in order. A matching row passes its named captures to a builder,
 * which makes the Intent or refuses; after a refusal later rows still get their chance. All
 * threads share one table, built on first use, and each row compiles its own pattern when a
 * question first needs it.
 */
#include "answers/question.h"

#include <array>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "core/regex.h"
#include "core/text.h"

namespace kelm::answers {

namespace {

using K = IntentKind;

// --- Normalisation --------------------------------------------------------------------------

constexpr std::array<std::string_view, 25> kLeadingFillers = {
    "hey kelm,", "hey kelm", "hi kelm,",     "hi kelm",     "ok kelm,",       "ok kelm",
    "okay kelm,", "okay kelm", "kelm,",      "kelm:",       "kelm -",         "please",
    "can you",   "could you", "would you",   "will you",    "do you know",    "tell me",
    "quick question:", "quick question", "quickly", "just", "so",             "hey",
    "hi"};
// Entries of one character are punctuation and come off wherever they end the text. Longer ones
// must be the whole text or follow a space. Punctuation stands first so that "sarah right now?"
// loses the mark and then the words within one pass.
constexpr std::array<std::string_view, 11> kTrailingFillers = {
    "?", ".", "!", "please", "right now", "at the moment", "currently", "thanks", "thank you",
    "pls", "plz"};
// Keys are in lower case with straight apostrophes, because normalise_question has brought the
// text to that form before it looks here. The question patterns are written for the long forms. A
// possessive such as "sarah's" has no entry and stays as it is for the patterns and capture_who.
constexpr std::array<std::pair<std::string_view, std::string_view>, 33> kContractions = {{
    {"what's", "what is"},     {"who's", "who is"},         {"when's", "when is"},
    {"where's", "where is"},   {"how's", "how is"},         {"there's", "there is"},
    {"that's", "that is"},     {"it's", "it is"},           {"i'm", "i am"},
    {"i've", "i have"},        {"i'd", "i would"},          {"i'll", "i will"},
    {"haven't", "have not"},   {"hasn't", "has not"},       {"hadn't", "had not"},
    {"didn't", "did not"},     {"doesn't", "does not"},     {"don't", "do not"},
    {"isn't", "is not"},       {"aren't", "are not"},       {"wasn't", "was not"},
    {"weren't", "were not"},   {"can't", "cannot"},         {"won't", "will not"},
    {"wouldn't", "would not"}, {"shouldn't", "should not"}, {"you've", "you have"},
    {"you're", "you are"},     {"we're", "we are"},         {"they've", "they have"},
    {"who've", "who have"},    {"whats", "what is"},        {"whos", "who is"},
}};
// Signs of more than one request, or of quoted and linked text. The words carry a space on each
// side, so "android" does not count as "and". Single marks count anywhere, so one comma left
// inside the question is enough for a refusal.
constexpr std::array<std::string_view, 10> kJoiningMarks = {
    ",", ";", " and ", " then ", " because ", " but ", " or ", "\"", "http://", "https://"};
// Looked for anywhere in the text, and needed beside the two schemes above because a link is often
// typed without one.
constexpr std::string_view kLinkStart = "www.";
// The highest count still accepted: 14 words pass and 15 are refused. Contractions are already
// expanded when the count is made, so "what's" weighs two words.
constexpr std::size_t kMostWords = 14;

// The search goes on behind the inserted text, so a replacement that contains the searched text is
// not replaced again. The searched text must not be empty, since an empty one is found at each
// position and the loop would not end.
std::string replace_all(std::string text, std::string_view from, std::string_view to) {
  for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
  return text;
}

// One pass of the fillers and the leading marks over the text.
std::string filler_pass(std::string text) {
  // Each filler is tried once, in list order, on the text the earlier ones left. "please can you"
  // loses both parts in one pass, but "so please" loses only "so", because "please" was tried
  // before it; normalise_question repeats the pass for such cases.
  for (std::string_view filler : kLeadingFillers) {
    if (!text.starts_with(filler)) continue;
    const bool whole = text.size() == filler.size();
    const char next = whole ? '\0' : text[filler.size()];
    const char last = filler.back();
    // A filler must end at a word boundary, or "so" would eat the start of "sort" and "hi" the
    // start of "history". Fillers that end in their own mark need no boundary, so "kelm:what"
    // works without a space.
    if (whole || next == ' ' || next == ',' || next == ':' || last == ':' || last == ',' ||
        last == '-') {
      text = trim_start(std::string_view(text).substr(filler.size()));
    }
  }
  for (std::string_view filler : kTrailingFillers) {
    // Length decides which rule applies: a mark may touch the word before it, a word may not.
    const bool punctuation = filler.size() == 1;
    bool strip = false;
    std::size_t cut = filler.size();
    if (punctuation) {
      strip = text.ends_with(filler);
    } else if (text == filler) {
      strip = true;
    } else if (text.ends_with(filler) && text.size() > filler.size() &&
               text[text.size() - filler.size() - 1] == ' ') {
      // The space before the filler shows that it is a separate word and not the tail of a longer
      // one.
      strip = true;
    }
    if (strip) text = trim_end(std::string_view(text).substr(0, text.size() - cut));
  }
  // A removed filler can leave its separator behind: "please, what is new" becomes ", what is new"
  // in the loop above. The marks are skipped together with the spaces between them.
  std::size_t marks = 0;
  while (marks < text.size() &&
         (text[marks] == ' ' || text[marks] == ',' || text[marks] == '-' || text[marks] == ':')) {
    ++marks;
  }
  return trim(std::string_view(text).substr(marks));
}

// Splits at each single space and returns views into the text, which must outlive them. Nothing is
// dropped: two spaces in a row give an empty word, and an empty text gives one empty word. Callers
// deal with those themselves.
std::vector<std::string_view> words_of(std::string_view text) {
  std::vector<std::string_view> words;
  std::size_t at = 0;
  // The comparison includes the end, so that an empty text still gives its one word and a text
  // ending in a space gives a last empty one.
  while (at <= text.size()) {
    const std::size_t space = text.find(' ', at);
    const std::size_t end = space == std::string_view::npos ? text.size() : space;
    words.push_back(text.substr(at, end - at));
    if (space == std::string_view::npos) break;
    at = space + 1;
  }
  return words;
}

// Empty words from words_of are left out, so an empty text counts as 0 and not 1.
std::size_t count_words(std::string_view normalised) {
  std::size_t n = 0;
  for (std::string_view word : words_of(normalised)) n += word.empty() ? 0 : 1;
  return n;
}

// The action words of requests the table never answers: they go to a model.
constinit const Pattern kActVerb(
    R"re(\b(?:draft|summari[sz]e|rewrite|explain|schedule|remind|pay|accept|decline|cancel|book|create|delete|forget|remember|translate|compose|add|make|read me|prep|prepare|brief me)\b)re");

// --- Slots ----------------------------------------------------------------------------------

constexpr std::array<std::string_view, 119> kStopWords = {
    "a", "an", "the", "my", "me", "i", "you", "it", "them", "they", "him", "her", "us", "we",
    "anyone", "anybody", "everyone", "everybody", "someone", "somebody", "people", "others",
    "for", "about", "on", "in", "at", "to", "of", "and", "with", "from", "by", "that", "this",
    "those", "these", "is", "was", "are", "were", "be", "do", "did", "does", "have", "has", "had",
    "not", "so", "if", "as", "or", "but", "up", "out", "over", "into", "than", "then", "when",
    "what", "who", "how", "why", "which", "where", "any", "some", "all", "every", "each", "last",
    "latest", "recent", "new", "old", "first", "next", "today", "yesterday", "tomorrow", "week",
    "month", "year", "day", "days", "weeks", "months", "email", "emails", "message", "messages",
    "mail", "thread", "threads", "reply", "replies", "inbox", "yet", "still", "ever", "again",
    "back", "now", "ago", "since", "before", "after", "late", "due", "team", "company", "work",
    "stuff", "things", "something", "anything", "nothing"};

// What the named groups of a pattern caught. A field is empty when the row has no such group or
// when the group was optional and took no part. noise_class is filled from the group named
// "class".
struct Captures {
  std::optional<std::string> who;
  std::optional<std::string> when;
  std::optional<std::string> noise_class;
  std::optional<std::string> n;
};

using Built = ParsedQuestion;
using Builder = std::function<Built(const Captures&, Day)>;

// Turns the person group into an address or a name, and refuses words that cannot identify
// somebody, such as "them" or "the team". It is the common gate for the builders that take a
// person, the domain ones included.
std::variant<Who, IntentRefusal> capture_who(const Captures& captures) {
  if (!captures.who) return IntentRefusal::kPersonSlot;
  std::string text = trim(*captures.who);
  if (text.empty()) return IntentRefusal::kPersonSlot;
  // Takes off a possessive, so "sarah's" is looked up as "sarah". If nothing is left, words_of
  // gives one empty word, and the length check below refuses it.
  if (text.size() >= 2 && text.ends_with("'s")) text = trim(std::string_view(text).substr(0, text.size() - 2));
  // A single "@" anywhere is enough, so a text such as "@host.tld" also gets the address form
  // here. Returning now also keeps addresses away from the stop words.
  if (text.find('@') != std::string::npos) return Who{WhoForm::kAddress, text};
  for (std::string_view word : words_of(text)) {
    // Single letters are too short to look up. The test also catches the empty words that words_of
    // makes from double spaces.
    if (word.size() < 2) return IntentRefusal::kPersonSlot;
    // One stop word refuses the whole text, even beside a real name. This keeps a loose match such
    // as "sarah last week" from becoming a person of three words.
    for (std::string_view stop : kStopWords) {
      if (word == stop) return IntentRefusal::kPersonSlot;
    }
  }
  return Who{WhoForm::kName, text};
}

// A missing group is passed on as empty text, so resolve_when decides about it too. A time it
// cannot read becomes kDateUnknown.
std::variant<When, IntentRefusal> capture_when(const Captures& captures, Day today) {
  auto when = resolve_when(captures.when.value_or(""), today);
  if (!when) return IntentRefusal::kDateUnknown;
  return *when;
}

// No time named gives no When.
std::variant<std::optional<When>, IntentRefusal> capture_when_opt(const Captures& captures,
                                                                 Day today) {
  // Only an absent or blank group counts as "no time". A time that was named but not understood is
  // still refused below; dropping it would answer for all time a question that asked about a
  // period.
  if (!captures.when || trim(*captures.when).empty()) return std::optional<When>();
  auto when = capture_when(captures, today);
  if (auto* refusal = std::get_if<IntentRefusal>(&when)) return *refusal;
  return std::optional<When>(std::get<When>(when));
}

// The common start of the builders: it sets the kind and leaves the other fields at their
// defaults, so a builder touches only what its question named.
Intent intent_of(K kind) {
  Intent intent;
  intent.kind = kind;
  return intent;
}

// For rows where the match alone says everything. The captures are ignored. The kind is captured
// by value here and in the other builders, because the closure lives on in the table after this
// call has returned.
Builder fixed(K kind) {
  return [kind](const Captures&, Day) -> Built { return intent_of(kind); };
}

// Like fixed, but also notes whose obligations are meant. The side comes from the table row and
// not from the words of the question.
Builder sided(K kind, Side side) {
  return [kind, side](const Captures&, Day) -> Built {
    Intent intent = intent_of(kind);
    intent.side = side;
    return intent;
  };
}

// For rows that make no sense without a time. A missing or unreadable time is a refusal, so the
// Intent it returns always has one.
Builder when_required(K kind) {
  return [kind](const Captures& captures, Day today) -> Built {
    auto when = capture_when(captures, today);
    if (auto* refusal = std::get_if<IntentRefusal>(&when)) return *refusal;
    Intent intent = intent_of(kind);
    intent.when = std::get<When>(when);
    return intent;
  };
}

// For rows that also work without a time: the Intent then has none, while a time that was given
// but not understood still refuses.
Builder when_optional(K kind) {
  return [kind](const Captures& captures, Day today) -> Built {
    auto when = capture_when_opt(captures, today);
    if (auto* refusal = std::get_if<IntentRefusal>(&when)) return *refusal;
    Intent intent = intent_of(kind);
    intent.when = std::get<std::optional<When>>(when);
    return intent;
  };
}

// Adds a side to what when_required builds. The inner builder is copied into the closure, and a
// refusal from it passes through untouched because get_if finds no Intent to change.
Builder sided_when(K kind, Side side) {
  return [kind, side, inner = when_required(kind)](const Captures& captures, Day today) -> Built {
    Built built = inner(captures, today);
    if (auto* intent = std::get_if<Intent>(&built)) intent->side = side;
    return built;
  };
}

// A question that names no time reads a default period ending today.
Builder when_or_default(K kind, int days_back) {
  // The default steps in only when no time was named. A time that was named and not understood is
  // refused, so the reader never gets the default period in place of the one asked for.
  return [kind, days_back](const Captures& captures, Day today) -> Built {
    auto when = capture_when_opt(captures, today);
    if (auto* refusal = std::get_if<IntentRefusal>(&when)) return *refusal;
    Intent intent = intent_of(kind);
    intent.when = std::get<std::optional<When>>(when).value_or(
        when_range(today - date::days(days_back), today));
    return intent;
  };
}
// Goes 6 days back from today: asked on a Sunday, the period starts on the Monday before.
Builder when_or_last_week(K kind) { return when_or_default(kind, 6); }
// Goes one day back, so the period runs from yesterday to today. Its row in the table has no place
// for a time, which means the default applies whenever that row matches.
Builder when_or_since_yesterday(K kind) { return when_or_default(kind, 1); }

// The row's own pattern contains the word for being late, so nothing is read from the captures and
// the time is set directly.
Builder overdue(K kind) {
  return [kind](const Captures&, Day) -> Built {
    Intent intent = intent_of(kind);
    intent.when = when_overdue();
    return intent;
  };
}

// For rows with a person and no time. Any refusal from capture_who is handed on as it is, so the
// Intent it returns always has a person.
Builder who(K kind) {
  return [kind](const Captures& captures, Day) -> Built {
    auto person = capture_who(captures);
    if (auto* refusal = std::get_if<IntentRefusal>(&person)) return *refusal;
    Intent intent = intent_of(kind);
    intent.who = std::get<Who>(person);
    return intent;
  };
}

// The person first, then the optional time.
Builder who_when(K kind) {
  return [kind](const Captures& captures, Day today) -> Built {
    auto person = capture_who(captures);
    // The person is judged before the time, so when both are unusable the refusal is the one about
    // the person. has_written below goes the other way round.
    if (auto* refusal = std::get_if<IntentRefusal>(&person)) return *refusal;
    auto when = capture_when_opt(captures, today);
    if (auto* refusal = std::get_if<IntentRefusal>(&when)) return *refusal;
    Intent intent = intent_of(kind);
    intent.who = std::get<Who>(person);
    intent.when = std::get<std::optional<When>>(when);
    return intent;
  };
}

// Builds the question about a person first, then changes it to one about a domain if the text has
// the shape of a domain. "host.tld" and "@host.tld" become domains, while a full address has an
// "@" inside and stays a person. The time is kept either way.
Builder who_or_domain(K person_kind, K domain_kind) {
  return [person_kind, domain_kind, inner = who_when(person_kind)](const Captures& captures,
                                                                   Day today) -> Built {
    Built built = inner(captures, today);
    auto* intent = std::get_if<Intent>(&built);
    if (intent == nullptr) return built;
    // Reading the person without a check holds because who_when sets one whenever it returns an
    // Intent.
    if (auto domain = classify_who_domain(intent->who->text)) {
      intent->kind = domain_kind;
      intent->domain = *domain;
      // The domain and the person exclude each other: the arm for domain questions works from the
      // domain alone, so the person is cleared along with the change of kind.
      intent->who.reset();
    }
    return built;
  };
}

// For "anyone at ...", where the wording already says that a domain or company is meant. It still
// goes through who_when, so "anyone at work" is refused by the stop words.
Builder domain_always(K kind) {
  return [kind, inner = who_when(kind)](const Captures& captures, Day today) -> Built {
    Built built = inner(captures, today);
    auto* intent = std::get_if<Intent>(&built);
    if (intent == nullptr) return built;
    // Text without a domain's shape is used as it stands: "acme" remains "acme". Text with one
    // loses its leading "@".
    intent->domain = classify_who_domain(intent->who->text).value_or(intent->who->text);
    intent->who.reset();
    return built;
  };
}

// "has sarah emailed me (today)": the time is read first; without one the newest message.
Builder has_written() {
  return [](const Captures& captures, Day today) -> Built {
    auto when = capture_when_opt(captures, today);
    if (auto* refusal = std::get_if<IntentRefusal>(&when)) return *refusal;
    auto person = capture_who(captures);
    if (auto* refusal = std::get_if<IntentRefusal>(&person)) return *refusal;
    const auto& period = std::get<std::optional<When>>(when);
    // "has sarah emailed me today" becomes a list for that day. Without a period it becomes a
    // question about her newest message, which answers both whether and when.
    Intent intent = intent_of(period ? K::kListFrom : K::kLastFrom);
    intent.who = std::get<Who>(person);
    intent.when = period;
    return intent;
  };
}

// Adds a side to what who builds, in the same way as sided_when does for a time. A refusal is
// returned unchanged.
Builder sided_who(K kind, Side side) {
  return [side, inner = who(kind)](const Captures& captures, Day today) -> Built {
    Built built = inner(captures, today);
    if (auto* intent = std::get_if<Intent>(&built)) intent->side = side;
    return built;
  };
}

// One of its two patterns accepts any run of letters, spaces and hyphens as the class, so the real
// check is made here. "how much of my mail is unread" matches that pattern, finds no class named
// "unread" and is refused as if no pattern had fitted.
Builder class_words() {
  return [](const Captures& captures, Day) -> Built {
    auto noise_class = noise_class_from_words(captures.noise_class.value_or(""));
    if (!noise_class) return IntentRefusal::kNoPattern;
    Intent intent = intent_of(K::kClassBreakdown);
    intent.noise_class = noise_class;
    return intent;
  };
}

// The number of days is optional. Without it the Intent has no days set; with one that
// capture_days cannot read, the question is refused instead of being answered without the limit.
// In "for a couple of days" the group holds "a couple of", which gives 2.
Builder days_waiting() {
  return [](const Captures& captures, Day) -> Built {
    Intent intent = intent_of(K::kAwaitingMyReply);
    if (captures.n) {
      auto days = capture_days(*captures.n);
      if (!days) return IntentRefusal::kDateUnknown;
      intent.days = days;
    }
    return intent;
  };
}

// Leaves the scope at its default. The next two builders narrow it, to a namespace or to a person.
Builder memory_everything() {
  return [](const Captures&, Day) -> Built { return intent_of(K::kMemory); };
}

// The namespace comes from the table row, so the words of the question are not examined further.
Builder memory_namespace(memory::MemoryNamespace name) {
  return [name](const Captures&, Day) -> Built {
    Intent intent = intent_of(K::kMemory);
    intent.scope.kind = ScopeKind::kNamespace;
    intent.scope.memory_namespace = name;
    return intent;
  };
}

// The person is stored in the scope and not in the Intent's own person field, so code that handles
// memory questions has to look there.
Builder memory_who() {
  return [](const Captures& captures, Day) -> Built {
    auto person = capture_who(captures);
    if (auto* refusal = std::get_if<IntentRefusal>(&person)) return *refusal;
    Intent intent = intent_of(K::kMemory);
    intent.scope.kind = ScopeKind::kWho;
    intent.scope.who = std::get<Who>(person);
    return intent;
  };
}

// --- The table ------------------------------------------------------------------------------

constexpr std::string_view kMailPiece = "(?:e-?mails?|messages?|mail)";
// Either a full address, or one to three words with an optional "@" in front. The words are
// matched lazily, so in "mail from sarah today" the name stops at "sarah" and leaves "today" to
// the time group. Only plain lower-case letters can start a word, which relies on the text having
// been lower-cased.
constexpr std::string_view kWhoPiece =
    R"re((?P<who>[a-z0-9._%+'-]+@[a-z0-9.-]+\.[a-z]{2,}|@?[a-z][a-z0-9'.-]*?(?: [a-z][a-z0-9'.-]*?){0,2}?))re";
// Deliberately wider than the times that can be understood: "since" followed by any words fits.
// The pattern only finds where the time stands, and resolve_when decides whether it is one.
constexpr std::string_view kWhenPiece =
    R"re((?P<when>today|tonight|yesterday|tomorrow|overnight|last night|this morning|this week|last week|next week|this month|last month|recently|lately|overdue|late|past due|so far today|the weekend|over the weekend|this weekend|last weekend|while i slept|while i was asleep|in the (?:last|past) [a-z0-9 ]+|the (?:last|past) [a-z0-9 ]+|this past week|since [a-z0-9 -]+|on [a-z0-9-]+|last [a-z0-9 ]+|next [a-z]+|[0-9]{4}-[0-9]{2}-[0-9]{2}|monday|tuesday|wednesday|thursday|friday|saturday|sunday))re";

// A row before preparation. The pattern is a view, so it has to point at text that lives on, as
// the literals in the table do, until prepare_intent_table has copied it.
struct IntentRow {
  int number;
  Builder build;
  std::string_view pattern;  // with the {MAIL}, {WHO} and {WHEN} pieces still to put in
};

// The order of the rows is part of their meaning, because the first row that matches and builds
// gives the answer. "mail from monday" fits the pattern for a time in row 9 and the one for a
// person in row 40. The time gets read first only because its row stands earlier, and "monday" is
// no stop word that would stop it from becoming a person.
std::vector<IntentRow> build_intent_table() {
  // A new row needs "^" at the start and "$" at the end, or the process stops when the table is
  // prepared. Alternatives belong inside a group: a bar outside would tie each anchor to one side
  // only, and it would also leave literal_start with nothing to compare. The captures read later
  // are the groups who, when, class and n.
  return {
      {1, fixed(K::kMailboxSize),
       R"re(^(?:how many|how much) {MAIL} (?:do i have|have i got|are there|are in (?:my|the) (?:inbox|index)|is in (?:my|the) (?:inbox|index)|have you (?:got|indexed|read|seen)|in total|in my index|is indexed|are indexed|is there)$)re"},
      {2, fixed(K::kMailboxSize),
       R"re(^how (?:big|large) is my (?:inbox|mailbox|index|mail)$)re"},
      {3, fixed(K::kMailboxSize),
       R"re(^how many messages have you indexed$)re"},
      {4, fixed(K::kMailboxSpan),
       R"re(^how far back does my (?:mail|e-?mail|inbox) go$)re"},
      {5, fixed(K::kMailboxSpan),
       R"re(^what is the (?:oldest|earliest|first) {MAIL} (?:you have|in (?:my|the) (?:index|inbox)|indexed|you have indexed)$)re"},
      {6, fixed(K::kMailboxSpan),
       R"re(^when (?:is|was) the (?:oldest|first|earliest) {MAIL}$)re"},
      {7, when_required(K::kReceived),
       R"re(^how many {MAIL} (?:did i (?:get|receive)|came in|arrived|landed|have i (?:got|received|had)|did i have|were there|have come in) {WHEN}$)re"},
      {8, when_required(K::kReceived),
       R"re(^(?:anything|what|did anything|has anything) (?:land|landed|came|come|arrive|arrived|come in|came in) (?:in (?:my|the) inbox )?{WHEN}$)re"},
      {9, when_required(K::kReceived),
       R"re(^(?:show me |list |give me )?(?:the |my )?{MAIL} from {WHEN}$)re"},
      {10, when_required(K::kDistinctSenders),
       R"re(^how many (?:people|senders|different people|different senders) (?:e-?mailed|wrote to|messaged|contacted|have e-?mailed|have written to) me {WHEN}$)re"},
      {11, when_optional(K::kTopSenders),
       R"re(^who (?:e-?mails|writes to|messages|contacts) me (?:the )?most(?: {WHEN})?$)re"},
      {12, when_required(K::kTopSenders),
       R"re(^who (?:e-?mailed|wrote to|messaged|contacted) me (?:the )?most {WHEN}$)re"},
      {13, fixed(K::kTopSenders),
       R"re(^who (?:are|is) my (?:top|most frequent|biggest|busiest) (?:senders?|correspondents?|contacts?)$)re"},
      {14, when_optional(K::kAttachments),
       R"re(^how many {MAIL} (?:have|with|had|came with) attachments(?: {WHEN})?$)re"},
      {15, when_optional(K::kAttachments),
       R"re(^what (?:pdfs|attachments|files|documents) (?:did i (?:get|receive)|came in|have i (?:got|received))(?: {WHEN})?$)re"},
      {16, fixed(K::kUnreadCount),
       R"re(^how many unread(?: {MAIL})?(?: (?:do i have|have i got|are there|in my inbox|is there|do i have in my inbox))?$)re"},
      {17, fixed(K::kUnreadCount),
       R"re(^how many {MAIL} (?:are|is) unread$)re"},
      {18, fixed(K::kUnreadCount),
       R"re(^what is my unread count$)re"},
      {19, fixed(K::kUnreadCount),
       R"re(^(?:do i have|have i got|is there|are there) (?:any |anything )?unread(?: {MAIL})?$)re"},
      {20, fixed(K::kUnreadList),
       R"re(^(?:show me |list |give me |what are )?(?:my |the )?unread(?: {MAIL})?$)re"},
      {21, fixed(K::kUnreadList),
       R"re(^(?:what is unread|anything unread|what have i not read|which {MAIL} are unread|what {MAIL} are unread)$)re"},
      {22, fixed(K::kNewest),
       R"re(^what (?:is|was) (?:the )?(?:most recent|latest|newest|last) {MAIL}(?: in my inbox| i (?:got|received)| that came in| to come in)?$)re"},
      {23, fixed(K::kNewest),
       R"re(^(?:show me |list |what are )?(?:my )?(?:latest|recent|most recent|newest) {MAIL}$)re"},
      {24, fixed(K::kStarred),
       R"re(^(?:what|which) {MAIL} (?:have|did) i (?:starred?|flagged)$)re"},
      {25, fixed(K::kStarred),
       R"re(^(?:what have i starred|how many (?:starred|flagged)(?: {MAIL})?(?: do i have| are there)?|(?:show me |list )?(?:my )?(?:starred|flagged)(?: {MAIL})?)$)re"},
      {26, class_words(),
       R"re(^how (?:much|many) of my (?:mail|e-?mails?|inbox|messages) (?:is|are) (?P<class>[a-z -]+)$)re"},
      {27, class_words(),
       R"re(^how many (?P<class>newsletters|notifications|marketing e-?mails|calendar invites|receipts|promotions) (?:do i (?:get|have)|are there|have i got|are in my inbox)$)re"},
      {28, fixed(K::kClassBreakdown),
       R"re(^(?:what (?:kind|kinds|sort|sorts|type|types) of (?:mail|e-?mail|messages) do i get|(?:break down|breakdown of|what is the breakdown of|what is the makeup of) my (?:mail|inbox|e-?mail)|what is my (?:mail|inbox) made of)$)re"},
      {29, who_or_domain(K::kCountFrom, K::kCountFromDomain),
       R"re(^how many {MAIL} (?:are |have i (?:got|received) |did i (?:get|receive) |do i have )?from {WHO}(?: {WHEN})?$)re"},
      {30, domain_always(K::kCountFromDomain),
       R"re(^how many {MAIL} from (?:anyone|anybody|people|someone) at {WHO}(?: {WHEN})?$)re"},
      {31, who_when(K::kCountFrom),
       R"re(^how many times has {WHO} (?:e-?mailed|written to|messaged|contacted|written) me(?: {WHEN})?$)re"},
      {32, who_when(K::kCountFrom),
       R"re(^how (?:much|many) {MAIL} has {WHO} sent(?: me)?(?: {WHEN})?$)re"},
      {33, who(K::kLastFrom),
       R"re(^when did {WHO} last (?:e-?mail|write to|message|contact|write) me$)re"},
      {34, who(K::kLastFrom),
       R"re(^when (?:did|was) (?:the )?last (?:time )?{WHO} (?:e-?mailed|wrote to|messaged|contacted|wrote) me$)re"},
      {35, who(K::kLastFrom),
       R"re(^(?:what is |show me |pull |pull up |get |find )?(?:the )?(?:latest|last|most recent|newest)(?: {MAIL})? from {WHO}$)re"},
      {36, who(K::kLastFrom),
       R"re(^(?:pull |pull up |show me |get |find |what is )?{WHO}'s (?:last|latest|most recent|newest) {MAIL}$)re"},
      {37, has_written(),
       R"re(^(?:has|did) {WHO} (?:e-?mailed|written to|messaged|contacted|written|e-?mail|write to|message|contact) me(?: {WHEN})?$)re"},
      {38, who(K::kUnreadFrom),
       R"re(^(?:any|anything|do i have (?:any|anything)|is there (?:any|anything)) unread from {WHO}$)re"},
      {39, who(K::kUnreadFrom),
       R"re(^(?:unread {MAIL} from|(?:what|which) unread(?: {MAIL})? (?:do i have )?from) {WHO}$)re"},
      {40, who_or_domain(K::kListFrom, K::kFromDomain),
       R"re(^(?:show me |list |give me |pull up |find |get )?(?:all |my |the |recent |any )?{MAIL} from {WHO}(?: {WHEN})?$)re"},
      {41, domain_always(K::kFromDomain),
       R"re(^(?:show me |list |give me )?(?:anything |what came in |{MAIL} |any {MAIL} |all {MAIL} )?from (?:anyone|anybody|people|someone) at {WHO}(?: {WHEN})?$)re"},
      {42, who_when(K::kListFrom),
       R"re(^(?:show me )?what (?:did|has) {WHO} (?:send|sent)(?: me)?(?: {WHEN})?$)re"},
      {43, who_when(K::kListFrom),
       R"re(^(?:show me )?what {WHO} (?:has|had) sent(?: me)?(?: {WHEN})?$)re"},
      {44, who_when(K::kListFrom),
       R"re(^what {MAIL} (?:do i have|have i got|did i get|have i received) from {WHO}(?: {WHEN})?$)re"},
      {45, who_or_domain(K::kListFrom, K::kFromDomain),
       R"re(^anything from {WHO}(?: {WHEN})?$)re"},
      {46, who(K::kAttachmentsFrom),
       R"re(^(?:find |show me |get |pull up )?(?:the |any |all )?(?:attachments?|files?|pdfs?|documents?) (?:(?:from|that|which) )?{WHO}(?: (?:sent|shared|attached)(?: me| with me| to me)?)?$)re"},
      {47, who(K::kAttachmentsFrom),
       R"re(^what (?:attachments?|files?|pdfs?|documents?) (?:has|did|have) {WHO} (?:sent|send|shared|share|attached|attach)(?: me| with me| to me)?$)re"},
      {48, who(K::kLastTo),
       R"re(^when did i last (?:e-?mail|write to|message|contact|write|get back to) {WHO}$)re"},
      {49, who(K::kLastTo),
       R"re(^when (?:was|is) the last time i (?:e-?mailed|wrote to|messaged|contacted|wrote|got back to) {WHO}$)re"},
      {50, who(K::kHaveIReplied),
       R"re(^(?:have|did) i (?:replied|responded|answered|written back|got back|gotten back|written|got back) to {WHO}(?: yet)?$)re"},
      {51, who(K::kHaveIReplied),
       R"re(^(?:have|did) i (?:answer|reply to|respond to|get back to) {WHO}(?: yet)?$)re"},
      {52, who(K::kDidTheyReply),
       R"re(^(?:did|has) {WHO} (?:ever )?(?:reply|replied|respond|responded|answer|answered|get back|gotten back|got back|come back|written back|write back)(?: to me)?(?: yet)?$)re"},
      {53, who(K::kDidTheyReply),
       R"re(^(?:any|is there a|was there a|do i have a) (?:reply|response|answer) from {WHO}(?: yet)?$)re"},
      {54, who(K::kDidTheyReply),
       R"re(^(?:am i|are we) (?:still )?waiting (?:on|for) (?:a reply|a response|an answer|word) from {WHO}$)re"},
      {55, fixed(K::kAwaitingMyReply),
       R"re(^who (?:have|has) (?:i not|not i) (?:replied|responded|written back|got back|gotten back|answered)(?: to)?(?: yet)?$)re"},
      {56, fixed(K::kAwaitingMyReply),
       R"re(^(?:who is waiting on me|who is waiting for me|who am i (?:ignoring|yet to reply to|still to reply to|keeping waiting)|who (?:have i|did i) (?:ignore|ignored|leave hanging|left hanging))$)re"},
      {57, fixed(K::kAwaitingMyReply),
       R"re(^what (?:needs|requires|is waiting for|is awaiting|wants) (?:my |a )?(?:reply|response|answer)(?: from me)?(?: today)?$)re"},
      {58, fixed(K::kAwaitingMyReply),
       R"re(^(?:which|what) {MAIL} (?:am i (?:still )?on the hook to reply to|still need (?:a |my )?repl(?:y|ies)|are (?:still )?(?:unanswered|waiting on me|waiting for me|awaiting my reply)|have i not (?:replied|responded|answered) to|do i (?:still )?(?:need|owe|have) (?:a |to )?repl(?:y|ies)? to|am i (?:still )?(?:yet )?to (?:reply|respond) to)$)re"},
      {59, days_waiting(),
       R"re(^what have i (?:ignored|not answered|left unanswered|not replied to|not responded to|been sitting on|left hanging)(?: for (?:more than |over |longer than )?(?P<n>[a-z0-9 ]+?) days?)?$)re"},
      {60, fixed(K::kAwaitingTheirReply),
       R"re(^who (?:has|have) not (?:replied|responded|written back|got back|gotten back|answered|written)(?: to me)?(?: yet)?$)re"},
      {61, fixed(K::kAwaitingTheirReply),
       R"re(^(?:who owes me a (?:reply|response|answer)|who (?:am i|are we) (?:still )?waiting (?:on|for)(?: to (?:reply|respond|get back|write back))?|who (?:has )?(?:gone|went) quiet on me|who do i need to chase|who is sitting on my (?:e-?mail|message)|who still owes me a (?:reply|response))$)re"},
      {62, when_required(K::kAwaitingTheirReply),
       R"re(^what did i send {WHEN} that (?:is|are) (?:still )?(?:unanswered|waiting|without a reply|with no reply)$)re"},
      {63, when_required(K::kAwaitingTheirReply),
       R"re(^(?:which|what) {MAIL} (?:did|have) i (?:send|sent) {WHEN} (?:that (?:are|is) (?:still )?unanswered|with no (?:reply|response|answer)|that (?:nobody|no one) (?:has )?(?:replied|responded|answered) to|that got no (?:reply|response))$)re"},
      {64, fixed(K::kChasedTwice),
       R"re(^who have i (?:e-?mailed|written to|chased|messaged|contacted) (?:twice|two times|more than once|repeatedly) with no (?:reply|response|answer)$)re"},
      {65, fixed(K::kChasedTwice),
       R"re(^(?:which|what) (?:threads?|conversations?) (?:died|went (?:dead|silent|quiet)|have (?:stalled|gone quiet|died|gone silent|gone dead)|are dead|have i chased twice)$)re"},
      {66, who(K::kThreadsWith),
       R"re(^(?:what|which) (?:threads?|conversations?|chains?|discussions?) (?:do i have|am i (?:in|having|part of)|are (?:there|open|active|live)) with {WHO}$)re"},
      {67, who(K::kThreadsWith),
       R"re(^(?:what am i (?:discussing|talking about) with|(?:my |show me |list )?(?:threads?|conversations?) with) {WHO}$)re"},
      {68, who(K::kFirstContact),
       R"re(^when did i first (?:talk to|speak to|speak with|e-?mail|hear from|contact|write to|exchange e-?mails? with) {WHO}$)re"},
      {69, who(K::kFirstContact),
       R"re(^when (?:did|was) (?:my )?first (?:contact|e-?mail|message|exchange) (?:with|from) {WHO}$)re"},
      {70, who(K::kFirstContact),
       R"re(^how long have i (?:known|been (?:talking|e-?mailing|speaking|in touch|in contact) (?:to|with)) {WHO}$)re"},
      {71, fixed(K::kActiveChains),
       R"re(^(?:what|which) (?:conversations?|threads?|chains?) (?:are|is) (?:live|active|moving|hot|busy|open)(?: (?:right now|at the moment))?$)re"},
      {72, when_required(K::kActiveChains),
       R"re(^(?:what|which) (?:threads?|conversations?|chains?) (?:moved|changed|were active|had activity|are active|were busy) {WHEN}$)re"},
      {73, fixed(K::kActiveChains),
       R"re(^(?:what is (?:going on|happening|moving|live|active) in my (?:mail|inbox|e-?mail)|what is (?:live|active|moving)(?: in my (?:mail|inbox))?|what is going on in my (?:threads|conversations))$)re"},
      {74, sided(K::kObligations, Side::kAll),
       R"re(^(?:what (?:is|are) (?:owed|outstanding|open|pending|on the ledger)|what am i forgetting|(?:show me |list )?(?:the |my )?(?:ledger|obligations|commitments|open obligations|open commitments)|what is (?:on the ledger|outstanding))$)re"},
      {75, sided(K::kObligations, Side::kAll),
       R"re(^how many (?:open |outstanding |pending )?(?:obligations|commitments|promises|things (?:are )?owed|things are open)(?: (?:are (?:there|open|outstanding)|do i have|have i got|are on the ledger))?$)re"},
      {76, sided(K::kObligations, Side::kMine),
       R"re(^(?:what do i (?:still )?owe(?: (?:people|anyone|others|everyone|anybody))?|what is (?:my move|in my court|on me|owed by me|mine to do|on my plate from the ledger)|what have i (?:promised|committed to)(?: (?:people|anyone|others))?|what did i (?:promise|commit to|say i would do|say i would send)(?: (?:people|anyone|others))?|(?:what|which) (?:things|promises|commitments|obligations) are (?:mine|my move|on me|in my court)|what am i (?:supposed|meant) to (?:do|send|deliver)|what do i (?:still )?need to (?:do|send|deliver)(?: for people)?|my move)$)re"},
      {77, sided(K::kObligations, Side::kTheirs),
       R"re(^(?:what (?:am i|are we) (?:waiting on|waiting for|owed)(?: from (?:others|other people|everyone|anyone|them|people))?|who owes me(?: something| anything| things| stuff)?|what (?:is|are) (?:owed to me|their move|in their court|other people's move)|what (?:do|does) (?:people|others|other people|everyone) owe me|what (?:are|is) my open asks?|who (?:is )?(?:supposed|meant) to (?:send|get|deliver) me (?:something|things|stuff)|their move|what is pending from others)$)re"},
      {78, sided_when(K::kObligationsSince, Side::kMine),
       R"re(^what (?:did|have) i (?:promise|promised|commit to|committed to|agree to|agreed to|take on|taken on) {WHEN}$)re"},
      {79, sided_when(K::kObligationsSince, Side::kTheirs),
       R"re(^what (?:did|have) (?:people|others|other people) (?:promise|promised|commit to|committed to) (?:me )?{WHEN}$)re"},
      {80, sided_when(K::kObligationsSince, Side::kAll),
       R"re(^(?:what|which) (?:obligations|commitments|promises|asks) (?:came up|were (?:added|extracted|found|made)|did (?:kelm|you) (?:find|extract|add)) {WHEN}$)re"},
      {81, when_required(K::kObligationsDue),
       R"re(^(?:what|which|anything|is anything|do i have anything|what do i have|what have i got|is there anything) (?:is |are )?due {WHEN}$)re"},
      {82, when_required(K::kObligationsDue),
       R"re(^what (?:deadlines|due dates|is on the hook|falls due) (?:do i have |are there |have i got )?{WHEN}$)re"},
      {83, when_required(K::kObligationsDue),
       R"re(^what (?:is|are) (?:my )?(?:deadlines?|due dates?|deadline) {WHEN}$)re"},
      {84, overdue(K::kObligationsDue),
       R"re(^(?:what is (?:overdue|late|past due|behind)|what am i (?:late on|behind on|overdue on|late with)|(?:is anything|anything|what is) (?:overdue|late|past due)|what have i missed|what (?:deadlines|due dates) have i missed|what did i miss the deadline (?:on|for)|is anything late)$)re"},
      {85, fixed(K::kObligationsUndated),
       R"re(^(?:(?:which|what) (?:promises|commitments|obligations|things|asks) (?:have no|do not have a|are missing a|lack a|have no stated) (?:due date|deadline|date)|what (?:is )?owed (?:with|has) no (?:date|deadline|due date)|what has no (?:due date|deadline))$)re"},
      {86, sided(K::kObligationsOldest, Side::kMine),
       R"re(^(?:what is the oldest (?:thing|obligation|promise|commitment)(?: i (?:still )?owe| (?:still )?(?:open|outstanding|owed)| on the ledger)?|what have i (?:owed|been sitting on) (?:the )?longest|what is my oldest (?:obligation|promise|commitment|debt))$)re"},
      {87, sided(K::kObligationsOldest, Side::kTheirs),
       R"re(^(?:(?:which|what) (?:asks?|requests?|things) (?:have|has) been (?:open|outstanding|waiting|pending) (?:the )?longest|what (?:am i|have i been) (?:waiting on|owed) (?:the )?longest|who has owed me (?:the )?longest)$)re"},
      {88, sided(K::kObligationsOldest, Side::kAll),
       R"re(^(?:(?:which|what) (?:obligations?|commitments?) (?:have|has) been (?:open|outstanding|pending) (?:the )?longest|what has been (?:open|outstanding|on the ledger) (?:the )?longest)$)re"},
      {89, sided_who(K::kObligationsWith, Side::kMine),
       R"re(^(?:what do i (?:still )?owe|what (?:did i promise|have i promised|did i commit to|have i committed to|did i say i would send|did i say i would do for|did i agree to with|did i agree with|did i say i would get)|what am i (?:supposed|meant) to (?:send|do for|deliver to|get|get to)|what do i (?:still )?(?:need|have) to (?:send|do for|deliver to|get|get to)) {WHO}$)re"},
      {90, sided_who(K::kObligationsWith, Side::kTheirs),
       R"re(^what does {WHO} (?:owe me|(?:still )?need to (?:send|get|give) me)$)re"},
      {91, sided_who(K::kObligationsWith, Side::kTheirs),
       R"re(^what (?:is|was) {WHO} (?:supposed|meant|going|due) to (?:send|give|get|deliver)(?: to)? me$)re"},
      {92, sided_who(K::kObligationsWith, Side::kTheirs),
       R"re(^what (?:did|has) {WHO} (?:promise|promised|commit to|committed to|agree to|agreed to)(?: me)?$)re"},
      {93, sided_who(K::kObligationsWith, Side::kTheirs),
       R"re(^what am i (?:waiting on|waiting for|owed|expecting) (?:from|by) {WHO}$)re"},
      {94, sided_who(K::kObligationsWith, Side::kTheirs),
       R"re(^what (?:is|are) {WHO} (?:still )?(?:owing|due) me$)re"},
      {95, sided_who(K::kObligationsWith, Side::kAll),
       R"re(^(?:what is (?:outstanding|open|owed|pending|unresolved) (?:with|between me and)|what (?:obligations|commitments) (?:do i have|are there|exist|are open) with|what is on the ledger with|what do we owe each other) {WHO}$)re"},
      {96, when_required(K::kSettledSince),
       R"re(^what (?:got|was|has been|did i get|were) (?:settled|closed|resolved|done|finished|completed|ticked off) {WHEN}$)re"},
      {97, when_required(K::kSettledSince),
       R"re(^(?:what did i (?:close|settle|finish|complete|resolve|get done)|how many (?:did i (?:settle|close|finish)|were settled|got settled|got closed|obligations did i close|things did i close)|what (?:obligations|commitments) (?:did i close|were settled|got done)) {WHEN}$)re"},
      {98, when_or_last_week(K::kSettledSince),
       R"re(^what has been (?:settled|resolved|closed|done)(?: {WHEN})?$)re"},
      {99, memory_everything(),
       R"re(^(?:what do you (?:know|remember) about me|what have i told you(?: so far| already| about myself)?|what (?:do you know|have you got|have you remembered)|what (?:is|do you have) in (?:your |kelm's )?memory|show me (?:your |my |kelm's )?memory|what do you remember|what have you learned about me|what have you got on me)$)re"},
      {100, memory_namespace(memory::MemoryNamespace::kPreferences),
       R"re(^(?:what (?:are|do you know about) my preferences|what preferences (?:have i set|do i have|have you got|do you know|do you remember)|how do i like things done|what do you know about how i (?:work|like things))$)re"},
      {101, memory_namespace(memory::MemoryNamespace::kAreas),
       R"re(^(?:what (?:areas|projects|areas of work|workstreams) am i (?:working on|in|running)|what do you know about my (?:company|work|areas|projects|business|workstreams)|what am i working on according to you)$)re"},
      {102, memory_namespace(memory::MemoryNamespace::kPeople),
       R"re(^(?:what do you know about my (?:team|people|contacts|network)|who (?:is on|do you know on) my team|who (?:do you know|have i told you about)|which people do you know|who is in your memory)$)re"},
      {103, memory_who(),
       R"re(^(?:what do you (?:know|remember) about|what have i told you about|what did i tell you about|who is|what do you have on|what is in memory about|what do you know of) {WHO}$)re"},
      {104, fixed(K::kBrief),
       R"re(^(?:(?:what is |show me |give me |read me |pull up )?(?:my |today's |the |this morning's )?(?:morning )?brief(?: for today| today| this morning)?|what (?:does|did) (?:the|my|today's|this morning's) brief say|what is (?:today's |the |my |this morning's )?headline|the brief|my brief)$)re"},
      {105, fixed(K::kBriefWritten),
       R"re(^(?:(?:is there|do i have) a brief (?:for )?(?:today|this morning)|did you (?:write|produce|generate|do) (?:a |my |the )?brief(?: today| this morning)?|was a brief written (?:today|this morning)|is (?:today's|the) brief (?:ready|done|written))$)re"},
      {106, fixed(K::kOvernight),
       R"re(^(?:what happened (?:overnight|last night|while i (?:slept|was asleep|was away|was out|was gone|was offline))|(?:catch me up|what did i miss)(?: (?:overnight|last night|while i (?:slept|was asleep|was away|was out|was offline)))?|anything (?:happen )?(?:overnight|last night)|what came in overnight|what is new|what is new since (?:yesterday|i last (?:checked|looked))|what did i miss)$)re"},
      {107, fixed(K::kLastSync),
       R"re(^(?:when (?:did you|was (?:my )?(?:mail|e-?mail|inbox)|did (?:my )?(?:mail|e-?mail|inbox)) last sync(?:ed)?|when (?:was|is) (?:the |your )?last sync|(?:is|are) my (?:mail|e-?mail|inbox|messages|index) (?:up to date|current|fresh|synced|in sync)|how (?:fresh|current|recent|up to date|stale) is (?:this|my (?:mail|inbox|index|data|e-?mail))|(?:is|has) (?:the )?(?:sync|syncing|mail sync) (?:working|ok|okay|running|fine)|when did you last (?:read|check|fetch) (?:my )?(?:mail|e-?mail|inbox)|have you synced (?:today|recently))$)re"},
      {108, fixed(K::kSyncTrouble),
       R"re(^(?:(?:is|has) (?:the )?(?:sync|syncing|mail sync) (?:broken|failing|failed|stuck|down|not working)|why (?:has|have) (?:my )?(?:mail|e-?mail|inbox|sync) not synced|why (?:has|have) not (?:my )?(?:mail|e-?mail|inbox|sync) synced|why is (?:my )?(?:mail|sync|inbox) (?:not syncing|behind|stale|stuck|out of date)|(?:any|are there) sync (?:errors|problems|issues|trouble)|is anything wrong with my (?:mail|sync|inbox|e-?mail)|is something wrong with (?:the )?sync|why is my mail (?:not|n't) up to date)$)re"},
      {109, fixed(K::kAccounts),
       R"re(^(?:(?:which|what) (?:accounts|mailboxes|inboxes|e-?mail accounts) (?:are|do i have|have i|have you) connected|what (?:mailboxes|accounts) (?:do you (?:read|have|sync)|are connected)|(?:which|what) (?:accounts|mailboxes) (?:are you reading|do you read)|how many (?:accounts|mailboxes) (?:are connected|do i have connected))$)re"},
      {110, fixed(K::kAgents),
       R"re(^(?:(?:which|what) agents (?:do i have|are (?:there|set up|configured|running|active)|have i (?:got|set up|made|created)|exist)|(?:who|what) works for me|(?:are|is) my agents? (?:running|working|active|on|alive)|(?:show me |list )(?:my )?agents|what agents are there)$)re"},
      {111, when_required(K::kAgentRuns),
       R"re(^what (?:ran|got done|work (?:got|was) done|did (?:my )?agents (?:do|run|get done)|did (?:my )?agents work on|have (?:my )?agents done) {WHEN}$)re"},
      {112, when_required(K::kAgentRuns),
       R"re(^(?:did (?:anything|any agents?|my agents) run|has anything run|what (?:tasks|runs) (?:finished|completed|ran)) {WHEN}$)re"},
      {113, when_required(K::kFailures),
       R"re(^(?:what (?:failed|broke|errored|went wrong|blew up)|(?:did|has) anything (?:fail|failed|break|broken|go wrong|gone wrong|error|errored)|were there (?:any )?(?:failures|errors)) {WHEN}$)re"},
      {114, when_or_since_yesterday(K::kFailures),
       R"re(^(?:what (?:failed|broke|went wrong)|did anything (?:fail|break|go wrong)|any (?:failures|errors))$)re"},
      {115, fixed(K::kQuests),
       R"re(^(?:(?:what|which) quests (?:are (?:open|running|active|stuck|there|live|blocked)|do i have|are on)|how are (?:my |the )?quests(?: (?:doing|going|getting on))?|(?:any|are any) quests? (?:stuck|running|open|blocked|done)|(?:show me |list )(?:my )?quests|what are (?:my|the) quests (?:doing|up to)|quest status|where are my quests)$)re"},
      {116, when_optional(K::kNotifications),
       R"re(^what (?:did|have) you (?:tell|told|notify|notified|flag|flagged|alert|alerted|ping|pinged|warn|warned|surface|surfaced|raise|raised) me(?: about)?(?: {WHEN})?$)re"},
      {117, when_optional(K::kNotifications),
       R"re(^(?:what (?:notifications|alerts) (?:did i (?:miss|get)|have i (?:missed|got|had)|came in|were there|have there been)|(?:did|have) i (?:miss|missed) any (?:notifications|alerts)|what have you (?:flagged|raised|surfaced)|what did you (?:flag|raise|surface))(?: {WHEN})?$)re"},
      {118, when_optional(K::kActivity),
       R"re(^(?:what (?:did|have) you (?:do|done|been doing|been up to|get done|get up to)|what (?:did|has) kelm (?:do|done|handle|handled|get done)|what have you (?:handled|done for me|taken care of)|what did you (?:handle|take care of)|what did you do for me|what have you been working on)(?: {WHEN})?$)re"},
      {119, fixed(K::kCapabilities),
       R"re(^(?:what can you (?:do|actually do|help (?:me )?with|see|read|access|do for me|do offline|actually do offline)|what (?:kinds? of|sorts? of) things can you (?:do|help (?:me )?with)|how can you help(?: me)?|what are you able to do|what do you do|what can (?:kelm|you) (?:actually )?(?:see|read)|help|what can i ask(?: you)?|what (?:data|information|info) (?:do you have|can you (?:see|access|read))|what do you have access to|what are you|who are you)$)re"},
      {120, fixed(K::kNow),
       R"re(^(?:what (?:day|date|time) is it(?: today| now)?|what is (?:the|today's) (?:date|day|time)|what (?:day of the week|weekday) is it|what time is it|what is the time|what is the date today|date|time|today's date)$)re"},
  };
}

// For mistakes in the table itself. The patterns are part of the program and do not depend on the
// question, so there is nothing a caller could handle; the process prints the reason and aborts.
[[noreturn]] void stop(const std::string& why) {
  std::fprintf(stderr, "%s\n", why.c_str());
  std::abort();
}

// The text every match of an anchored pattern starts with: its characters after "^" up to the
// first one with a meaning of its own, less the last when a quantifier follows it (so "e-?mail"
// gives "e"). Empty when an alternative outside every group could start otherwise, or at the first
// byte that is not ASCII, and for a pattern that is not anchored.
std::string literal_start(std::string_view pattern) {
  if (!pattern.starts_with('^')) return {};
  int depth = 0;
  bool in_class = false;
  // This first walk looks only for a bar outside all groups and classes. It has to cover the whole
  // pattern before any text is collected, as such a bar may stand at the very end.
  for (std::size_t i = 0; i < pattern.size(); ++i) {
    const char c = pattern[i];
    if (c == '\\') {
      // The character after a backslash is skipped, so an escaped bracket or bar changes neither
      // the depth nor the result.
      ++i;
    } else if (in_class) {
      // Inside a class, brackets and bars are plain characters. Nothing but the closing "]"
      // matters until the class ends.
      in_class = c != ']';
    } else if (c == '[') {
      in_class = true;
    } else if (c == '(') {
      ++depth;
    } else if (c == ')') {
      --depth;
    } else if (c == '|' && depth == 0) {
      // The empty result makes may_match accept any text, so the row is never passed over wrongly.
      // It only costs a compile that might have been saved.
      return {};
    }
  }
  // The text before the first of these is what each match must begin with. "^how many (?:" gives
  // "how many ", space included, and "^(?:" gives an empty string.
  constexpr std::string_view kSpecial = "\\^$.|?*+()[]{}";
  std::string start;
  for (std::size_t i = 1; i < pattern.size(); ++i) {
    const char c = pattern[i];
    if (static_cast<unsigned char>(c) >= 0x80) break;
    if (kSpecial.find(c) == std::string_view::npos) {
      start += c;
      continue;
    }
    // The quantifier may allow its character to be absent, so that character cannot be counted on.
    // For "+" it would in fact be there, but a shorter start does no harm: it lets more questions
    // through to the pattern, which then decides.
    if ((c == '?' || c == '*' || c == '+' || c == '{') && !start.empty()) start.pop_back();
    break;
  }
  return start;
}

// One row of the table, its pattern compiled the first time a question reaches it: a process
// that answers one question compiles only the rows before the one that answers it.
class CompiledRow {
 public:
  // The start is taken from the member pattern_, because the parameter has been emptied by the
  // move at that point. Members are initialised in the order of their declaration, so pattern_ has
  // to stay declared before start_.
  CompiledRow(std::string pattern, Builder build)
      : pattern_(std::move(pattern)), start_(literal_start(pattern_)), build_(std::move(build)) {}

  // Whether a question can match at all; a row it cannot is passed over without compiling its
  // pattern, which a process asking one question would otherwise do for every row before the one
  // that answers.
  bool may_match(std::string_view text) const { return text.starts_with(start_); }

  // Compiles on the first call and returns the same object afterwards. Threads that arrive
  // together wait for the one that compiles, so a const row can be shared without a lock of its
  // own.
  const Regex& regex() const {
    std::call_once(once_, [this] {
      auto compiled = Regex::compile(pattern_, RegexFlags::Interpreted);
      // Because compiling is put off, a malformed pattern shows up only when some question first
      // gets to its row, and not when the program starts.
      if (!compiled) stop("bad pattern " + pattern_ + ": " + compiled.error());
      regex_.emplace(std::move(*compiled));
    });
    return *regex_;
  }
  const Builder& build() const { return build_; }

 private:
  std::string pattern_;
  std::string start_;
  Builder build_;
  // A once_flag can be neither copied nor moved, and so neither can the row. The container must
  // build rows in place and leave them there. Both members are mutable because regex() fills them
  // from a const row.
  mutable std::once_flag once_;
  mutable std::optional<Regex> regex_;
};

// Turns the raw rows into ones that can be matched: it puts in the shared pieces, checks the
// anchors and stores the result. Nothing is compiled here.
std::deque<CompiledRow> prepare_intent_table() {
  std::deque<CompiledRow> compiled;
  for (auto& row : build_intent_table()) {
    std::string pattern(row.pattern);
    // The pieces go in before the row is constructed, as literal_start would otherwise see a "{"
    // where the finished pattern has a group. Repeat counts such as "{2,}" inside the pieces are
    // not mistaken for placeholders, since only the exact names in braces are replaced.
    pattern = replace_all(std::move(pattern), "{MAIL}", kMailPiece);
    pattern = replace_all(std::move(pattern), "{WHO}", kWhoPiece);
    pattern = replace_all(std::move(pattern), "{WHEN}", kWhenPiece);
    // The search in parse_question looks anywhere in the text. Without both anchors a pattern
    // could match a part of a longer question and answer something that was not asked.
    if (!pattern.starts_with("^") || !pattern.ends_with("$")) stop("unanchored pattern: " + pattern);
    // Constructed directly in the deque, since a row cannot be moved into it.
    compiled.emplace_back(std::move(pattern), std::move(row.build));
  }
  return compiled;
}

// Built on first use; C++ runs the initialiser of a function's static once, whichever thread
// comes first, and every other thread waits for it. A deque, so that rows never move.
const std::deque<CompiledRow>& intent_table() {
  static const std::deque<CompiledRow> table = prepare_intent_table();
  return table;
}

// Copies the caught text, so the captures do not depend on the match or on the question's text. A
// group that gave nothing stays empty, which the builders tell apart from a group that caught
// blank text.
std::optional<std::string> group_text(const Match& match, std::string_view text,
                                      std::string_view name) {
  auto span = match.group(name);
  if (!span) return std::nullopt;
  return std::string(span->of(text));
}

}  // namespace

// The switch has no default case, so a compiler that warns about unhandled enumerators will point
// here when a Side is added. The return after it covers values outside the enumeration.
std::string_view side_title(Side side) {
  switch (side) {
    case Side::kMine:
      return "Mine";
    case Side::kTheirs:
      return "Theirs";
    case Side::kAll:
      return "All";
  }
  return "All";
}

// Brings the many ways to type a question into the one form the patterns are written in: straight
// quotes, lower case, single spaces, no polite fillers and no contractions. The order matters,
// because each step relies on the form left by the one before.
std::string normalise_question(std::string_view question) {
  std::string text(question);
  // Apostrophes typed in other forms have to be straight before the contractions are looked up, or
  // "what’s" with a curly mark would not be recognised.
  text = replace_all(std::move(text), "\u2018", "'");
  text = replace_all(std::move(text), "\u2019", "'");
  text = replace_all(std::move(text), "`", "'");
  // Curly double quotes become straight ones so that the single quote mark among the joining marks
  // catches them too.
  text = replace_all(std::move(text), "\u201C", "\"");
  text = replace_all(std::move(text), "\u201D", "\"");
  text = collapse_spaces(to_lower(text));
  // Repeats until a pass changes nothing. A pass can only shorten the text, so this ends. "so
  // please, what is new?" becomes "please, what is new" in the first pass and "what is new" in the
  // second; the third finds nothing more to remove.
  while (true) {
    std::string next = filler_pass(text);
    if (next == text) break;
    text = std::move(next);
  }
  std::string joined;
  for (std::string_view word : words_of(text)) {
    if (!joined.empty()) joined += ' ';
    std::string_view replaced = word;
    for (const auto& [contraction, replacement] : kContractions) {
      // Compares the original word, so a replacement is not expanded again. Only whole words
      // count: one with a comma still attached is left as it is.
      if (word == contraction) replaced = replacement;
    }
    joined += replaced;
  }
  return joined;
}

// Runs the cheap checks first and the patterns last. "Who's waiting on me?" is normalised to "who
// is waiting on me", passes the checks with five words and is answered by row 56. When several
// checks would fail, the earliest gives the reason: a long question with a comma is reported as a
// conjunction.
ParsedQuestion parse_question(std::string_view question, Day today) {
  const std::string text = normalise_question(question);
  // A message made only of fillers, such as "thanks!", is empty by now. Stopping here also keeps
  // an empty text away from the table.
  if (text.empty()) return IntentRefusal::kNoPattern;
  for (std::string_view mark : kJoiningMarks) {
    if (text.find(mark) != std::string::npos) return IntentRefusal::kConjunction;
  }
  if (text.find(kLinkStart) != std::string::npos) return IntentRefusal::kConjunction;
  if (count_words(text) > kMostWords) return IntentRefusal::kLong;
  // The verb counts at any place in the question and not just at its start, so a noun such as "the
  // book" is turned away as well.
  if (kActVerb.matches(text)) return IntentRefusal::kActVerb;

  // Remembers the reason from the earliest matching row whose builder refused. A later row may
  // still answer; if none does, this reason tells the caller more than a plain "no pattern".
  std::optional<IntentRefusal> first_refusal;
  for (const auto& row : intent_table()) {
    // Has to come before regex() is called, since that call is what compiles the pattern.
    if (!row.may_match(text)) continue;
    auto found = row.regex().find(text);
    // A search that failed and a search that found nothing are treated alike: the row is passed
    // over and the next one is tried.
    if (!found || !*found) continue;
    const Match& match = **found;
    // All four names are asked of each row, whichever groups its pattern has. Those without a
    // catch stay empty, and the row's builder reads just the fields it needs.
    Captures captures{group_text(match, text, "who"), group_text(match, text, "when"),
                      group_text(match, text, "class"), group_text(match, text, "n")};
    Built built = row.build()(captures, today);
    // The first Intent ends the walk, so rows further down are not consulted even if they would
    // match too.
    if (auto* intent = std::get_if<Intent>(&built)) return *intent;
    if (!first_refusal) first_refusal = std::get<IntentRefusal>(built);
  }
  return first_refusal.value_or(IntentRefusal::kNoPattern);
}

// Tells a domain from a name by its shape alone: no spaces, no "@" beyond the leading ones, and a
// last part after a dot made of at least two letters. The returned text is without the leading
// "@".
std::optional<std::string> classify_who_domain(std::string_view who) {
  while (!who.empty() && who.front() == '@') who.remove_prefix(1);
  if (who.find(' ') != std::string_view::npos || who.find('@') != std::string_view::npos) {
    return std::nullopt;
  }
  // Only the part after the last dot is examined. A text without a dot, or ending in one, is no
  // domain.
  const std::size_t dot = who.rfind('.');
  if (dot == std::string_view::npos) return std::nullopt;
  const std::string_view top = who.substr(dot + 1);
  if (top.size() < 2) return std::nullopt;
  // Digits or hyphens in the last part rule the text out, so something like "v1.22" is not taken
  // for a domain.
  for (char c : top) {
    if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'))) return std::nullopt;
  }
  return std::string(who);
}

// Reads a number of days written as a word or in digits. Anything else gives no value, which
// days_waiting turns into a refusal.
std::optional<std::uint32_t> capture_days(std::string_view raw) {
  const std::string text = trim(raw);
  // Compared with the whole trimmed text, so both "few" and "a few" need an entry. Vague amounts
  // get a fixed number here: a couple is 2 and a few is 3.
  static const std::pair<std::string_view, std::uint32_t> kWords[] = {
      {"a", 1},     {"one", 1},        {"two", 2},  {"couple of", 2}, {"a couple of", 2},
      {"three", 3}, {"few", 3},        {"a few", 3}, {"four", 4},     {"five", 5},
      {"seven", 7}, {"a week", 7}};
  for (const auto& [word, value] : kWords) {
    if (text == word) return value;
  }
  std::string_view digits = text;
  // std::from_chars does not accept a leading plus sign, so one is removed first. A second one
  // fails the digit check below.
  if (digits.starts_with("+")) digits.remove_prefix(1);
  // Covers blank text as well as a plus sign standing alone.
  if (digits.empty()) return std::nullopt;
  for (char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  std::uint32_t value = 0;
  // A number too large for 32 bits is reported as an error and gives no value instead of wrapping
  // round: 4294967295 is still read, 4294967296 is not. The check on the end makes sure that all
  // the digits were used.
  auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  if (error != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
  return value;
}

// Maps the words people use for a kind of mail to its class. The words must equal an entry
// exactly, in lower case and without outer blanks, as they are after normalising. No entry means
// no value, and class_words then refuses.
std::optional<mailtext::NoiseClass> noise_class_from_words(std::string_view words) {
  // The patterns accept "emails" with and without a hyphen, so both spellings need an entry.
  // Phrases such as "from people" are there for questions like "how much of my mail is from
  // people", where the group catches everything after "is".
  static const std::pair<std::string_view, mailtext::NoiseClass> kWords[] = {
      {"human", mailtext::NoiseClass::kHuman},
      {"personal", mailtext::NoiseClass::kHuman},
      {"from people", mailtext::NoiseClass::kHuman},
      {"from real people", mailtext::NoiseClass::kHuman},
      {"receipt", mailtext::NoiseClass::kTransactional},
      {"receipts", mailtext::NoiseClass::kTransactional},
      {"transactional", mailtext::NoiseClass::kTransactional},
      {"calendar", mailtext::NoiseClass::kCalendar},
      {"invites", mailtext::NoiseClass::kCalendar},
      {"calendar invites", mailtext::NoiseClass::kCalendar},
      {"notification", mailtext::NoiseClass::kNotification},
      {"notifications", mailtext::NoiseClass::kNotification},
      {"alerts", mailtext::NoiseClass::kNotification},
      {"automated", mailtext::NoiseClass::kNotification},
      {"marketing", mailtext::NoiseClass::kMarketing},
      {"newsletter", mailtext::NoiseClass::kMarketing},
      {"newsletters", mailtext::NoiseClass::kMarketing},
      {"promotions", mailtext::NoiseClass::kMarketing},
      {"promotional", mailtext::NoiseClass::kMarketing},
      {"marketing mail", mailtext::NoiseClass::kMarketing},
      {"marketing emails", mailtext::NoiseClass::kMarketing},
      {"marketing e-mails", mailtext::NoiseClass::kMarketing},
  };
  for (const auto& [text, noise_class] : kWords) {
    if (words == text) return noise_class;
  }
  return std::nullopt;
}

}  // namespace kelm::answers
