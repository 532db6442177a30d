#pragma once
// The document a stored message's HTML is shown in: the sender's markup unchanged inside a page of
// ours whose security policy (sent as the response's own header, and repeated in the document)
// lets nothing run, nothing be fetched but inline data, and remote images only when the founder
// allowed them. Both shells serve it by message id from the index.

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "core/result.h"
#include "shell/page.h"

namespace kelm::store {
class Index;
}

namespace kelm::app {

// What the markup is, each by one case-insensitive pattern.
struct MarkupTraits {
  bool rich = false;           // tables, images, style sheets, fonts or style attributes
  bool plain = false;          // no tag at all: kept with its line breaks
  bool remote_images = false;  // an image or a CSS url() on http or https
};
Result<MarkupTraits> markup_traits(std::string_view html);

// The markup with every <meta> and <link> of the sender's made an element of no meaning
// ("<x-meta", "<x-link"), and every referrerpolicy attribute one of no meaning
// ("x-referrerpolicy"). Their own may undo ours: a referrer setting, of the document or of one
// image, would send the document's address along with its images, and a prefetch or preconnect
// reaches the web whatever the image setting, which the policy does not cover.
std::string inert_head_tags(std::string_view html);

// The markup with every style that could fetch read from data: style sheets instead of inline.
// Chromium sends the document's origin as the Referer of an image asked for by an inline <style>
// or a style attribute, whatever the document's referrer policy says, and none for one asked for
// by a sheet of its own. So each <style> whose text holds a "(" (outside SVG, up to 1 MiB) becomes
// a link to a data: sheet of that text with the same attributes, and a style attribute's
// declarations that hold a "(" (url(), image-set() and the like, after the attribute's character
// references are read) move to rules at the end of the markup on a `data-moved-style` selector,
// marked !important so they still win over the mail's ordinary rules as the attribute did. Linear
// in the markup's length.
std::string detached_styles(std::string_view html);

// The policy of a message's document: images from the web, and the data: sheets their styles are
// read from, only when `images`.
std::string message_security_policy(bool images);

// The whole document around the markup, the mail's style kept within its bounds
// (mailtext/style_bounds.h).
Result<std::string> message_document(std::string_view html, bool images);

// Serves stored messages by id through the index's own reader; none for an unknown id, a message
// without HTML, or while there is no index yet. `index` is asked on every request.
using IndexGetter = std::function<std::shared_ptr<store::Index>()>;
shell::MessageSource message_source(IndexGetter index);

}  // namespace kelm::app
