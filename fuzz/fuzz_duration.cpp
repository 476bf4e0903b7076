// Durations: any text is refused or read; a read value is printed back and read again.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "cli/flags.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  base::Result<platform::Duration> d = cli::parseDuration(text);
  if (d) {
    std::string again = std::to_string(d->count()) + "ns";
    base::Result<platform::Duration> round = cli::parseDuration(again);
    if (d->count() != INT64_MIN && (!round || *round != *d)) __builtin_trap();
  }
  return 0;
}
