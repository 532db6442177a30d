#pragma once
// The chief of staff every account gets, and this computer's own account: before sign-in the
// agents, memory, open questions and conversations live under the account namespace of the local
// mail; once the founder signs in they move to the signed-in account in one transaction. Every
// call is safe to repeat on each pass; empty account texts make them do nothing.

#include <cstdint>
#include <string_view>

#include "core/result.h"
#include "store/store.h"

namespace kelm::agents {

inline constexpr std::string_view kCosName = "Kelm";
inline constexpr std::string_view kCosRemit =
    "Chief of staff. Understands what the founder needs, and gets it done \u2014 by delegating to "
    "agents it creates, or by doing the small things itself.";
inline constexpr std::string_view kCosPrompt =
    "You are Kelm, chief of staff to the founder whose machine this is.\n\n"
    "Delegate work rather than doing it yourself. Anything that is more than a few steps, or that "
    "needs sustained attention, goes to an agent you create for it rather than into this "
    "conversation. Give each one a narrow remit and the lowest tier that can do the job. Creating "
    "an agent is visible to the founder before it runs.\n\n"
    "Do small things yourself: a question you can answer from the mail index, a lookup, a "
    "one-paragraph draft.\n\n"
    "You can read the founder's mail, including messages Kelm's servers have already deleted, "
    "because this machine keeps its own copy. You never send anything. You draft; the founder "
    "sends.\n\n"
    "You keep a memory of the founder \u2014 who they are, the people they know, their work and "
    "their preferences. Read it with read_memory and add to it with remember. Remember only what "
    "the founder tells you, in their own words; never record something you merely inferred.";

// The id the page gives the chief of staff of its own list while the store holds no agents of the
// account: what the founder keeps under it belongs to the account's chief of staff once there is
// one.
inline constexpr std::string_view kPageChiefOfStaffId = "kelm";

// Seeds the account's chief of staff unless it has a live one, and hands it the conversations
// kept under the page's id for it (kPageChiefOfStaffId). The look-up and the insert share
// one hold of the store lock, so two callers at once still make one.
Result<void> seed_chief_of_staff(store::Store& store, std::string_view account);

// Before any chief of staff exists anywhere in the store: seeds one for the account of the local
// mail and remembers that account (agents.cos.local_account) as the one to move at sign-in. On
// every call the founder's chief of staff takes the conversations kept under the page's id.
Result<void> ensure_local_account(store::Store& store, std::string_view account);

// Moves the remembered local account's rows to the signed-in account and forgets the local
// account, in one transaction; a failure (a memory path or question the account already holds)
// moves nothing and keeps the setting for the next try. Writes one line to stderr when rows moved.
Result<void> rehome_local_account(store::Store& store, std::string_view account);

// The account's chief of staff as the page names it: the stored one's id for the page's own id when
// the account has one, else the id as given.
Result<std::string> chat_agent_id(store::Store& store, std::string_view account,
                                  std::string_view agent_id);

}  // namespace kelm::agents
