#pragma once
#include <filesystem>
#include <string>
#include <string_view>
#include <sys/types.h>

#include "base/result.hpp"

namespace brindlex {

// Writes a file whole or not at all: a temporary file in the same directory, created with
// `mode` from the start (never widened afterwards), written, flushed, renamed over the target.
// The error text is the system's message.
Result<void> write_file_atomic(const std::filesystem::path& target, std::string_view content, mode_t mode);

// Reads a file whole; the error text is the system's message.
Result<std::string> read_whole_file(const std::filesystem::path& path);

}  // namespace brindlex
