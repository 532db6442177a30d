#pragma once
// For test programs only (this file's .cpp is compiled into the tests, never into the program):
// routes fetch_url's name lookup and connection through a FetchRoute of the test's own for the
// length of a scope, so that a public-looking address can lead to a loopback stand-in.

#include "tools/web_tools.h"

namespace kelm::tools {

class FetchRouteScope {
 public:
  explicit FetchRouteScope(FetchRoute route);
  ~FetchRouteScope();
  FetchRouteScope(const FetchRouteScope&) = delete;
  FetchRouteScope& operator=(const FetchRouteScope&) = delete;

 private:
  FetchRoute route_;
  const FetchRoute* previous_;
};

}  // namespace kelm::tools
