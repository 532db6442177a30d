#pragma once
// Gap generation: the founder's mail read sender by sender, and one question raised for every
// correspondent who wrote in three or more conversations and whom the founder memory does not know
// yet. The scan reads the account's mail a slice of rows per hold of the store lock and judges each
// row after the hold, so no other command waits long on a large mailbox.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json_writer.h"
#include "core/result.h"
#include "store/store.h"

namespace kelm::memory {

// What the mail says about one sender address, exactly as stored.
struct SenderProfile {
  std::string address;
  std::optional<std::string> name;  // of the first counted message that carries one
  std::uint64_t conversations = 0;  // distinct chain ids, else thread ids
};

struct GapReport {
  std::uint64_t considered = 0;     // profiles of three or more conversations
  std::uint64_t already_known = 0;  // of those, people the founder memory knows
  std::uint64_t raised = 0;         // of those, questions now open: a question closed before is
                                    // neither asked again nor counted
};
const JsonOut<GapReport>& json_out(const GapReport*);

// The account's received human mail, not sent from an owner address (owners already trimmed and
// lower-cased), per sender: most conversations first, then address in byte order.
Result<std::vector<SenderProfile>> sender_profiles(store::Store& store, std::string_view account,
                                                   const std::vector<std::string>& owners);

// "Who is NAME, and how do you know them?" for every profile of three or more conversations whose
// name or address is not a visible people entry. A failure ends the run; the gaps of the batches
// written before it stay.
Result<GapReport> generate_gaps(store::Store& store, std::string_view account,
                                const std::vector<std::string>& owners);

}  // namespace kelm::memory
