#pragma once
// The SVG images a mail writes as data: URLs, judged by the bounds of its style: such an image
// brings sheets of its own, which the engine reads even with images blocked. Each data: URL naming
// SVG that an attribute (as a URL, a srcset or CSS) or a sheet may give is decoded and read as an
// XML document, and passes only while its sheets and style attributes stay within the bounds of a
// mail's (style_bounds.h), it imports and links no sheet, nothing in it is read unsurely, and the
// images inside it pass at the next level, as deep as kDeepestImageNesting. All of a mail's images
// are read within a budget of a few times the markup's length; past it every one fails. Internal
// to the style bounds (style_bounds.cpp calls it).

#include <cstddef>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

namespace kelm::mailtext::data_images {

// Where the markup's data: images begin whose style would reach the engine past its bounds:
// those given by its attributes and by `sheets` (where the content of each "<style" the engine
// may read stands), read as SVG content too when `svg`. When the work they may take is spent,
// every place "data:" may begin.
std::vector<std::size_t> failing_images(
    std::string_view html, bool svg, std::span<const std::pair<std::size_t, std::size_t>> sheets);

}  // namespace kelm::mailtext::data_images
