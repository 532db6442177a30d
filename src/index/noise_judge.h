#pragma once
// How the index re-judges a message it holds as human mail: the founder's own mail and mail to
// people the founder writes to stay human; list marks and the noise rules of mailtext/noise.h
// decide the rest.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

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

}  // namespace kelm::index
