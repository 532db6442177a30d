/*
 * Builds the standalone HTML document that shows one mail, and the response policy it is served
 * under. For each request message_source looks the message up in the index store, passes its HTML
 * to message_document and pairs the result with message_security_policy; the request's images flag
 * goes to both, so the document and its header allow the same things. On the way the mail's markup
 * is classified by three patterns, its meta and link tags are renamed and, when images are
 * allowed, styles that contain a parenthesis move into data: sheets. The rewriters scan by
 * position and copy untouched text through unchanged.
 */
#include "app/message_page.h"

#include <fmt/format.h>

#include "core/crypto.h"
#include "core/regex.h"
#include "core/text.h"
#include "index/search.h"
#include "mailtext/style_bounds.h"
#include "store/store.h"

namespace kelm::app {

namespace {

// A match means the mail brings a look of its own, so message_document leaves kBaseFont out. `<p
// style=...>` matches, a bare `<p>` does not.
constexpr std::string_view kRichPattern =
    R"re(<(?:table|img|style|font)\b|\s(?:style|bgcolor|background)\s*=)re";
// The letter must follow the "<" directly, so a text like "a < b > c" still counts as having no
// tags.
constexpr std::string_view kTagPattern = R"re(<[a-z][^>]*>)re";
constexpr std::string_view kRemotePattern =
    R"re(<img\b[^>]*\bsrc\s*=\s*["']?\s*https?:|url\(\s*["']?\s*https?:)re";

// The page's sheet colours written out: the page's custom properties do not reach this document.
constexpr std::string_view kBaseStyle = "html,body{margin:0;padding:0}html,body{background:#faf7f2;color:#2d2d2d}";
constexpr std::string_view kBaseFont =
    R"css(body{font:15px/1.65 -apple-system,BlinkMacSystemFont,"Segoe UI",Roboto,sans-serif})css";

// The patterns are compiled once, on the first call, and shared from then on. The pattern argument
// only selects among the three: any text other than the first two runs kRemotePattern, so a new
// pattern needs its own member and its own case here.
Result<bool> holds(std::string_view pattern, std::string_view text) {
  static const auto compiled = [] {
    struct Patterns {
      Result<Regex> rich = Regex::compile(kRichPattern, RegexFlags::CaseInsensitive);
      Result<Regex> tag = Regex::compile(kTagPattern, RegexFlags::CaseInsensitive);
      Result<Regex> remote = Regex::compile(kRemotePattern, RegexFlags::CaseInsensitive);
    };
    return std::make_shared<const Patterns>();
  }();
  const Result<Regex>& regex = pattern == kRichPattern ? compiled->rich
                               : pattern == kTagPattern ? compiled->tag
                                                        : compiled->remote;
  // A failed compilation is kept in the static as well, so every later call for that pattern
  // reports the same error.
  if (!regex) return fail(regex.error());
  KELM_TRY(auto found, regex->find(text));
  return found.has_value();
}

