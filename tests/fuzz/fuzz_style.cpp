// A mail's style on its way to the page, on any bytes: the markup with its sheets and style
// attributes judged, and the nesting of any CSS text, which never counts past its bound.

#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "mailtext/style_bounds.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const std::string bounded = kelm::mailtext::bounded_styles(text);
  // Only letters are put in: nothing of the markup is taken out.
  if (bounded.size() < text.size()) std::abort();
  if (kelm::mailtext::css_nesting(text) > kelm::mailtext::kDeepestStyleNesting + 1) std::abort();
  return 0;
}
