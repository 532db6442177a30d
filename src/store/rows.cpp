#include "store/rows.h"

#include <algorithm>
#include <tuple>

namespace kelm::store {

bool rekey_order(const RekeyRow& a, const RekeyRow& b) {
  // std::string compares as unsigned bytes through char_traits<char>::compare (memcmp).
  if (a.last_seen_at != b.last_seen_at) return a.last_seen_at > b.last_seen_at;
  return std::tie(a.first_seen_at, a.id) < std::tie(b.first_seen_at, b.id);
}

}  // namespace kelm::store
