// The registry record reader: any response body as one pipeline and as a list of summaries. A
// list it accepts must write out and read back to the same records.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "core/models.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view body(reinterpret_cast<const char*>(data), size);
  (void)brindlex::read_pipeline(body);
  auto summaries = brindlex::read_pipeline_summaries(body);
  if (!summaries) return 0;
  auto again = brindlex::read_pipeline_summaries(brindlex::write_pipeline_summaries(*summaries));
  if (!again || *again != *summaries) std::abort();
  return 0;
}
