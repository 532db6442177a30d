#pragma once
// How deep a value may nest where the strict reader reads it (objects and arrays open at once
// along it), and how the refusal of a deeper one begins; that refusal is ErrorKind::kTooDeep,
// which is what callers test. Bytes from a service, a model or an agent
// go through the reader before anything walks or copies them: nesting there is limited by nothing
// but the sender, and a recursive walk of a deeper tree (copy, write, compare) would end the
// process on its stack.

#include <string_view>

namespace kelm {

inline constexpr int kJsonDepthLimit = 127;
inline constexpr std::string_view kJsonTooDeep = "recursion limit exceeded";

}  // namespace kelm
