#include "mailtext/style_bounds.h"

#include <algorithm>
#include <cstddef>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/text.h"
#include "mailtext/data_images.h"
#include "mailtext/style_reading.h"

namespace kelm::mailtext {

namespace {

using style_reading::deep_attribute;
using style_reading::foreign_sheet;
using style_reading::gives_value;
using style_reading::html_space;
using style_reading::Markup;
using style_reading::read_css;
using style_reading::starts_folded;
using style_reading::tag_end;

bool tag_name_end(char c) { return html_space(c) || c == '/' || c == '>'; }

// Where raw text that began at `from` ends: at "</style" and a character that ends a tag name (or
// the end of the markup).
std::size_t closing_style(std::string_view html, std::size_t from) {
  for (std::size_t at = html.find("</", from); at != std::string_view::npos;
       at = html.find("</", at + 2)) {
    const std::size_t after = at + 7;
    if (ascii_iequals(html.substr(at + 2, 5), "style") &&
        (after >= html.size() || tag_name_end(html[after]))) {
      return at;
    }
  }
  return html.size();
}

// Letters put into the markup, or put in place of letters: they change no tag's extent, no
// quote's, no raw text's and no reference's, so every judgement made on the markup still holds of
// what comes out.
struct Edit {
  std::size_t at = 0;
  std::size_t removed = 0;
  std::string_view text;
  // At one place a renaming goes first, and an insertion there then falls inside it.
  bool operator<(const Edit& other) const {
    return at != other.at ? at < other.at : removed > other.removed;
  }
};

// An attribute "x-style" is no style; a <noframes> element reads its text as raw text to the next
// </noframes>, just as a sheet does to the next </style>, and shows none of it.
constexpr std::string_view kInertPrefix = "x-";
constexpr std::string_view kInertSheet = "noframes";

}  // namespace

int css_nesting(std::string_view css, int limit) { return read_css(css, limit); }

std::string bounded_styles(std::string_view html) {
  // With SVG in the mail a sheet may be read as SVG content, references decoded: it must pass as
  // both.
  bool svg = false;
  for (std::size_t at = html.find('<'); at != std::string_view::npos && !svg;
       at = html.find('<', at + 1)) {
    svg =
        starts_folded(html, at + 1, "svg") && (at + 4 >= html.size() || tag_name_end(html[at + 4]));
  }
  std::vector<Edit> edits;
  std::vector<std::size_t> sheets;  // where each "<style" stands
  std::vector<std::pair<std::size_t, std::size_t>> contents;  // where each sheet's text stands
  std::size_t sheet_bytes = 0;
  bool sheets_pass = true;
  std::size_t close = 0;  // the first "</style" at or after the content being judged
  // What the judging of attributes and of sheets' start tags may read in all: more than the markup
  // only where they overlap, which only a mail made to be slow does.
  std::size_t budget = html.size() + kMostStyleBytes;
  for (std::size_t i = html.find_first_of("<sS"); i != std::string_view::npos;
       i = html.find_first_of("<sS", i + 1)) {
    if (html[i] != '<') {
      if (starts_folded(html, i, "style") && deep_attribute(html, i, budget))
        edits.push_back({i, 0, kInertPrefix});
      // A frame's document written into the mail would be one of its own, none of whose sheets
      // are judged: the frame is left without it.
      if (starts_folded(html, i, "srcdoc") && gives_value(html, i + 6))
        edits.push_back({i, 0, kInertPrefix});
      continue;
    }
    const bool end_tag = html.substr(i + 1).starts_with('/');
    const std::size_t name = i + (end_tag ? 2 : 1);
    if (!starts_folded(html, name, "style") ||
        !(name + 5 >= html.size() || tag_name_end(html[name + 5])))
      continue;
    sheets.push_back(name);
    if (end_tag || !sheets_pass) continue;
    // Each "<style" is judged with the text up to the next "</style", whether or not it stands
    // inside another one's: the engine may take any of them for the start of a sheet.
    const auto open_end = tag_end(html, name + 5, budget);
    if (!open_end) {
      sheets_pass = false;
      continue;
    }
    const std::size_t content_at = std::min(*open_end + 1, html.size());
    if (close < content_at) close = closing_style(html, content_at);
    const std::string_view content = html.substr(content_at, close - content_at);
    contents.emplace_back(content_at, close);
    sheet_bytes += content.size();
    if (sheet_bytes > kMostStyleBytes) {
      sheets_pass = false;
      continue;
    }
    // What a sheet imports cannot be judged: the page's policy lets only a data: sheet load, with
    // images allowed, and that could nest without end. An import renamed is a rule the engine
    // passes over.
    std::vector<std::size_t> imports;
    sheets_pass = read_css(content, kDeepestStyleNesting, &imports) <= kDeepestStyleNesting;
    for (const std::size_t at : imports) edits.push_back({content_at + at + 1, 0, kInertPrefix});
    if (sheets_pass && svg) {
      // As SVG reads it once its imports are renamed, a reference may spell another.
      std::string renamed(content);
      for (auto at = imports.rbegin(); at != imports.rend(); ++at) renamed.insert(*at + 1, kInertPrefix);
      const auto foreign = foreign_sheet(renamed, Markup::kHtml);
      std::vector<std::size_t> foreign_imports;
      sheets_pass = foreign &&
                    read_css(*foreign, kDeepestStyleNesting, &foreign_imports) <= kDeepestStyleNesting &&
                    foreign_imports.empty();
    }
  }
  // Without its sheets every <style> and </style> of the markup is renamed, so that the engine
  // meets no sheet at all, and what each held stays raw text nobody sees.
  if (!sheets_pass) {
    for (const std::size_t at : sheets) edits.push_back({at, 5, kInertSheet});
    contents.clear();
  }
  // A data: image whose style is past the bounds gets a URL of a scheme nothing loads.
  for (const std::size_t at : data_images::failing_images(html, svg, contents))
    edits.push_back({at, 0, kInertPrefix});
  if (edits.empty()) return std::string(html);
  std::sort(edits.begin(), edits.end());
  // Sheets judged from "<style"s inside one another find the same import more than once.
  edits.erase(std::unique(edits.begin(), edits.end(),
                          [](const Edit& a, const Edit& b) { return a.at == b.at && a.removed == b.removed; }),
              edits.end());
  std::string out;
  out.reserve(html.size() + edits.size() * kInertSheet.size());
  std::size_t from = 0;
  for (const Edit& edit : edits) {
    // The name of a sheet's tag that also reads as an attribute's is renamed as the tag.
    if (edit.at < from) continue;
    out.append(html.substr(from, edit.at - from));
    out.append(edit.text);
    from = edit.at + edit.removed;
  }
  out.append(html.substr(from));
  return out;
}

}  // namespace kelm::mailtext
