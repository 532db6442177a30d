#include "mailtext/data_images.h"

#include <algorithm>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/text.h"
#include "mailtext/style_bounds.h"
#include "mailtext/style_reading.h"

namespace kelm::mailtext::data_images {

namespace {

using style_reading::alnum;
using style_reading::css_hex_escape;
using style_reading::css_newline;
using style_reading::CssText;
using style_reading::data_scheme;
using style_reading::decoded;
using style_reading::deep_attribute;
using style_reading::foreign_sheet;
using style_reading::hex_digit;
using style_reading::html_space;
using style_reading::kUnbounded;
using style_reading::Markup;
using style_reading::origin_of;
using style_reading::Origins;
using style_reading::Place;
using style_reading::read_css;
using style_reading::starts_folded;
using style_reading::tag_end;

// Every place of `text` where "data:" begins as some reader may take it: written plainly or with
// CSS escapes, and as written or with its character references decoded; tabs and line breaks
// between its letters, which a URL parser leaves out, are passed over. In order, each once.
std::vector<std::size_t> data_starts(std::string_view text) {
  std::vector<std::size_t> starts;
  const auto find = [&](std::string_view s, bool escapes, const Origins* origins) {
    constexpr std::string_view kScheme = "data:";
    std::size_t matched = 0;
    std::size_t start = 0;
    for (std::size_t i = 0; i < s.size();) {
      const std::size_t at = i;
      char32_t c = static_cast<unsigned char>(s[i++]);
      if (escapes && c == '\\' && i < s.size() && !css_newline(s[i])) {
        c = hex_digit(s[i]) ? css_hex_escape(s, i) : static_cast<unsigned char>(s[i++]);
      }
      if (matched > 0 && (c == '\t' || c == '\n' || c == '\r')) continue;
      const char32_t lower =
          c < 0x80 ? static_cast<unsigned char>(ascii_lower(static_cast<char>(c))) : c;
      if (lower != static_cast<unsigned char>(kScheme[matched])) matched = 0;
      if (lower != static_cast<unsigned char>(kScheme[matched])) continue;
      if (matched == 0) start = at;
      if (++matched < kScheme.size()) continue;
      starts.push_back(origins ? origin_of(*origins, start) : start);
      matched = 0;
    }
  };
  find(text, false, nullptr);
  find(text, true, nullptr);
  if (text.find('&') != std::string_view::npos) {
    Origins origins;
    const std::string references_read = decoded(text, Place::kText, &origins);
    find(references_read, false, &origins);
    find(references_read, true, &origins);
  }
  std::sort(starts.begin(), starts.end());
  starts.erase(std::unique(starts.begin(), starts.end()), starts.end());
  return starts;
}

std::string percent_decoded(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  const auto value = [](char c) { return is_ascii_digit(c) ? c - '0' : ascii_lower(c) - 'a' + 10; };
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 2 < text.size() && hex_digit(text[i + 1]) && hex_digit(text[i + 2])) {
      out += static_cast<char>(value(text[i + 1]) * 16 + value(text[i + 2]));
      i += 2;
    } else {
      out += text[i];
    }
  }
  return out;
}

// Base64 read as the most forgiving decoder reads it, every byte not of its alphabet passed over:
// what any stricter one decodes is where this begins.
std::string base64_read(std::string_view text) {
  std::string out;
  out.reserve(text.size() / 4 * 3 + 3);
  std::uint32_t bits = 0;
  int count = 0;
  for (const char c : text) {
    int v = -1;
    if (c >= 'A' && c <= 'Z')
      v = c - 'A';
    else if (c >= 'a' && c <= 'z')
      v = c - 'a' + 26;
    else if (is_ascii_digit(c))
      v = c - '0' + 52;
    else if (c == '+')
      v = 62;
    else if (c == '/')
      v = 63;
    if (v < 0) continue;
    bits = (bits << 6) | static_cast<std::uint32_t>(v);
    count += 6;
    if (count >= 8) {
      count -= 8;
      out += static_cast<char>((bits >> count) & 0xFF);
    }
  }
  return out;
}

// Whether a document in `charset` reads every ASCII byte as that character and no other byte as
// an ASCII one, as the judging of its text takes it to.
bool ascii_compatible(std::string_view charset) {
  std::string name = ascii_lower(trim_ascii(charset));
  if (name.size() >= 2 && (name.front() == '"' || name.front() == '\'') &&
      name.back() == name.front())
    name = ascii_lower(trim_ascii(std::string_view(name).substr(1, name.size() - 2)));
  static constexpr std::string_view kNames[] = {
      "utf-8", "utf8", "unicode-1-1-utf-8", "us-ascii", "ascii", "latin1", "l1"};
  static constexpr std::string_view kFamilies[] = {"iso-8859-",   "iso8859-", "iso_8859-",
                                                   "windows-125", "cp125",    "x-cp125"};
  return std::ranges::find(kNames, name) != std::end(kNames) ||
         std::ranges::any_of(kFamilies,
                             [&](std::string_view family) { return name.starts_with(family); });
}

