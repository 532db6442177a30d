#pragma once
// The noise rules: from one message's own words and addresses, what kind of mail it is. Pure
// functions over text (the compiled patterns are built once and shared by every thread); the
// index's class writers call them directly.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kelm::mailtext {

// Stored as its text in messages.noise_class; NULL there means not classified yet.
enum class NoiseClass : std::uint8_t { kHuman, kTransactional, kCalendar, kNotification, kMarketing };
std::string_view to_string(NoiseClass noise_class);
// A stored class word read back: exactly one of to_string's words, case and spaces as written.
// Absent, and a word no writer stores, are none, as for mail not classified yet.
std::optional<NoiseClass> stored_noise_class(std::optional<std::string_view> word);

// What the rules read about one message.
struct NoiseInput {
  std::string from;                    // the sender address as stored
  std::optional<std::string> subject;  // absent counts as empty
  std::optional<std::string> text;     // body, else snippet, as the caller chose it
  std::optional<std::string> intent;   // compared exactly
};

enum class MachineMailKind : std::uint8_t { kPaymentFailed, kExpiring, kBuildFailed, kOrder, kLead };

// The part before the first "@" (the whole text without one).
std::string local_part(std::string_view address);
// The part after the first "@" up to the next "@" or the end; empty without "@".
std::string domain_of(std::string_view address);
// None when the owner list is empty; else whether the trimmed, lower-cased address is one of them.
std::optional<bool> is_owner_address(std::string_view address,
                                     const std::vector<std::string>& owner_addresses);

bool is_machine_sender(std::string_view address);
bool is_no_reply(std::string_view sender, const std::optional<std::string>& body);
std::optional<MachineMailKind> machine_mail_kind(const NoiseInput& input);
NoiseClass classify_noise(const NoiseInput& input);

namespace noise {
// Whether the subject marks a test or sandbox message ("[Test] …" behind any reply prefixes).
bool simulated(std::string_view subject);
}  // namespace noise

}  // namespace kelm::mailtext
