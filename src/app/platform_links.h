#pragma once
// Connects the application handle to the Linux platform layers (the system keyring) that the
// commands reach through it.

namespace kelm::app {

class App;

void link_platform(App& app);

}  // namespace kelm::app
