#pragma once
// The script module the viewer page and the input editor's page import ("/dom.js"): the same
// element helper as the window's setup page, built into the program from its one source file.
#include "http/server.hpp"

namespace brindlex::viewer {

void add_page_module_routes(http::Router& router);

}  // namespace brindlex::viewer
