#include "tools/fetch_seam.h"

namespace kelm::tools {

FetchRouteScope::FetchRouteScope(FetchRoute route)
    : route_(std::move(route)), previous_(detail::fetch_route_override) {
  detail::fetch_route_override = &route_;
}

FetchRouteScope::~FetchRouteScope() { detail::fetch_route_override = previous_; }

}  // namespace kelm::tools
