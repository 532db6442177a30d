#pragma once
// The noise classes of stored mail and the seam through which the index asks the mail text rules
// (which live in the ingest layer above it) to judge a message. Callers pass the rules in; the
// index never decides a class from text by itself.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kelm::index {

// Stored as its text in messages.noise_class; NULL there means not classified yet.
enum class NoiseClass : std::uint8_t { kHuman, kTransactional, kCalendar, kNotification, kMarketing };
std::string_view to_string(NoiseClass noise_class);
// None for any text that is not exactly one of the five names.
std::optional<NoiseClass> noise_class_from_string(std::string_view text);

// What the text rules read about one message.
struct NoiseInput {
  std::string from;                    // the sender address as stored
  std::optional<std::string> subject;  // absent counts as empty
  std::optional<std::string> text;     // body, else snippet, as the caller chose it
  std::optional<std::string> intent;   // compared exactly
};

// The text rules the store's class writers use. Every member must be set.
struct NoiseRules {
  std::function<NoiseClass(const NoiseInput&)> classify_noise;
  // Whether the message is machine mail the founder must act on (any machine mail kind).
  std::function<bool(const NoiseInput&)> has_machine_mail_kind;
  // The new words of a message with quoted history, signatures and disclaimers cut away.
  std::function<std::string(std::string_view)> new_text;
  // Whether a subject marks a test or sandbox message.
  std::function<bool(std::string_view)> simulated;
};

// Whether the founder has written to an address, and whether within the last 365 days.
struct WroteTo {
  bool ever = false;
  bool in_last_year = false;
};

// rejudge_human: whether a message classed human should move to another class. Answers none (it
// stays human) or calendar, notification or marketing. Pure.
struct RejudgeInput {
  std::string from_email;
  std::optional<std::string> subject;
  std::optional<std::string> text;  // body, else snippet
  std::optional<std::string> intent;
  std::optional<std::string> direction;
  std::optional<std::int64_t> bulk;
};
std::optional<NoiseClass> rejudge_human(const RejudgeInput& message,
                                        const std::vector<std::string>& owner_addresses,
                                        WroteTo wrote_to, const NoiseRules& rules);

}  // namespace kelm::index
