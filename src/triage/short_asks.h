#pragma once
// Short messages of one sentence or two, as founders get them: the asks, offers and promises a
// reading must never starve for their length, and the pleasantries that stay starved.

#include <string_view>

namespace kelm::triage::testing {

inline constexpr std::string_view kShortAsks[] = {
    "Could you send me the signed contract by Friday?",
    "Please send the invoice.",
    "Can you review the deck today?",
    "Let me know if Tuesday works.",
    "Are you free for a call tomorrow?",
    "Kindly confirm the delivery address.",
    "Thanks, could you share the slides?",
    "I'll send the revised quote tomorrow.",
    "Would you like me to introduce you to Sam?",
};

inline constexpr std::string_view kShortNonAsks[] = {
    "ok, thanks!",
    "Thanks, got it.",
    "Sounds good to me.",
    "See you then.",
    "Great news, congratulations!",
    "Please find attached the signed contract.",
    "Happy birthday!",
    "Noted, thank you.",
};

}  // namespace kelm::triage::testing
