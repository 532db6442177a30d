#pragma once
// Opens links and files with the desktop's default handler (GIO's, never a shell). Where there is
// no desktop to hand a link to, the caller may ask for the address to be printed on standard
// error instead, so that a founder at a terminal can still follow it. Callable from any thread.

#include <cstdint>
#include <string_view>

#include "core/result.h"

namespace kelm::platform {

// True for the links the desktop is asked to open: "http:", "https:", "mailto:" and "tel:", in any
// case. Everything else (file:, javascript:, the program's own scheme) stays inside the program.
bool is_openable_link(std::string_view url);

enum class WithoutHandler : std::uint8_t {
  kFail,         // no handler is a failure carrying the system's text
  kPrintAddress  // no handler: one line on standard error with the address, and success
};

// Starts the default handler for the link's scheme with the link as its one argument and does not
// wait for it. Refuses links that `is_openable_link` refuses. The failure is the system's text and
// never repeats the link, which may carry a sign-in's state.
Result<void> open_link(std::string_view url, WithoutHandler without);

// Opens a local file or folder with its default handler; a folder opens in the file manager.
Result<void> open_file(std::string_view path);

// Shows a local file or folder selected in its own folder, through the file manager's D-Bus
// interface (org.freedesktop.FileManager1, which the common desktops' file managers answer); where
// no file manager answers it, the item's folder opens with its default handler instead.
Result<void> reveal_file(std::string_view path);

}  // namespace kelm::platform