// Whether an XML document's bytes begin as ASCII does: no UTF-16 or UTF-32 order mark, no NUL
// among the first four bytes (by which a parser guesses them), no EBCDIC "<?xm", and any encoding
// its declaration names ASCII-compatible.
bool ascii_compatible_start(std::string_view document) {
  if (document.starts_with("\xFE\xFF") || document.starts_with("\xFF\xFE") ||
      document.starts_with("\x4C\x6F\xA7\x94") ||
      document.substr(0, 4).find('\0') != std::string_view::npos)
    return false;
  std::string_view rest = document;
  if (rest.starts_with("\xEF\xBB\xBF")) rest.remove_prefix(3);
  if (!rest.starts_with("<?xml")) return true;
  const std::string_view declaration = rest.substr(0, rest.find("?>"));
  const std::size_t name = declaration.find("encoding");
  if (name == std::string_view::npos) return true;
  std::size_t q = name + 8;
  while (q < declaration.size() && html_space(declaration[q])) ++q;
  if (q >= declaration.size() || declaration[q] != '=') return true;
  ++q;
  while (q < declaration.size() && html_space(declaration[q])) ++q;
  if (q >= declaration.size() || (declaration[q] != '"' && declaration[q] != '\'')) return true;
  const std::size_t close = declaration.find(declaration[q], q + 1);
  return ascii_compatible(
      declaration.substr(q + 1, close == std::string_view::npos ? close : close - q - 1));
}

bool xml_name_char(char c) {
  return alnum(c) || c == '-' || c == '_' || c == '.' || c == ':' ||
         static_cast<unsigned char>(c) >= 0x80;
}

// Whether the document refers to an entity XML does not define itself: one its document type
// declares may stand for any text and markup.
bool names_declared_entity(std::string_view document) {
  static constexpr std::string_view kDefined[] = {"lt", "gt", "amp", "quot", "apos"};
  for (std::size_t at = document.find('&'); at != std::string_view::npos;
       at = document.find('&', at + 1)) {
    std::size_t k = at + 1;
    while (k < document.size() && xml_name_char(document[k])) ++k;
    if (k == at + 1 || k >= document.size() || document[k] != ';') continue;
    if (std::ranges::find(kDefined, document.substr(at + 1, k - at - 1)) == std::end(kDefined))
      return true;
  }
  return false;
}

bool contains_folded(std::string_view text, std::string_view word) {
  const auto found = std::ranges::search(
      text, word, [](char a, char b) { return ascii_lower(a) == ascii_lower(b); });
  return !found.empty();
}

// The next of some characters at or after a place, for places asked in increasing order: each part
// of the text is searched once.
class NextOf {
 public:
  NextOf(std::string_view text, std::string_view chars) : text_(text), chars_(chars) {}
  std::size_t at_or_after(std::size_t from) {
    if (!searched_ || (found_ != std::string_view::npos && found_ < from)) {
      found_ = text_.find_first_of(chars_, from);
      searched_ = true;
    }
    return std::min(found_, text_.size());
  }

 private:
  std::string_view text_;
  std::string_view chars_;
  bool searched_ = false;
  std::size_t found_ = 0;
};

// Told of each data: URL found: where its first letter is written in the markup and the URL as the
// engine takes it. Answers whether to go on.
using FoundUrl = std::function<bool(std::size_t, std::string_view)>;

// Judges the data: images of a mail and of the images inside them, within a budget of bytes that
// all its reading may take: past it every image fails.
class ImageJudge {
 public:
  explicit ImageJudge(std::size_t budget) : budget_(budget) {}

  bool spent() const { return spent_; }