bool is_tag_name_end(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r' || c == '/' || c == '>'; }

bool is_html_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r'; }
bool is_ascii_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// Chromium takes a data: URL of at most 2 MiB; a sheet is written in base64, a third longer.
constexpr std::size_t kMostSheetBytes = 1024 * 1024;

// The attributes are pasted as written, so they must bring their own leading space. They come last
// because a browser keeps the first of two attributes with one name: a rel or href among them does
// not replace ours. Base64 has no quote character, so the css cannot end the href.
std::string data_sheet_link(std::string_view css, std::string_view attributes = {}) {
  return "<link rel=\"stylesheet\" href=\"data:text/css;base64," + base64_encode(css) + "\"" + std::string(attributes) + ">";
}

// An attribute's value as the browser reads it: numeric references and the named ones a style
// can hold are decoded; any other name is left as written.
std::string decoded_references(std::string_view text) {
  static constexpr std::pair<std::string_view, std::string_view> kNamed[] = {
      {"quot", "\""}, {"apos", "'"}, {"amp", "&"}, {"lt", "<"}, {"gt", ">"}, {"nbsp", "\u00a0"},
      {"lpar", "("}, {"rpar", ")"}, {"colon", ":"}, {"semi", ";"}, {"bsol", "\\"}, {"sol", "/"}};
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    // A reference's name is short: looking further for its ";" would read the text again for
    // every "&".
    const std::size_t near = text[i] == '&' ? text.substr(i + 1, 12).find(';') : std::string_view::npos;
    // The offset found is relative to the text after the "&"; this turns it into a position in the
    // whole text.
    const std::size_t end = near == std::string_view::npos ? near : i + 1 + near;
    if (end == std::string_view::npos) {
      out += text[i];
      continue;
    }
    const std::string_view name = text.substr(i + 1, end - i - 1);
    if (name.size() > 1 && name[0] == '#') {
      const bool hex = name[1] == 'x' || name[1] == 'X';
      const std::string_view digits = name.substr(hex ? 2 : 1);
      char32_t cp = 0;
      bool good = !digits.empty();
      for (char c : digits) {
        const int v = c >= '0' && c <= '9' ? c - '0'
                      : hex && c >= 'a' && c <= 'f' ? c - 'a' + 10
                      : hex && c >= 'A' && c <= 'F' ? c - 'A' + 10
                                                     : -1;
        if (v < 0) good = false;
        if (!good) break;
        // The value stops at 0x110000, one past the last code point, so a long run of digits
        // cannot overflow and is still seen as too large below. For "&#x28;" the steps are 2, then
        // 2*16+8 = 40, which is "(".
        cp = std::min<char32_t>(cp * (hex ? 16 : 10) + static_cast<char32_t>(v), 0x110000);
      }
      if (good) {
        // Zero, surrogates and values past the last code point become U+FFFD, as HTML parsing has
        // it.
        append_utf8(out, cp == 0 || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF) ? 0xFFFD : cp);
        // Stops on the ";", which the loop's own step then passes.
        i = end;
        continue;
      }
    }
    bool named = false;
    for (const auto& [entity, value] : kNamed) {
      if (name != entity) continue;
      out += value;
      named = true;
      break;
    }
    if (named) {
      i = end;
    } else {
      // Only the "&" is written and the scan goes on with the next character, so a reference
      // starting inside the failed one is still found: "&&lpar;" gives "&(".
      out += text[i];
    }
  }
  return out;
}

// For a value written between double quotes. The "&" is escaped too, or decoded text that happens
// to look like a reference would be decoded a second time by the browser.
std::string attribute_escaped(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    if (c == '&') out += "&amp;";
    else if (c == '"') out += "&quot;";
    else out += c;
  }
  return out;
}

// The declarations of a style attribute, split at each ";" that is outside a string, brackets
// and a comment.
std::vector<std::string_view> declarations(std::string_view style) {
  // The pieces are views into the style text, which must outlive them.
  // "background:url(a;b);color:red" gives two pieces, because the first ";" stands at depth 1.
  std::vector<std::string_view> out;
  std::size_t start = 0;
  int depth = 0;
  char quote = 0;
  for (std::size_t i = 0; i < style.size(); ++i) {
    const char c = style[i];
    // A backslash takes the next character with it, inside strings and outside, so an escaped
    // quote or ";" has no effect on the split.
    if (c == '\\') {
      ++i;
    } else if (quote) {
      if (c == quote) quote = 0;
    } else if (c == '"' || c == '\'') {
      quote = c;
    } else if (c == '/' && i + 1 < style.size() && style[i + 1] == '*') {
      const std::size_t close = style.find("*/", i + 2);
      // Left on the comment's closing "/" for the loop to step past. An unclosed comment swallows
      // the rest, which then belongs to the last piece.
      i = close == std::string_view::npos ? style.size() : close + 1;
    } else if (c == '(' || c == '[' || c == '{') {
      ++depth;
    } else if ((c == ')' || c == ']' || c == '}') && depth > 0) {
      // A stray closing bracket must not take the depth below zero, or no later ";" would split
      // until it was made up for.
      --depth;
    } else if (c == ';' && depth == 0) {
      out.push_back(style.substr(start, i - start));
      start = i + 1;
    }
  }
  if (start < style.size()) out.push_back(style.substr(start));
  return out;
}

std::string_view trimmed(std::string_view text) {
  while (!text.empty() && is_html_space(text.front())) text.remove_prefix(1);
  while (!text.empty() && is_html_space(text.back())) text.remove_suffix(1);
  return text;
}

