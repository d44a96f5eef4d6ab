// The viewer's Range parser: any header value against any file size (the first eight bytes of the
// input). A range it answers must lie inside the file, since the file route cuts it out as is.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "viewer/routes.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::uint64_t total = 1000;
  if (size >= 8) {
    std::memcpy(&total, data, 8);
    data += 8;
    size -= 8;
    // Small sizes matter most; keep every one reachable.
    if (total & 1) total >>= 40;
  }
  const std::string_view value(reinterpret_cast<const char*>(data), size);
  auto range = brindlex::viewer::parse_range_header(value, total);
  if (!range) return 0;
  if (total == 0 || range->first > range->second || range->second >= total) std::abort();
  if (!value.starts_with("bytes=")) std::abort();
  return 0;
}
