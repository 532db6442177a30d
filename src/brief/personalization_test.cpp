/*
 * Pins down the voice preferences from stored text to chat message: what the reader accepts or
 * refuses, what normalising changes, the exact wording of the block, its place in a conversation
 * and the round trip through a store. The first four tests need no store; the last runs on a
 * fixture store and also looks at the raw row. Expected texts are spelled out in full, so a change
 * of wording, key order or defaults shows up here.
 */
#include "brief/personalization.h"

#include <gtest/gtest.h>

#include "store/settings.h"
#include "support/test_store.h"

namespace kelm::brief {
namespace {

// Serves both as input and as expected output, since reading the default record and writing it
// again must give the same text.
constexpr std::string_view kDefaultJson =
    R"({"callMe":"","tone":"default","length":"default","traits":[],"avoid":[],"instructions":""})";
// A separate copy of the header, because the one in the source file has internal linkage; new
// wording has to go into both.
constexpr std::string_view kHeader =
    "How the founder wants you to talk to them. This changes your voice, never what you may do or "
    "what is true.";

TEST(Personalization, StoredTextIsReadStrictlyAsOneRecord) {
  struct Case {
    std::string_view stored;
    std::string want;  // the record's JSON, or "refused"
  };
  // Unknown keys are ignored, and a tone may also be an object with the name as its key and null
  // as its value. Arrays fill the fields by position and may stop early, but a seventh element is
  // one more than the record has. A repeated key, a null name and a wrongly capitalised tone are
  // refused although the fields have defaults.
  const Case cases[] = {
      {kDefaultJson, std::string(kDefaultJson)},
      {R"({"tone":"warm"})",
       R"({"callMe":"","tone":"warm","length":"default","traits":[],"avoid":[],"instructions":""})"},
      {R"({"tone":"warm","extra":[1,2]})",
       R"({"callMe":"","tone":"warm","length":"default","traits":[],"avoid":[],"instructions":""})"},
      {R"({"tone":{"formal":null}})",
       R"({"callMe":"","tone":"formal","length":"default","traits":[],"avoid":[],"instructions":""})"},
      {R"(["Sam","direct","brief"])",
       R"({"callMe":"Sam","tone":"direct","length":"brief","traits":[],"avoid":[],"instructions":""})"},
      {R"({"traits":["plain","plain"]})",
       R"({"callMe":"","tone":"default","length":"default","traits":["plain","plain"],"avoid":[],"instructions":""})"},
      {R"(["a","default","default",[],[],"",7])", "refused"},
      {R"({"tone":"Warm"})", "refused"},
      {R"({"tone":"warm","tone":"direct"})", "refused"},
      {R"({"callMe":null})", "refused"},
      {R"({"traits":["candid","nice"]})", "refused"},
      {R"({} x)", "refused"},
      {"", "refused"},
      {"42", "refused"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.stored);
    auto read = read_personalization(c.stored);
    // What was read is written out again, so the fields the input left out appear with their
    // defaults.
    EXPECT_EQ(read ? personalization_json(*read) : "refused", c.want);
  }
  auto wrong = read_personalization("42");
  ASSERT_FALSE(wrong);
  EXPECT_NE(wrong.error().find("struct Personalization"), std::string::npos) << wrong.error();
  auto unknown = read_personalization(R"({"tone":"Warm"})");
  ASSERT_FALSE(unknown);
  EXPECT_NE(unknown.error().find("unknown variant"), std::string::npos) << unknown.error();
}

TEST(Personalization, NormalisingTrimsCutsSortsAndDropsRepeats) {
  Personalization p;
  // Without the outer spaces this is 59 + 1 + 3 = 63 characters. The cut at 60 has to keep the
  // emoji whole, as the last character, and drop xyz.
  p.call_me = "  " + std::string(59, 'a') + "\U0001F600xyz  ";
  // Nothing but whitespace must end up as an empty string, so that it counts as unstated.
  p.instructions = " \t\n ";
  p.traits = {Trait::kPlain, Trait::kCandid, Trait::kPlain};
  p.avoid = {Avoid::kEmoji};
  const Personalization n = normalise_personalization(p);
  EXPECT_EQ(n.call_me, std::string(59, 'a') + "\U0001F600");
  EXPECT_EQ(n.instructions, "");
  EXPECT_EQ(n.traits, (std::vector<Trait>{Trait::kCandid, Trait::kPlain}));
}

TEST(Personalization, TheVoiceBlockGathersOneLinePerPreference) {
  EXPECT_EQ(personalization_prompt({}), std::nullopt);
  Personalization only_words;
  only_words.instructions = "Keep it calm.\nNo lists.";
  EXPECT_EQ(personalization_prompt(only_words),
            std::string(kHeader) + "\n\nIn their own words:\nKeep it calm.\nNo lists.");
  Personalization name;
  name.call_me = "Dr. J.";
  // The sentence adds its own full stop whatever the name ends with, hence the two dots.
  EXPECT_EQ(personalization_prompt(name), std::string(kHeader) + "\n- Call them Dr. J..");
  Personalization brief;
  brief.length = Length::kBrief;
  EXPECT_EQ(personalization_prompt(brief),
            std::string(kHeader) + "\n- Keep replies short. Lead with the answer.");
  Personalization all;
  all.call_me = "Sam";
  all.tone = Tone::kWarm;
  // A repeated trait, to show that the prompt does not remove repeats itself; that is left to
  // normalising.
  all.traits = {Trait::kCandid, Trait::kCandid};
  all.avoid = {Avoid::kEmDashes};
  all.instructions = "Be kind.";
  EXPECT_EQ(personalization_prompt(all), std::string(kHeader) +
                                             "\n- Call them Sam.\n- Be warm and personal.\n- Tell "
                                             "it straight. Do not sugar-coat bad news.\n- "
                                             "Tell it straight. Do not sugar-coat bad news.\n- "
                                             "Never use em dashes. Use commas, colons or full "
                                             "stops instead.\n\nIn their own words:\nBe kind.");
}

TEST(Personalization, TheBlockGoesAfterTheLeadingSystemMessages) {
  Personalization p;
  p.tone = Tone::kDirect;
  // Reduces a conversation to its roles and marks the block by the start of its text, as its role
  // alone would look like another system message.
  const auto roles = [&](std::vector<agents::ChatMessage> in) {
    std::string out;
    for (const auto& m : chat_personalization_prompt(std::move(in), p)) {
      out += (m.content.starts_with("How the founder") ? "BLOCK" : m.role) + " ";
    }
    return out;
  };
  EXPECT_EQ(roles({{"system", "a"}, {"system", "b"}, {"user", "c"}}), "system system BLOCK user ");
  EXPECT_EQ(roles({{"user", "a"}, {"assistant", "b"}}), "BLOCK user assistant ");
  // Role names are compared with their case, so "System" does not count as a leading system
  // message.
  EXPECT_EQ(roles({{"System", "a"}, {"user", "b"}}), "BLOCK System user ");
  EXPECT_EQ(roles({{"system", "a"}}), "system BLOCK ");
  EXPECT_EQ(roles({}), "BLOCK ");
  const std::vector<agents::ChatMessage> plain = {{"user", "hi"}};
  // A record that states nothing must leave the conversation at its one message.
  EXPECT_EQ(chat_personalization_prompt(plain, {}).size(), 1u);
}

using PersonalStore = store::fixture::TestStore;

TEST_F(PersonalStore, LoadingNeverFailsAndSavingStoresTheNormalisedRecord) {
  EXPECT_EQ(load_personalization(store()), Personalization{});
  // Written past save_personalization to plant a record the reader refuses. The valid name beside
  // the bad tone is lost too, as the next check shows.
  ASSERT_TRUE(store::save_setting(store(), kPersonalPrefsKey, R"({"tone":"Warm","callMe":"Sam"})"));
  EXPECT_EQ(load_personalization(store()), Personalization{});
  Personalization p;
  p.call_me = " Sam ";
  p.traits = {Trait::kPlain, Trait::kCandid, Trait::kPlain};
  auto saved = save_personalization(store(), p);
  ASSERT_TRUE(saved) << saved.error();
  EXPECT_EQ(saved->call_me, "Sam");
  EXPECT_EQ(load_personalization(store()), *saved);
  // Reads the row directly, which proves that the normalised text is what gets stored and not
  // something tidied on loading.
  EXPECT_EQ(
      scalar("SELECT value FROM sync_state WHERE key = 'personal.prefs'"),
      R"({"callMe":"Sam","tone":"default","length":"default","traits":["candid","plain"],"avoid":[],"instructions":""})");
  // Saving an empty record writes the default JSON over the old one; the row is not deleted.
  ASSERT_TRUE(save_personalization(store(), {}));
  EXPECT_EQ(scalar("SELECT value FROM sync_state WHERE key = 'personal.prefs'"), kDefaultJson);
}

}  // namespace
}  // namespace kelm::brief