// Where "</name" closes a raw-text element opened before `from`, or the end of the markup.
std::size_t closing_tag(std::string_view html, std::string_view name, std::size_t from) {
  // The character after the name is checked too, so "</styles>" does not close a style element.
  for (std::size_t at = html.find("</", from); at != std::string_view::npos; at = html.find("</", at + 2)) {
    const std::size_t after = at + 2 + name.size();
    if (ascii_iequals(html.substr(at + 2, name.size()), name) && (after >= html.size() || is_tag_name_end(html[after]))) {
      return at;
    }
  }
  return html.size();
}

// Every word "referrerpolicy" that stands where an attribute's name can (after a space, a "/" or
// a quote that ends a value, and before a space, "/", ">", "=" or the end) becomes
// "x-referrerpolicy". Found by position alone, not by reading the tags, so no markup can hide an
// attribute from it: at worst the same word in the mail's text is renamed too.
std::string inert_referrer_policies(std::string_view html) {
  constexpr std::string_view kName = "referrerpolicy";
  const auto starts_name = [](char c) { return is_html_space(c) || c == '/' || c == '"' || c == '\''; };
  const auto ends_name = [](char c) { return is_html_space(c) || c == '/' || c == '>' || c == '='; };
  std::string out;
  std::size_t from = 0;
  // Starts at 1 because the character before the word is read.
  for (std::size_t at = 1; at + kName.size() <= html.size(); ++at) {
    if ((html[at] != 'r' && html[at] != 'R') || !starts_name(html[at - 1])) continue;
    const std::size_t end = at + kName.size();
    if (!ascii_iequals(html.substr(at, kName.size()), kName) || (end < html.size() && !ends_name(html[end]))) continue;
    out.append(html.substr(from, at - from));
    out += "x-";
    // The word itself is left for the next copy, so its own spelling is kept behind the "x-".
    // Since a match is at 1 or later, `from` still being 0 after the loop means nothing was found.
    from = at;
  }
  if (from == 0) return std::string(html);
  out.append(html.substr(from));
  return out;
}

}  // namespace

// Turns "<meta" and "<link" into "<x-meta" and "<x-link", unknown elements without effect, so the
// mail cannot add a refresh, a referrer rule or a linked sheet. Longer names such as "<metadata"
// are left alone.
std::string inert_head_tags(std::string_view html) {
  std::string out;
  out.reserve(html.size() + 64);
  std::size_t from = 0;
  for (std::size_t at = html.find('<'); at != std::string_view::npos; at = html.find('<', at + 1)) {
    const std::string_view name = html.substr(at + 1, 4);
    if (name.size() < 4 || !(ascii_iequals(name, "meta") || ascii_iequals(name, "link"))) continue;
    if (at + 5 < html.size() && !is_tag_name_end(html[at + 5])) continue;
    out.append(html.substr(from, at + 1 - from));
    out += "x-";
    from = at + 1;
  }
  out.append(html.substr(from));
  return inert_referrer_policies(out);
}

