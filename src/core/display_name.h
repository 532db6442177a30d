#pragma once
// How a display name (a sender, a chat partner) and a subject read from outside are kept.

#include <cstddef>
#include <string>
#include <string_view>

namespace kelm {

// At most kMaxDisplayName characters: a longer name is cut to one less and ended with "…". Every
// list and line that shows names can carry that much; a name of many thousand letters gains
// nothing and costs every view that draws it.
inline constexpr std::size_t kMaxDisplayName = 256;
std::string bounded_display_name(std::string_view name);

// At most kMaxSubject characters, cut as a name is: the longest line a mail header may carry,
// more than any heading or list row can show, and a subject of 100,000 letters held the page for
// seconds each time it was laid out.
inline constexpr std::size_t kMaxSubject = 998;
std::string bounded_subject(std::string_view subject);

}  // namespace kelm
