/*
 * Finds a pass by its key and reads when its current run began, joining the stored mark with the
 * pass's fixed texts.
 */
#include "store/passes.h"

#include "store/settings.h"
#include "store/store.h"

namespace kelm::store {

std::optional<Pass> pass_from_key(std::string_view key) {
  for (Pass pass : kWalkingOrder) {
    if (pass_row(pass).key == key) return pass;
  }
  return std::nullopt;
}

std::optional<PassBegan> pass_began_at(Store& store, Pass pass) {
  const PassRow& row = pass_row(pass);
  auto lock = read_store(store);
  if (!lock) return std::nullopt;
  auto began = query_setting(*lock, pass_began_key(row.key));
  // A failed read and an absent mark both answer none.
  if (!began || !*began) return std::nullopt;
  return PassBegan{std::string(row.key), std::string(row.says), std::move(**began)};
}

}  // namespace kelm::store