// Style elements with a "(" become links at the same place, which keeps the order of the sheets;
// single declarations with a "(" leave their style attribute for rules linked at the end. `from`
// marks the first character not yet copied: each replacement first copies up to its own start,
// then moves `from` past what it replaced.
std::string detached_styles(std::string_view html) {
  std::string out;
  out.reserve(html.size() + 256);
  std::vector<std::string> sheets(1);
  std::size_t moved = 0;
  int svg_depth = 0;
  std::size_t from = 0;
  std::size_t at = html.find('<');
  while (at != std::string_view::npos && at + 1 < html.size()) {
    // Comments are passed over whole, so markup inside them is not rewritten. An unclosed one ends
    // the scan, and the rest is copied as it stands.
    if (html.substr(at, 4) == "<!--") {
      const std::size_t close = html.find("-->", at + 4);
      at = close == std::string_view::npos ? std::string_view::npos : html.find('<', close + 3);
      continue;
    }
    if (html[at + 1] == '/') {
      if (ascii_iequals(html.substr(at + 2, 3), "svg") && (at + 5 >= html.size() || is_tag_name_end(html[at + 5]))) {
        // A stray "</svg>" must not count below zero, or a later real svg would seem to be outside
        // one.
        svg_depth = std::max(0, svg_depth - 1);
      }
      at = html.find('<', at + 2);
      continue;
    }
    if (!is_ascii_letter(html[at + 1])) {
      at = html.find('<', at + 1);
      continue;
    }
    std::size_t p = at + 1;
    while (p < html.size() && !is_tag_name_end(html[p])) ++p;
    const std::string_view name = html.substr(at + 1, p - at - 1);
    const std::size_t attributes_at = p;
    // The first style attribute, as the browser takes the first of a name: where it starts and
    // ends, and its value.
    std::size_t style_at = std::string_view::npos;
    std::size_t style_end = 0;
    std::string_view style_value;
    while (p < html.size() && html[p] != '>') {
      if (is_html_space(html[p]) || html[p] == '/') {
        ++p;
        continue;
      }
      const std::size_t name_at = p;
      // The first character belongs to the name whatever it is, even "=", so each round moves
      // forward.
      ++p;
      while (p < html.size() && !is_html_space(html[p]) && html[p] != '=' && html[p] != '>' && html[p] != '/') ++p;
      const std::string_view attribute = html.substr(name_at, p - name_at);
      // Looks past spaces for the "=" with a second position, so that an attribute without a value
      // ends right after its name.
      std::size_t q = p;
      while (q < html.size() && is_html_space(html[q])) ++q;
      std::string_view value;
      if (q < html.size() && html[q] == '=') {
        ++q;
        while (q < html.size() && is_html_space(html[q])) ++q;
        if (q < html.size() && (html[q] == '"' || html[q] == '\'')) {
          const std::size_t close = html.find(html[q], q + 1);
          const std::size_t end = close == std::string_view::npos ? html.size() : close;
          value = html.substr(q + 1, end - q - 1);
          p = end == html.size() ? end : end + 1;
        } else {
          // An unquoted value ends only at a space or ">"; a "/" is part of it, as in a path.
          const std::size_t start = q;
          while (q < html.size() && !is_html_space(html[q]) && html[q] != '>') ++q;
          value = html.substr(start, q - start);
          p = q;
        }
      }
      if (style_at == std::string_view::npos && ascii_iequals(attribute, "style")) {
        style_at = name_at;
        style_end = p;
        style_value = value;
      }
    }
    const std::size_t tag_end = p;
    if (ascii_iequals(name, "svg")) ++svg_depth;
    if (ascii_iequals(name, "style")) {
      // A sheet inside SVG stays: an HTML link there is an SVG element of no meaning.
      const std::size_t content_at = std::min(tag_end + 1, html.size());
      const std::size_t close = closing_tag(html, "style", content_at);
      const std::string_view content = html.substr(content_at, close - content_at);
      const std::size_t after = close == html.size() ? close : std::min(html.find('>', close), html.size());
      if (svg_depth == 0 && content.find('(') != std::string_view::npos && content.size() <= kMostSheetBytes) {
        out.append(html.substr(from, at - from));
        // The element's attributes go along to the link, so a media condition still applies.
        std::string_view attributes = html.substr(attributes_at, std::min(tag_end, html.size()) - attributes_at);
        if (!attributes.empty() && attributes.back() == '/') attributes.remove_suffix(1);
        out += data_sheet_link(content, attributes);
        from = after == html.size() ? after : after + 1;
      }
      // Continues behind the closing tag, so a "<" within the sheet is not read as markup.
      at = after == html.size() ? std::string_view::npos : html.find('<', after);
      continue;
    }
    if (style_at != std::string_view::npos) {
      // Decoded before the test, since "url&lpar;" holds a parenthesis only once decoded. The
      // declarations below are views into this string.
      const std::string style = decoded_references(style_value);
      if (style.find('(') != std::string::npos) {
        std::string kept;
        std::string fetching;
        for (std::string_view declaration : declarations(style)) {
          declaration = trimmed(declaration);
          if (declaration.empty()) continue;
          if (declaration.find('(') == std::string_view::npos) {
            kept.append(declaration).append(";");
            continue;
          }
          // A style attribute outranks the sheets, but a moved declaration is only a sheet rule;
          // "!important" lets it keep winning over the mail's ordinary rules. One that already
          // ends in "important" gets just the ";".
          const bool important = declaration.size() >= 9 && ascii_iequals(declaration.substr(declaration.size() - 9), "important");
          fetching.append(declaration).append(important ? ";" : " !important;");
        }
        const std::string id = std::to_string(moved + 1);
        const std::string rule = "[data-moved-style=\"" + id + "\"]{" + fetching + "}\n";
        if (rule.size() <= kMostSheetBytes) {
          ++moved;
          // A rule is never split: when it does not fit in the current sheet, it starts the next.
          if (sheets.back().size() + rule.size() > kMostSheetBytes) sheets.emplace_back();
          sheets.back() += rule;
          out.append(html.substr(from, style_at - from));
          // On the first element moved, style="color:red;background:url(a)" becomes
          // style="color:red;" data-moved-style="1", and the rule for "1" holds "background:url(a)
          // !important;".
          out += "style=\"" + attribute_escaped(kept) + "\" data-moved-style=\"" + id + "\"";
          from = style_end;
        }
      }
    }
    at = tag_end >= html.size() ? std::string_view::npos : html.find('<', tag_end);
  }
  out.append(html.substr(from));
  for (const std::string& sheet : sheets) {
    if (!sheet.empty()) out += data_sheet_link(sheet);
  }
  return out;
}

