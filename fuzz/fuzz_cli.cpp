// The command line: NUL-separated arguments run through the whole front end with the service
// unreachable; every run ends in a result or one failure line without any control byte, and
// the key never shows.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "cli/output.h"
#include "cli/run_cli.h"
#include "fuzz_platform.h"
#include "platform/streams.h"
#include "support/streams.h"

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
  // The key starts with a letter that no escape of the output writes, so it can show only
  // where it was typed.
  constexpr const char* kKey = "Zfuzz-secret-key";
  args.insert(args.begin(), {"--key", kKey, "--api-url", "http://127.0.0.1:9/api"});
  fuzzing::OfflinePlatform p;
  testsupport::StringReader in("");
  testsupport::StringWriter out, err;
  base::Error e = cli::runCLI(p.os, args, in, out, err);
  bool keyTyped = false;
  // An argument typed with the key's text, also as a message quotes it: "f\xff" followed
  // by "uzz-secret-key" reads "\xffuzz-secret-key" there.
  for (std::size_t i = 4; i < args.size(); ++i) {
    keyTyped = keyTyped || args[i].find(kKey) != std::string::npos;
  }
  if (!keyTyped &&
      (e.message().find(kKey) != std::string::npos || out.text().find(kKey) != std::string::npos)) {
    __builtin_trap();
  }
  if (e) {
    // The failure line is one line: no control byte before its final line feed.
    std::string line = cli::failureLine(e);
    for (std::size_t i = 0; i + 1 < line.size(); ++i) {
      auto c = static_cast<unsigned char>(line[i]);
      if (c < 0x20 || c == 0x7F) __builtin_trap();
    }
    if (line.back() != '\n') __builtin_trap();
  }
  return 0;
}
