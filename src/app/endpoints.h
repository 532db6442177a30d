#pragma once
// The outside services' addresses as the application layer names them; the resolution lives in
// the network layer so that every subsystem below the application can reach it too.

#include "net/endpoints.h"

namespace kelm::app {

using net::default_endpoints;
using net::Endpoints;
using net::endpoints;
using net::endpoints_from_file;
using net::init_endpoints;

}  // namespace kelm::app
