// The configuration file: arbitrary bytes decode onto the record or change nothing.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "cli/config.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  base::Config config;
  cli::applyConfigFile(std::string_view(reinterpret_cast<const char*>(data), size), config);
  (void)base::validateConfig(config);
  return 0;
}
