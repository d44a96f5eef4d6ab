// The settings reader: any text as config.json. What it accepts must write back and read again
// to the same settings.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "core/config.hpp"

using brindlex::AppConfig;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto config = AppConfig::from_json_text(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!config) return 0;
  auto text = config->to_json_text();
  if (!text) std::abort();
  auto again = AppConfig::from_json_text(*text);
  if (!again) std::abort();
  auto text_again = again->to_json_text();
  if (!text_again || *text_again != *text) std::abort();
  return 0;
}
