#include "viewer/input_routes.hpp"

namespace brindlex::viewer {

// The input editor is not built yet: its paths answer 404 like any unknown path.
void add_input_routes(http::Router&) {}

}  // namespace brindlex::viewer
