#pragma once
// How a display name read from outside (a sender, a chat partner) is kept.

#include <cstddef>
#include <string>
#include <string_view>

namespace kelm {

// At most kMaxDisplayName characters: a longer name is cut to one less and ended with "…". Every
// list and line that shows names can carry that much; a name of many thousand letters gains
// nothing and costs every view that draws it.
inline constexpr std::size_t kMaxDisplayName = 256;
std::string bounded_display_name(std::string_view name);

}  // namespace kelm
