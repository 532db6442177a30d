#pragma once
// What serve mode keeps in the store from one start to the next: the port it listened on, so that
// the page's address (and what the browser keeps for it) stays the same whenever that port is
// free, and a copy of the page's local storage, which the page takes up again at a new address.

#include <cstdint>
#include <functional>
#include <memory>

#include "core/result.h"
#include "shell/page.h"

namespace kelm::store {
class Index;
class Store;
}  // namespace kelm::store

namespace kelm::app {

// The port a start without --port asks for: the one the last start listened on, else 0 (any
// free one). A value that is not a port reads as none.
Result<std::uint16_t> kept_serve_port(store::Store& store);
Result<void> keep_serve_port(store::Store& store, std::uint16_t port);

// The page's storage kept in the settings, through the index asked anew on every request; a
// request while there is no index fails with a sentence.
using StoreGetter = std::function<std::shared_ptr<store::Index>()>;
shell::PageStorage page_storage(StoreGetter index);

}  // namespace kelm::app
