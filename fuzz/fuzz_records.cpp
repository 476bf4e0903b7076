// Service replies: any body decodes into the job and usage records or is refused; a decoded
// record encodes again.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "service/records.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view body(reinterpret_cast<const char*>(data), size);
  service::JobResponse job;
  if (!service::decodeRecord(body, job)) {
    if (!base::encodeJSON(service::toValue(job))) __builtin_trap();
  }
  service::UsageResponse usage;
  if (!service::decodeRecord(body, usage)) {
    if (!base::encodeJSON(service::toValue(usage))) __builtin_trap();
  }
  return 0;
}
