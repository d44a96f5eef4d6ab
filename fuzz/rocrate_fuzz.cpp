// The RO-Crate metadata reader: any text as ro-crate-metadata.json.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "core/rocrate.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  (void)brindlex::parse_ro_crate_metadata(std::string_view(reinterpret_cast<const char*>(data), size));
  return 0;
}
