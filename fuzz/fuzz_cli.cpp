// The command line: NUL-separated arguments run through the whole front end with the service
// unreachable; every run ends in a result or one failure, and the key never shows.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "base/strings.h"
#include "cli/run_cli.h"
#include "fuzz_platform.h"
#include "platform/streams.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::vector<std::string> args(1);
  for (std::size_t i = 0; i < size; ++i) {
    if (data[i] == 0) {
      args.emplace_back();
    } else {
      args.back() += static_cast<char>(data[i]);
    }
  }
  if (args.size() == 1 && args[0].empty()) args.clear();
  args.insert(args.begin(), {"--key", "fuzz-secret-key", "--api-url", "http://127.0.0.1:9/api"});
  fuzzing::OfflinePlatform p;
  platform::StringReader in("");
  platform::StringWriter out, err;
  base::Error e = cli::runCLI(p.os, args, in, out, err);
  bool keyTyped = false;
  // An argument typed with the key's text, also as a message quotes it: "f\xff" followed
  // by "uzz-secret-key" reads "\xffuzz-secret-key" there.
  for (std::size_t i = 4; i < args.size(); ++i) {
    keyTyped = keyTyped || args[i].find("fuzz-secret-key") != std::string::npos ||
               base::quoted(args[i]).find("fuzz-secret-key") != std::string::npos;
  }
  if (!keyTyped && (e.message().find("fuzz-secret-key") != std::string::npos ||
                    out.text().find("fuzz-secret-key") != std::string::npos)) {
    __builtin_trap();
  }
  return 0;
}
