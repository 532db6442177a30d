#pragma once
// How the index re-judges a message it holds as human mail: the founder's own mail and mail to
// people the founder writes to stay human; list marks and the noise rules of mailtext/noise.h
// decide the rest.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "core/result.h"
#include "mailtext/noise.h"

namespace kelm::index {

using mailtext::NoiseClass;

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
                                        WroteTo wrote_to);

// The same judgement, asking wrote_to only when the answer turns on it: the founder's own mail,
// list mail and mail whose new words read as a person's or a transaction's are judged without it.
// Fails with wrote_to's error.
Result<std::optional<NoiseClass>> rejudge_human(const RejudgeInput& message,
                                                const std::vector<std::string>& owner_addresses,
                                                const std::function<Result<WroteTo>()>& wrote_to);

}  // namespace kelm::index
