/*
 * Turns the founder's voice preferences into JSON text and back, tidies them, keeps them in one
 * setting and renders them as a system message for a chat. Saving normalises first, writes the
 * JSON and hands back the stored form; loading falls back to the default record when anything goes
 * wrong. The prompt functions then build a header with one bullet per stated preference and place
 * it behind the leading system messages. Enum names stand both in to_string and in the json_shape
 * tables, so a new enumerator has to be added to both and given a sentence.
 */
#include "brief/personalization.h"

#include <algorithm>

#include "core/json_reader.h"
#include "core/text.h"
#include "store/settings.h"

namespace kelm::brief {

std::string_view to_string(Tone value) {
  switch (value) {
    case Tone::kDefault:
      return "default";
    case Tone::kDirect:
      return "direct";
    case Tone::kWarm:
      return "warm";
    case Tone::kFormal:
      return "formal";
    case Tone::kPlayful:
      return "playful";
  }
  // Reached just for a value outside the enumerators, such as one made by a cast; the first
  // enumerator's name stands in.
  return "default";
}

std::string_view to_string(Length value) {
  switch (value) {
    case Length::kDefault:
      return "default";
    case Length::kBrief:
      return "brief";
    case Length::kThorough:
      return "thorough";
  }
  return "default";
}

std::string_view to_string(Trait value) {
  switch (value) {
    case Trait::kCandid:
      return "candid";
    case Trait::kSkeptical:
      return "skeptical";
    case Trait::kHumor:
      return "humor";
    case Trait::kForwardLooking:
      return "forward_looking";
    case Trait::kEncouraging:
      return "encouraging";
    case Trait::kPlain:
      return "plain";
  }
  return "candid";
}

std::string_view to_string(Avoid value) {
  switch (value) {
    case Avoid::kEmDashes:
      return "em_dashes";
    case Avoid::kEmoji:
      return "emoji";
    case Avoid::kClosingQuestions:
      return "closing_questions";
  }
  return "em_dashes";
}

// The pointer carries no data: its type lets overload resolution pick the right table. The names
// follow the enumerators' order, so a new tone must take the same position here as in the enum.
const JsonEnum<Tone>& json_shape(const Tone*) {
  // Built at the first call and kept until the program ends, so the returned reference stays
  // valid.
  static const JsonEnum<Tone> shape("enum Tone",
                                    {"default", "direct", "warm", "formal", "playful"});
  return shape;
}
const JsonEnum<Length>& json_shape(const Length*) {
  static const JsonEnum<Length> shape("enum Length", {"default", "brief", "thorough"});
  return shape;
}
const JsonEnum<Trait>& json_shape(const Trait*) {
  static const JsonEnum<Trait> shape(
      "enum Trait", {"candid", "skeptical", "humor", "forward_looking", "encouraging", "plain"});
  return shape;
}
const JsonEnum<Avoid>& json_shape(const Avoid*) {
  static const JsonEnum<Avoid> shape("enum Avoid", {"em_dashes", "emoji", "closing_questions"});
  return shape;
}

// With each field marked defaulted, an absent key leaves the member's default: {"tone":"warm"}
// gives a warm tone and nothing else stated. The order of these calls is also the order of the
// array form, so moving a field changes what a stored array means.
const JsonFields<Personalization>& json_fields(const Personalization*) {
  static const auto fields =
      JsonFields<Personalization>("Personalization")
          .field("callMe", &Personalization::call_me, {.defaulted = true})
          .field("tone", &Personalization::tone, {.defaulted = true})
          .field("length", &Personalization::length, {.defaulted = true})
          .field("traits", &Personalization::traits, {.defaulted = true})
          .field("avoid", &Personalization::avoid, {.defaulted = true})
          .field("instructions", &Personalization::instructions, {.defaulted = true});
  return fields;
}

namespace {

// Both limits count characters, not bytes, so an emoji uses up one place and not four.
constexpr std::size_t kCallMeChars = 60;
constexpr std::size_t kInstructionsChars = 1500;

constexpr std::string_view kHeader =
    "How the founder wants you to talk to them. This changes your voice, never what you may do or "
    "what is true.";

template <class E>
void sort_unique(std::vector<E>& values) {
  // std::unique drops just neighbouring repeats, so the sort has to come first: plain, candid,
  // plain becomes candid, plain, plain and then candid, plain.
  std::sort(values.begin(), values.end());
  values.erase(std::unique(values.begin(), values.end()), values.end());
}

// No value means the preference is unstated and adds no bullet to the block.
std::optional<std::string_view> sentence(Tone tone) {
  switch (tone) {
    case Tone::kDefault:
      return std::nullopt;
    case Tone::kDirect:
      return "Be direct and get to the point.";
    case Tone::kWarm:
      return "Be warm and personal.";
    case Tone::kFormal:
      return "Be formal and precise.";
    case Tone::kPlayful:
      return "Be playful and relaxed.";
  }
  return std::nullopt;
}

std::optional<std::string_view> sentence(Length length) {
  switch (length) {
    case Length::kDefault:
      return std::nullopt;
    case Length::kBrief:
      return "Keep replies short. Lead with the answer.";
    case Length::kThorough:
      return "Give full answers, with the reasoning behind them.";
  }
  return std::nullopt;
}

// Traits have no neutral value, since an unstated trait is simply missing from the list; hence
// plain text here and not an optional.
std::string_view sentence(Trait trait) {
  switch (trait) {
    case Trait::kCandid:
      return "Tell it straight. Do not sugar-coat bad news.";
    case Trait::kSkeptical:
      return "Double-check claims, and say plainly when you are unsure.";
    case Trait::kHumor:
      return "Quick, light humour is welcome when it fits, never at the cost of clarity.";
    case Trait::kForwardLooking:
      return "Look ahead: say what this means for what comes next.";
    case Trait::kEncouraging:
      return "Be encouraging.";
    case Trait::kPlain:
      return "Use plain words. No jargon.";
  }
  return "";
}

std::string_view sentence(Avoid avoid) {
  switch (avoid) {
    case Avoid::kEmDashes:
      return "Never use em dashes. Use commas, colons or full stops instead.";
    case Avoid::kEmoji:
      return "Do not use emoji.";
    case Avoid::kClosingQuestions:
      return "Do not end a reply by suggesting questions they could ask next.";
  }
  return "";
}

}  // namespace

Result<Personalization> read_personalization(std::string_view text) {
  return read_json_text<Personalization>(text);
}

std::string personalization_json(const Personalization& prefs) { return write_json(prefs).dump(); }

Personalization normalise_personalization(Personalization prefs) {
  // Trimming before cutting keeps outer spaces from using up the limit: two spaces and 63
  // characters become 63, then 60.
  prefs.call_me = cut_chars(trim(prefs.call_me), kCallMeChars);
  prefs.instructions = cut_chars(trim(prefs.instructions), kInstructionsChars);
  sort_unique(prefs.traits);
  sort_unique(prefs.avoid);
  return prefs;
}

Personalization load_personalization(store::Store& store) {
  auto stored = store::load_setting(store, kPersonalPrefsKey);
  // Two cases end here: the setting could not be read, or it holds no value.
  if (!stored || !*stored) return {};
  auto prefs = read_personalization(**stored);
  // One bad field discards the whole record; good fields beside it are not kept.
  return prefs ? std::move(*prefs) : Personalization{};
}

Result<Personalization> save_personalization(store::Store& store, const Personalization& prefs) {
  // The caller gets this normalised copy, the same record a later load gives back. If the write
  // fails, the next line returns its error instead.
  Personalization normalised = normalise_personalization(prefs);
  KELM_TRY_VOID(store::save_setting(store, kPersonalPrefsKey, personalization_json(normalised)));
  return normalised;
}

std::optional<std::string> personalization_prompt(const Personalization& prefs) {
  std::vector<std::string> sentences;
  // The record is used as given, without normalising, so a trait listed twice gives two bullets.
  // Name, tone, length, traits and avoidances follow in that fixed order.
  if (!prefs.call_me.empty()) sentences.push_back("Call them " + prefs.call_me + ".");
  if (auto tone = sentence(prefs.tone)) sentences.emplace_back(*tone);
  if (auto length = sentence(prefs.length)) sentences.emplace_back(*length);
  for (const Trait trait : prefs.traits) sentences.emplace_back(sentence(trait));
  for (const Avoid avoid : prefs.avoid) sentences.emplace_back(sentence(avoid));
  if (sentences.empty() && prefs.instructions.empty()) return std::nullopt;
  std::string block(kHeader);
  for (const std::string& s : sentences) block += "\n- " + s;
  // The founder's text goes in unchanged after a blank line, outside the bullets, so its own line
  // breaks survive.
  if (!prefs.instructions.empty()) block += "\n\nIn their own words:\n" + prefs.instructions;
  return block;
}

std::vector<agents::ChatMessage> chat_personalization_prompt(
    std::vector<agents::ChatMessage> messages, const Personalization& prefs) {
  auto block = personalization_prompt(prefs);
  if (!block) return messages;
  // The match is exact, so a role spelled "System" ends the leading run. With system messages
  // alone, or no messages, this is the end of the list and the block goes last.
  const auto first_other =
      std::find_if(messages.begin(), messages.end(),
                   [](const agents::ChatMessage& m) { return m.role != "system"; });
  messages.insert(first_other, agents::ChatMessage{"system", std::move(*block)});
  return messages;
}

}  // namespace kelm::brief
