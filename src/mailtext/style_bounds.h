#pragma once
// How far a mail's style may reach into the page's engine: its sheets and style attributes are
// outside text that the engine parses with a recursion per nested block, so a sheet of thousands
// of nested blocks ends the page's renderer. A mail's sheets reach the page only while each nests
// at most kDeepestStyleNesting levels and all of them hold at most kMostStyleBytes; otherwise the
// mail is shown without them. A style attribute nested deeper loses its meaning on its own, and
// no sheet imports another, which could not be judged. An SVG image written into the mail as a
// data: URL brings sheets of its own, which the engine reads even with images blocked: it reaches
// the page only while they pass the same bounds, and so do the images inside it.

#include <cstddef>
#include <string>
#include <string_view>

namespace kelm::mailtext {

inline constexpr int kDeepestStyleNesting = 32;
inline constexpr std::size_t kMostStyleBytes = 256 * 1024;
// How deep data: SVG images may stand inside one another, one written in the mail being the first.
inline constexpr int kDeepestImageNesting = 3;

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
// (character references decoded). Each data: URL naming SVG that an attribute (as a URL, a srcset
// or CSS) or a sheet may give is decoded and judged as an XML document: its <style> elements (the
// whole of the image's within kMostStyleBytes) and style attributes as deep as a mail's may be,
// importing and linking no sheet, nothing in it read unsurely (an entity its document type
// declares, a charset that is not ASCII-compatible), and its own data: images passing at the next
// level; one that fails has "x-" put before its "data:", a scheme nothing loads. Images that name
// no SVG (PNG, JPEG, GIF, fonts) are left as they are. A frame's srcdoc, a document of its own,
// is renamed x-srcdoc. Nothing is taken out: letters are put in or replace letters, and the work
// is bounded by a few times the markup's length.
std::string bounded_styles(std::string_view html);

}  // namespace kelm::mailtext
