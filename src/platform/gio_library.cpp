/*
 * Loads GObject and GIO at run time and gathers the functions needed from them into one GioLibrary
 * table. open_gio opens both libraries and looks up each name, and gio_library hands out the
 * result through functions_once.
 */
#include "platform/gio_library.h"

#include "core/shared_library.h"

namespace kelm::platform {
namespace {

constexpr std::string_view kWhat = "the desktop integration library";
constexpr std::string_view kPackage = "libglib2.0-0";

Result<GioLibrary> open_gio() {
  KELM_TRY(const SharedLibrary gobject,
           SharedLibrary::open("libgobject-2.0.so.0", kWhat, kPackage));
  KELM_TRY(const SharedLibrary gio, SharedLibrary::open("libgio-2.0.so.0", kWhat, kPackage));
  GioLibrary library;
  // These two belong to GObject, so they are looked up there and a miss is reported against that
  // library rather than GIO.
  const bool object_found = gobject.find("g_object_unref", library.object_unref) &&
                            gobject.find("g_signal_connect_data", library.signal_connect_data);
  if (!object_found) return fail(gobject.too_old());
  // The chain stops at the first missing name, and the half-filled table is then dropped, so
  // callers never see one with gaps.
  const bool found =
      gio.find("g_app_info_get_default_for_uri_scheme",
               library.app_info_get_default_for_uri_scheme) &&
      gio.find("g_app_info_launch_default_for_uri", library.app_info_launch_default_for_uri) &&
      gio.find("g_dbus_error_is_remote_error", library.dbus_error_is_remote_error) &&
      gio.find("g_dbus_error_strip_remote_error", library.dbus_error_strip_remote_error) &&
      gio.find("g_dbus_error_quark", library.dbus_error_quark) &&
      gio.find("g_bus_get_sync", library.bus_get_sync) &&
      gio.find("g_dbus_connection_call_sync", library.dbus_connection_call_sync);
  if (!found) return fail(gio.too_old());
  return library;
}

}  // namespace

Result<const GioLibrary*> gio_library() { return functions_once<GioLibrary, open_gio>(); }

}  // namespace kelm::platform
