#pragma once
// The founder's writing style for reply drafts: up to three of their own sent e-mails, chosen for
// the person a draft goes to, as examples of tone, length and greeting. The pool is the founder's
// newest sent mail with bodies, less forwards, rehearsals, short notes and the messages the
// founder excluded; it is read afresh for every draft and every status. Style is off until the
// founder turns it on (setting style.enabled = "1").

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json_writer.h"
#include "core/result.h"
#include "core/time.h"
#include "store/store.h"

namespace kelm::brief {

inline constexpr std::string_view kStyleEnabledKey = "style.enabled";

struct StyleSample {
  std::string message_id;
  std::vector<std::string> to;  // trimmed, ASCII lower-cased
  std::optional<std::string> subject;
  std::string received_at;
  std::string text;  // the cut sample text
};
const JsonOut<StyleSample>& json_out(const StyleSample*);

struct StyleStatus {
  bool enabled = false;
  std::uint64_t available = 0;
  std::vector<StyleSample> preview;
};
const JsonOut<StyleStatus>& json_out(const StyleStatus*);

// The sample text of a sent message, or none when it does not qualify.
std::optional<std::string> filter_style_sample(const std::optional<std::string>& subject,
                                               std::string_view body);

// The usable samples of the namespace sent from one of `owners` (trimmed, lower-cased), newest
// first, read from the newest 300 sent messages with bodies.
Result<std::vector<StyleSample>> style_pool(store::Store& store, std::string_view account,
                                            const std::vector<std::string>& owners);

// At most three samples, 1500 characters together, those sent to `to` first, then to its domain,
// then the newest.
std::vector<StyleSample> choose_style_samples(std::vector<StyleSample> pool, std::string_view to);

// Whether style.enabled reads "1"; a failed read is off.
bool style_enabled(store::Store& store);

// The reply prompt's block of examples: empty when style is off or nothing fits; the pool's read
// error otherwise fails it.
Result<std::string> style_prompt_block(store::Store& store, std::string_view account,
                                       const std::vector<std::string>& owners, std::string_view to);

// The status the page shows; `owners` as the owner address set gives them.
Result<StyleStatus> read_style_status(store::Store& store,
                                      const std::optional<std::string>& account,
                                      const std::vector<std::string>& owners);

// A second exclusion of the same message keeps the first time.
Result<void> exclude_style_sample(store::Store& store, std::string_view message_id,
                                  const Clock& clock = process_clock());

}  // namespace kelm::brief
