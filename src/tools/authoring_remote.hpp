#pragma once
// Remote reads for the tools that look at a file's exact bytes (validation, review, upload):
// the file crosses the channel as Base64, so nothing is trimmed or dropped on the way.
#include <boost/asio/awaitable.hpp>
#include <string>
#include <string_view>

#include "base/result.hpp"
#include "core/config.hpp"
#include "base/utf8.hpp"
#include "tools/remote_ops.hpp"

namespace brindlex {

// The bytes of the remote file at `path`. Errors: the face's failure, "Failed to read: {}" with
// the remote message when the file cannot be read, or the Base64 decoding error.
boost::asio::awaitable<Remote<std::string>> read_remote_bytes(const AppConfig& config, std::string path);

}  // namespace brindlex
