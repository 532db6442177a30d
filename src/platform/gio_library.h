#pragma once
// GIO and GObject for the desktop layers (opener, keyring, toasts). Included only by
// implementation files.
//
// The libraries are opened on first use rather than by the dynamic loader at start: with the
// mount, SELinux and other libraries GIO brings they cost every start of the program several
// milliseconds, and most command-line calls never reach the desktop.

#include <gio/gio.h>

#include "core/result.h"

namespace kelm::platform {

// Every member is set.
struct GioLibrary {
  decltype(&::g_object_unref) object_unref;
  decltype(&::g_signal_connect_data) signal_connect_data;
  decltype(&::g_app_info_get_default_for_uri_scheme) app_info_get_default_for_uri_scheme;
  decltype(&::g_app_info_launch_default_for_uri) app_info_launch_default_for_uri;
  decltype(&::g_dbus_error_is_remote_error) dbus_error_is_remote_error;
  decltype(&::g_dbus_error_strip_remote_error) dbus_error_strip_remote_error;
  decltype(&::g_dbus_error_quark) dbus_error_quark;
  decltype(&::g_bus_get_sync) bus_get_sync;
  decltype(&::g_dbus_connection_call_sync) dbus_connection_call_sync;
};

// The libraries, opened the first time any thread asks; the same answer every time after: the
// functions, or the sentence saying which library could not be loaded and which Debian package
// brings it.
Result<const GioLibrary*> gio_library();

}  // namespace kelm::platform
