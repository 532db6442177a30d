#pragma once
// Plain mail text as HTML for the reading pane: markup characters escaped, line breaks kept, and
// web and mail addresses made links. A link always covers the whole address as the reader sees it
// and points exactly where its text says ("http://" is put before a "www." address and "mailto:"
// before a bare mail address); an address that cannot be linked whole is left as text. Pure.

#include <string>
#include <string_view>

namespace kelm::mailtext {

// The text (UTF-8; malformed bytes read as U+FFFD) as an HTML fragment: "&", "<", ">", '"' and "'"
// written as references, each line ending (CR LF, LF or CR alone) as "<br>\n", and links as
// <a href="…">…</a> with the same escaped address in both places.
std::string plain_text_to_html(std::string_view text);

}  // namespace kelm::mailtext
