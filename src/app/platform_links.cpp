/*
 * Points the application handle's keychain_delete at the platform layer's function.
 */
#include "app/platform_links.h"

#include "app/app.h"
#include "platform/keychain.h"

namespace kelm::app {

void link_platform(App& app) { app.keychain_delete = &platform::keychain_delete; }

}  // namespace kelm::app
