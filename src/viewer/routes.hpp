#pragma once
// The viewer's routes and their handlers. ensure_server wraps the table in the access check.
#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <expected>
#include <initializer_list>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "http/server.hpp"

namespace brindlex::viewer {

// Adds every viewer route to `router`.
void add_viewer_routes(http::Router& router);

// A plain-text answer ("text/plain; charset=utf-8").
http::Response text_response(boost::beast::http::status status, std::string body);
// A 200 answer with compact JSON ("application/json").
http::Response json_response(std::string body);

// The values of `keys` in the request's query string (percent-decoded form encoding, "+" as a
// blank); other keys are ignored. A key given twice, or a query that does not parse, gives the
// framework's 400 answer instead.
std::expected<std::map<std::string, std::string>, http::Response> read_query(
    const http::Request& request, std::initializer_list<std::string_view> keys);

// The one byte range a Range value asks for, clamped to `total`: "bytes=START-" or
// "bytes=START-END" only; none for any other form or a range that cannot be satisfied.
std::optional<std::pair<std::uint64_t, std::uint64_t>> parse_range_header(std::string_view value, std::uint64_t total);

// GET "/file/{*filename}": a file held in memory or read from the analysis machine, whole or
// one byte range.
boost::asio::awaitable<http::Response> file_handler(http::Request& request);

// GET "/data/{*filename}": table pages of a remote file (plugins/data_source.hpp).
boost::asio::awaitable<http::Response> data_handler(http::Request& request);

// GET "/api/browse" and "/api/browse-open".
boost::asio::awaitable<http::Response> browse_handler(http::Request& request);
boost::asio::awaitable<http::Response> browse_open_handler(http::Request& request);

}  // namespace brindlex::viewer
