#pragma once
// How far a mail's style may reach into the page's engine: its sheets and style attributes are
// outside text that the engine parses with a recursion per nested block, so a sheet of thousands
// of nested blocks ends the page's renderer. A mail's sheets reach the page only while each nests
// at most kDeepestStyleNesting levels and all of them hold at most kMostStyleBytes; otherwise the
// mail is shown without them. A style attribute nested deeper loses its meaning on its own, and
// no sheet imports another, which could not be judged.

#include <cstddef>
#include <string>
#include <string_view>

namespace kelm::mailtext {

inline constexpr int kDeepestStyleNesting = 32;
inline constexpr std::size_t kMostStyleBytes = 256 * 1024;

// How deep the blocks of CSS text nest ({…}, (…), […] and functions), read as a CSS tokenizer
// reads it: brackets inside strings, comments, escapes and unquoted url(…) open nothing, a string
// ends at a line break, and a closing bracket closes only the block it matches. Counting stops
// past `limit`, which then is answered plus one.
int css_nesting(std::string_view css, int limit = kDeepestStyleNesting);

// The mail's HTML with every <style> element made a <noframes> one, whose text is raw and not
// shown, when one sheet nests too deep or all hold too much together; each style attribute nested
// too deep renamed x-style, and each @import of a sheet renamed @x-import. Every "<style" start
// tag and every "style=" of the text is judged, wherever it stands, so that none the engine could
// take for a sheet or an attribute is passed over; the values are judged as the engine reads them
// (character references decoded). Nothing is taken out: letters are put in or replace letters.
std::string bounded_styles(std::string_view html);

}  // namespace kelm::mailtext
