#pragma once
// The input editor's routes ("/input", "/api/input/config", "/api/input/browse",
// "/api/input/save"), a route set of the viewer's server (add_route_set), behind its access check.
#include "http/server.hpp"

namespace brindlex::viewer {

void add_input_routes(http::Router& router);

}  // namespace brindlex::viewer
