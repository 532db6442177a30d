/*
 * Keeps serve mode's state in the store's settings: the listening port as decimal text under one
 * key, and the page's storage as rows that share a key prefix. The two callbacks made by
 * page_storage look the index up on each call, so they may be built before there is one.
 */
#include "app/serve_state.h"

#include <charconv>
#include <string>

#include "store/settings.h"
#include "store/store.h"

namespace kelm::app {

Result<std::uint16_t> kept_serve_port(store::Store& store) {
  KELM_TRY(auto text, store::load_setting(store, store::kServePort));
  if (!text) return std::uint16_t{0};
  unsigned port = 0;
  const auto [end, error] = std::from_chars(text->data(), text->data() + text->size(), port);
  // The whole text must be one number from 1 to 65535. "8080x" stops short of the end and "70000"
  // is past the range, so both read as 0, while a failed read of the setting is passed on as an
  // error.
  if (error != std::errc() || end != text->data() + text->size() || port == 0 || port > 65535) return std::uint16_t{0};
  return static_cast<std::uint16_t>(port);
}

Result<void> keep_serve_port(store::Store& store, std::uint16_t port) {
  return store::save_setting(store, store::kServePort, std::to_string(port));
}

namespace {

Result<store::Store*> store_of(const StoreGetter& get_index) {
  const auto index = get_index();
  if (!index) return fail("the local index was never opened");
  KELM_TRY(store::Store & store, index->get());
  return &store;
}

}  // namespace

shell::PageStorage page_storage(StoreGetter get_index) {
  shell::PageStorage storage;
  storage.read = [get_index]() -> Result<std::optional<std::vector<shell::PageStorageItem>>> {
    KELM_TRY(store::Store * store, store_of(get_index));
    KELM_TRY(auto rows, store::load_settings_with_prefix(*store, store::kPageStoragePrefix));
    // No rows answers an empty optional, which the caller can tell apart from a list of items.
    if (rows.empty()) return std::optional<std::vector<shell::PageStorageItem>>{};
    std::vector<shell::PageStorageItem> items;
    items.reserve(rows.size());
    for (auto& [key, value] : rows) items.push_back({std::move(key), std::move(value)});
    return std::optional{std::move(items)};
  };
  storage.write = [get_index](const std::vector<shell::PageStorageItem>& changes) -> Result<void> {
    KELM_TRY(store::Store * store, store_of(get_index));
    store::SettingChanges rows;
    rows.reserve(changes.size());
    for (const auto& item : changes) rows.emplace_back(item.key, item.value);
    return store::save_settings_with_prefix(*store, store::kPageStoragePrefix, rows);
  };
  return storage;
}

}  // namespace kelm::app
