#include "platform/opener.h"

#include <cstdio>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include <fmt/format.h>

#include "core/text.h"
#include "platform/gio_library.h"
#include "platform/glib_text.h"

namespace kelm::platform {

namespace {

constexpr std::string_view kPrintedPrefix = "Open this address in your browser to continue: ";

struct GUnref {
  const GioLibrary* gio = nullptr;
  void operator()(gpointer p) const { gio->object_unref(p); }
};
using GAppInfoRef = std::unique_ptr<GAppInfo, GUnref>;

// The address as a terminal may show it: control characters (C0, DEL, C1) and bytes that are not
// UTF-8 are written percent-encoded, as a browser reads them, so that a link from a mail cannot
// move the cursor, retitle the window or send a terminal any other escape sequence.
std::string printable_address(std::string_view url) {
  std::string out;
  out.reserve(url.size());
  const auto encode = [&out](unsigned char byte) { out += fmt::format("%{:02X}", byte); };
  for (std::size_t i = 0; i < url.size();) {
    const auto byte = static_cast<unsigned char>(url[i]);
    if (byte < 0x20 || byte == 0x7F) {
      encode(byte);
      ++i;
      continue;
    }
    if (byte < 0x80) {
      out += url[i++];
      continue;
    }
    const std::size_t length = byte >= 0xF0 ? 4 : byte >= 0xE0 ? 3 : byte >= 0xC2 ? 2 : 0;
    if (length == 0 || i + length > url.size() || !valid_utf8(url.substr(i, length))) {
      encode(byte);
      ++i;
      continue;
    }
    // U+0080 to U+009F, the C1 controls, some of which terminals take for escape sequences.
    const bool c1 = byte == 0xC2 && static_cast<unsigned char>(url[i + 1]) <= 0x9F;
    for (std::size_t k = 0; k < length; ++k) {
      if (c1) {
        encode(static_cast<unsigned char>(url[i + k]));
      } else {
        out += url[i + k];
      }
    }
    i += length;
  }
  return out;
}

// One write, so that the line is never interleaved with other output on the stream.
void print_address(std::string_view url) {
  std::string line(kPrintedPrefix);
  line += printable_address(url);
  line += '\n';
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
}

// The link's scheme in lower case without its ":", when it is one the desktop is asked to open.
std::optional<std::string_view> openable_scheme(std::string_view url) {
  for (std::string_view scheme : {"http:", "https:", "mailto:", "tel:"}) {
    if (url.size() >= scheme.size() && g_ascii_strncasecmp(url.data(), scheme.data(), scheme.size()) == 0) {
      return scheme.substr(0, scheme.size() - 1);
    }
  }
  return std::nullopt;
}

}  // namespace

bool is_openable_link(std::string_view url) { return openable_scheme(url).has_value(); }

Result<void> open_link(std::string_view url, WithoutHandler without) {
  const auto scheme = openable_scheme(url);
  if (!scheme) return fail("only web, mail and telephone links open in another program");
  KELM_TRY(const GioLibrary* gio, gio_library());
  const std::string text(url);
  // Asked first because GIO's own answer for a missing handler ("Operation not supported") does
  // not say that nothing was there to open the link.
  GAppInfoRef handler(gio->app_info_get_default_for_uri_scheme(std::string(*scheme).c_str()),
                      GUnref{gio});
  if (!handler && without == WithoutHandler::kPrintAddress) {
    print_address(url);
    return ok();
  }
  GError* error = nullptr;
  if (!gio->app_info_launch_default_for_uri(text.c_str(), nullptr, &error))
    return fail(error_text(error));
  return ok();
}

namespace {

constexpr const char* kFileManager = "org.freedesktop.FileManager1";
constexpr const char* kFileManagerPath = "/org/freedesktop/FileManager1";
// Long enough for a file manager that is started by the call to come up.
constexpr int kShowItemsTimeoutMs = 10000;

// Whether the failure says that nothing on the bus answers the file manager's interface.
bool nobody_answers(const GioLibrary& gio, const GError* error) {
  const GQuark dbus = gio.dbus_error_quark();
  return g_error_matches(error, dbus, G_DBUS_ERROR_SERVICE_UNKNOWN) ||
         g_error_matches(error, dbus, G_DBUS_ERROR_NAME_HAS_NO_OWNER) ||
         g_error_matches(error, dbus, G_DBUS_ERROR_UNKNOWN_METHOD) ||
         g_error_matches(error, dbus, G_DBUS_ERROR_UNKNOWN_OBJECT) ||
         g_error_matches(error, dbus, G_DBUS_ERROR_UNKNOWN_INTERFACE);
}

}  // namespace

Result<void> reveal_file(std::string_view path) {
  KELM_TRY(const GioLibrary* gio, gio_library());
  const std::string text(path);
  GError* error = nullptr;
  GText uri(g_filename_to_uri(text.c_str(), nullptr, &error));
  if (!uri) return fail("the desktop could not show " + text + ": " + error_text(error));
  GDBusConnection* bus = gio->bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
  if (bus == nullptr) {
    g_clear_error(&error);
  } else {
    const gchar* uris[] = {uri.get(), nullptr};
    GVariant* reply = gio->dbus_connection_call_sync(
        bus, kFileManager, kFileManagerPath, kFileManager, "ShowItems",
        g_variant_new("(^ass)", uris, ""), nullptr, G_DBUS_CALL_FLAGS_NONE, kShowItemsTimeoutMs,
        nullptr, &error);
    gio->object_unref(bus);
    if (reply != nullptr) {
      g_variant_unref(reply);
      return ok();
    }
    if (!nobody_answers(*gio, error)) {
      if (gio->dbus_error_is_remote_error(error)) gio->dbus_error_strip_remote_error(error);
      return fail("the file manager could not show " + text + ": " + error_text(error));
    }
    g_clear_error(&error);
  }
  // Its folder, which shows it among its neighbours, though not selected.
  const std::filesystem::path item{text};
  return open_file(item.parent_path().string());
}

Result<void> open_file(std::string_view path) {
  KELM_TRY(const GioLibrary* gio, gio_library());
  GError* error = nullptr;
  const std::string text(path);
  GText uri(g_filename_to_uri(text.c_str(), nullptr, &error));
  if (!uri) return fail("the desktop could not open " + text + ": " + error_text(error));
  if (!gio->app_info_launch_default_for_uri(uri.get(), nullptr, &error)) {
    return fail("the desktop could not open " + text + ": " + error_text(error));
  }
  return ok();
}

}  // namespace kelm::platform