  // Whether the data: URL `url` (its text from "data:" on, as the URL parser is given it) may
  // reach the engine as an image at `level` (1 for one written in the mail): one that names no SVG
  // always may; an SVG one only when its document passes.
  bool passes(std::string_view url, int level) {
    if (spent_) return false;
    const std::size_t comma = url.find(',');
    if (comma == std::string_view::npos) return true;
    std::string header;
    for (const char c : url.substr(0, comma)) {
      if (c != '\t' && c != '\n' && c != '\r') header += c;
    }
    // Whatever names the type, written with escapes or not, holds these letters.
    header = ascii_lower(percent_decoded(std::string_view(header).substr(5)));
    if (header.find("svg") == std::string::npos) return true;
    if (!charge(url.size())) return false;
    bool base64 = false;
    std::vector<std::string> charsets;
    for (std::size_t from = 0; from <= header.size();) {
      const std::size_t end = std::min(header.find(';', from), header.size());
      const std::string_view parameter =
          trim_ascii(std::string_view(header).substr(from, end - from));
      base64 = base64 || parameter == "base64";
      const std::size_t equals = parameter.find('=');
      if (equals != std::string_view::npos && trim_ascii(parameter.substr(0, equals)) == "charset")
        charsets.emplace_back(parameter.substr(equals + 1));
      from = end + 1;
    }
    std::string body;
    for (const char c : url.substr(comma + 1)) {
      if (c != '\t' && c != '\n' && c != '\r') body += c;
    }
    body = percent_decoded(body);
    // Read as base64 and as it is: a reader that takes the marker elsewhere reads the other.
    return (!base64 || svg_passes(base64_read(body), charsets, level)) &&
           svg_passes(body, charsets, level);
  }

  // Tells `found` of each data: URL an attribute of `markup` may give, as a URL, as one of a
  // srcset's or as one of its CSS. Every "=" of the markup is taken for an attribute's, and its
  // value is read when one of `starts` (where "data:" may begin) falls in it. Answers false when
  // `found` said to stop or the budget is spent.
  bool attribute_urls(std::string_view markup, Markup kind, std::span<const std::size_t> starts,
                      const FoundUrl& found) {
    if (starts.empty()) return true;
    const Place place = kind == Markup::kXml ? Place::kXmlAttribute : Place::kAttribute;
    NextOf double_quote(markup, "\"");
    NextOf single_quote(markup, "'");
    NextOf unquoted_end(markup, " \t\n\f\r>");
    for (std::size_t at = markup.find('='); at != std::string_view::npos;
         at = markup.find('=', at + 1)) {
      std::size_t begin = at + 1;
      while (begin < markup.size() && html_space(markup[begin])) ++begin;
      std::size_t end = 0;
      if (begin < markup.size() && (markup[begin] == '"' || markup[begin] == '\'')) {
        end = (markup[begin] == '"' ? double_quote : single_quote).at_or_after(begin + 1);
        ++begin;
      } else {
        end = unquoted_end.at_or_after(begin);
      }
      const auto first = std::ranges::lower_bound(starts, begin);
      if (first == starts.end() || *first >= end) continue;
      if (!charge(end - begin)) return false;
      Origins origins;
      const std::string value = decoded(markup.substr(begin, end - begin), place, &origins);
      if (!value_urls(value, origins, begin, found)) return false;
    }
    return !spent_;
  }

 private:
  bool charge(std::size_t bytes) {
    if (bytes > budget_) {
      spent_ = true;
      budget_ = 0;
      return false;
    }
    budget_ -= bytes;
    return true;
  }

  // The data: URLs of an attribute's value, read as one URL, as a srcset's and as CSS; `origins`
  // and `offset` tell where its letters stand in the markup.
  bool value_urls(std::string_view value, const Origins& origins, std::size_t offset,
                  const FoundUrl& found) {
    const auto whole = data_scheme(value);
    if (whole && !found(offset + origin_of(origins, *whole), value.substr(*whole))) return false;
    // A srcset's URL begins after white space or a comma and runs to white space.
    for (std::size_t k = 0; k < value.size(); ++k) {
      if ((value[k] != 'd' && value[k] != 'D') || (whole && k == *whole)) continue;
      if (k > 0 && !html_space(value[k - 1]) && value[k - 1] != ',') continue;
      if (!ascii_istarts_with(value.substr(k), "data:")) continue;
      const std::size_t end = std::min(value.find_first_of(" \t\n\f\r", k), value.size());
      if (!found(offset + origin_of(origins, k), value.substr(k, end - k))) return false;
    }
    std::vector<CssText> urls;
    read_css(value, kUnbounded, nullptr, &urls);
    for (const CssText& url : urls) {
      const std::size_t scheme = *data_scheme(url.value);
      const std::size_t in_value = origin_of(url.origins, scheme);
      if (!found(offset + origin_of(origins, in_value), std::string_view(url.value).substr(scheme)))
        return false;
    }
    return !spent_;
  }

