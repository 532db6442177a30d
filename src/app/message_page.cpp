#include "app/message_page.h"

#include <fmt/format.h>

#include "core/regex.h"
#include "core/text.h"
#include "index/search.h"
#include "store/store.h"

namespace kelm::app {

namespace {

constexpr std::string_view kRichPattern =
    R"re(<(?:table|img|style|font)\b|\s(?:style|bgcolor|background)\s*=)re";
constexpr std::string_view kTagPattern = R"re(<[a-z][^>]*>)re";
constexpr std::string_view kRemotePattern =
    R"re(<img\b[^>]*\bsrc\s*=\s*["']?\s*https?:|url\(\s*["']?\s*https?:)re";

// The page's sheet colours written out: the page's custom properties do not reach this document.
constexpr std::string_view kBaseStyle = "html,body{margin:0;padding:0}html,body{background:#faf7f2;color:#2d2d2d}";
constexpr std::string_view kBaseFont =
    R"css(body{font:15px/1.65 -apple-system,BlinkMacSystemFont,"Segoe UI",Roboto,sans-serif})css";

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
  if (!regex) return fail(regex.error());
  KELM_TRY(auto found, regex->find(text));
  return found.has_value();
}

bool is_tag_name_end(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r' || c == '/' || c == '>'; }

}  // namespace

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

std::string message_security_policy(bool images) {
  // The sandbox directive keeps the document inert also where it is opened on its own, outside
  // the page's frame; frame-ancestors lets only our own page show it.
  return fmt::format(
      "default-src 'none'; {}; style-src 'unsafe-inline'; font-src data:; form-action 'none'; base-uri 'none'; "
      "frame-ancestors 'self'; sandbox allow-same-origin",
      images ? "img-src data: https: http:" : "img-src data:");
}

Result<std::string> message_document(std::string_view html, bool images) {
  KELM_TRY(auto traits, markup_traits(html));
  std::string out = "<!doctype html><html><head><meta charset=\"utf-8\">";
  // The same policy inside the document, less what only a header can say.
  out += fmt::format(R"(<meta http-equiv="Content-Security-Policy" content="default-src 'none'; {}; )"
                     R"(style-src 'unsafe-inline'; font-src data:; form-action 'none'; base-uri 'none'">)",
                     images ? "img-src data: https: http:" : "img-src data:");
  out += R"(<meta name="referrer" content="no-referrer"><style>)";
  out += kBaseStyle;
  out += "body{overflow-x:hidden;word-wrap:break-word;padding:18px 20px";
  if (traits.plain) out += ";white-space:pre-wrap";
  out += "}";
  if (!traits.rich) out += kBaseFont;
  out += "img{max-width:100%;height:auto}table{max-width:100%}a{color:inherit}</style></head><body>";
  out += inert_head_tags(html);
  out += "</body></html>";
  return out;
}

shell::MessageSource message_source(IndexGetter get_index) {
  return [get_index](const shell::MessageRequest& request) -> Result<std::optional<shell::PageFile>> {
    const auto index = get_index();
    if (!index) return std::optional<shell::PageFile>{};
    KELM_TRY(store::Store & store, index->get());
    KELM_TRY(auto message, index::message_detail(store, request.id));
    if (!message || !message->body_html || message->body_html->find_first_not_of(" \t\r\n") == std::string::npos) {
      return std::optional<shell::PageFile>{};
    }
    KELM_TRY(auto document, message_document(*message->body_html, request.images));
    return std::optional<shell::PageFile>{
        shell::PageFile{std::move(document), "text/html; charset=utf-8", message_security_policy(request.images)}};
  };
}

}  // namespace kelm::app