Result<MarkupTraits> markup_traits(std::string_view html) {
  MarkupTraits traits;
  KELM_TRY(traits.rich, holds(kRichPattern, html));
  KELM_TRY(const bool tagged, holds(kTagPattern, html));
  traits.plain = !tagged;
  KELM_TRY(traits.remote_images, holds(kRemotePattern, html));
  return traits;
}

// Everything not listed is refused, scripts included. The img-src and style-src parts must match
// those in message_document: a browser enforces both policies, so widening one alone changes
// nothing.
std::string message_security_policy(bool images) {
  // The sandbox directive keeps the document inert also where it is opened on its own, outside
  // the page's frame; frame-ancestors lets only our own page show it.
  return fmt::format(
      "default-src 'none'; {}; font-src data:; form-action 'none'; base-uri 'none'; "
      "frame-ancestors 'self'; sandbox allow-same-origin",
      images ? "img-src data: https: http:; style-src 'unsafe-inline' data:" : "img-src data:; style-src 'unsafe-inline'");
}

Result<std::string> message_document(std::string_view mail_html, bool images) {
  // A sheet nested thousands deep ends the engine's renderer: the mail's style reaches the
  // document only within its bounds.
  const std::string html = mailtext::bounded_styles(mail_html);
  KELM_TRY(auto traits, markup_traits(html));
  std::string out = "<!doctype html><html><head><meta charset=\"utf-8\">";
  // The same policy inside the document, less what only a header can say.
  out += fmt::format(R"(<meta http-equiv="Content-Security-Policy" content="default-src 'none'; {}; )"
                     R"(font-src data:; form-action 'none'; base-uri 'none'">)",
                     images ? "img-src data: https: http:; style-src 'unsafe-inline' data:"
                            : "img-src data:; style-src 'unsafe-inline'");
  // Image requests carry no referrer. The renaming of the mail's meta tags and referrerpolicy
  // attributes keeps it from overriding this.
  out += R"(<meta name="referrer" content="no-referrer"><style>)";
  out += kBaseStyle;
  out += "body{overflow-x:hidden;word-wrap:break-word;padding:18px 20px";
  // A mail without tags has only its line breaks for layout, and HTML would collapse them.
  if (traits.plain) out += ";white-space:pre-wrap";
  out += "}";
  if (!traits.rich) out += kBaseFont;
  out += "img{max-width:100%;height:auto}table{max-width:100%}a{color:inherit}</style></head><body>";
  // The order matters: inert_head_tags would rename the links that detached_styles adds. Without
  // images the styles stay in place, because that policy admits no data: sheets.
  out += images ? detached_styles(inert_head_tags(html)) : inert_head_tags(html);
  out += "</body></html>";
  return out;
}

// The getter is asked on every request, so the index may become available after the source was
// made.
shell::MessageSource message_source(IndexGetter get_index) {
  return [get_index](const shell::MessageRequest& request) -> Result<std::optional<shell::PageFile>> {
    const auto index = get_index();
    if (!index) return std::optional<shell::PageFile>{};
    KELM_TRY(store::Store & store, index->get());
    KELM_TRY(auto message, index::message_detail(store, request.id));
    // No index, no such message, or a body that is missing or blank gives an empty answer; only a
    // failed lookup or build is an error.
    if (!message || !message->body_html || message->body_html->find_first_not_of(" \t\r\n") == std::string::npos) {
      return std::optional<shell::PageFile>{};
    }
    KELM_TRY(auto document, message_document(*message->body_html, request.images));
    return std::optional<shell::PageFile>{
        shell::PageFile{std::move(document), "text/html; charset=utf-8", message_security_policy(request.images)}};
  };
}

}  // namespace kelm::app