  // Whether an SVG document read as `charsets` say may reach the engine: its sheets and style
  // attributes within the bounds of a mail's, importing or linking no sheet, and the data: images
  // inside it passing at the next level, as deep as kDeepestImageNesting. Anything whose reading is
  // unsure fails: a charset not ASCII-compatible, an entity its document type declares, attribute
  // defaults, a style sheet processing instruction.
  bool svg_passes(std::string_view document, const std::vector<std::string>& charsets, int level) {
    if (level > kDeepestImageNesting || !std::ranges::all_of(charsets, ascii_compatible) ||
        !ascii_compatible_start(document) || !charge(document.size()))
      return false;
    if (contains_folded(document, "xml-stylesheet") || contains_folded(document, "<!attlist") ||
        names_declared_entity(document))
      return false;
    const auto nested = [&](std::size_t, std::string_view url) { return passes(url, level + 1); };
    std::size_t sheet_bytes = 0;
    for (std::size_t at = document.find('<'); at != std::string_view::npos;
         at = document.find('<', at + 1)) {
      std::size_t end = at + 1;
      while (end < document.size() && xml_name_char(document[end])) ++end;
      std::string_view name = document.substr(at + 1, end - at - 1);
      if (const std::size_t colon = name.rfind(':'); colon != std::string_view::npos)
        name.remove_prefix(colon + 1);
      if (ascii_iequals(name, "link")) return false;
      if (!ascii_iequals(name, "style")) continue;
      const auto open_end = tag_end(document, end, budget_);
      if (!open_end) {
        spent_ = true;
        return false;
      }
      if (*open_end >= document.size() || document[*open_end - 1] == '/') continue;
      std::size_t read = 0;
      const auto sheet =
          foreign_sheet(document.substr(*open_end + 1), Markup::kXml, nullptr, &read);
      if (!sheet || !charge(read)) return false;
      sheet_bytes += sheet->size();
      if (sheet_bytes > kMostStyleBytes) return false;
      std::vector<std::size_t> imports;
      std::vector<CssText> urls;
      if (read_css(*sheet, kDeepestStyleNesting, &imports, &urls) > kDeepestStyleNesting ||
          !imports.empty())
        return false;
      for (const CssText& url : urls) {
        if (!passes(std::string_view(url.value).substr(*data_scheme(url.value)), level + 1))
          return false;
      }
    }
    for (std::size_t at = document.find_first_of("sS"); at != std::string_view::npos;
         at = document.find_first_of("sS", at + 1)) {
      if (starts_folded(document, at, "style") &&
          deep_attribute(document, at, budget_, Place::kXmlAttribute))
        return false;
    }
    return attribute_urls(document, Markup::kXml, data_starts(document), nested);
  }

  std::size_t budget_;
  bool spent_ = false;
};

}  // namespace

std::vector<std::size_t> failing_images(
    std::string_view html, bool svg, std::span<const std::pair<std::size_t, std::size_t>> sheets) {
  const std::vector<std::size_t> starts = data_starts(html);
  if (starts.empty()) return {};
  // Each image is read once, and the ones inside it once more for each level: a mail made to be
  // read again and again, as "=" inside values can, runs out of this.
  ImageJudge judge(8 * html.size() + kMostStyleBytes);
  std::vector<std::size_t> failing;
  const FoundUrl judged = [&](std::size_t at, std::string_view url) {
    if (!judge.passes(url, 1)) failing.push_back(at);
    return !judge.spent();
  };
  judge.attribute_urls(html, Markup::kHtml, starts, judged);
  for (const auto& [begin, end] : sheets) {
    if (judge.spent()) break;
    const auto first = std::ranges::lower_bound(starts, begin);
    if (first == starts.end() || *first >= end) continue;
    const std::string_view content = html.substr(begin, end - begin);
    std::vector<CssText> urls;
    read_css(content, kUnbounded, nullptr, &urls);
    for (const CssText& url : urls) {
      const std::size_t scheme = *data_scheme(url.value);
      judged(begin + origin_of(url.origins, scheme), std::string_view(url.value).substr(scheme));
    }
    if (!svg) continue;
    Origins origins;
    const auto foreign = foreign_sheet(content, Markup::kHtml, &origins);
    if (!foreign) continue;
    urls.clear();
    read_css(*foreign, kUnbounded, nullptr, &urls);
    for (const CssText& url : urls) {
      const std::size_t scheme = *data_scheme(url.value);
      judged(begin + origin_of(origins, origin_of(url.origins, scheme)),
             std::string_view(url.value).substr(scheme));
    }
  }
  if (judge.spent()) return starts;
  std::sort(failing.begin(), failing.end());
  return failing;
}

}  // namespace kelm::mailtext::data_images
