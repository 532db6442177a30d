#pragma once
// Texts GLib hands over: strings the caller owns and frees with g_free, and the message of an
// error.

#include <glib.h>

#include <memory>
#include <string>

namespace kelm::platform {

struct GFree {
  void operator()(gpointer p) const { g_free(p); }
};
using GText = std::unique_ptr<gchar, GFree>;

// The error's message ("unknown error" without one); frees the error.
inline std::string error_text(GError* error) {
  std::string text =
      error != nullptr && error->message != nullptr ? error->message : "unknown error";
  if (error != nullptr) g_error_free(error);
  return text;
}

}  // namespace kelm::platform
