#include <fcntl.h>
#include <io.h>
#include <windows.h>
// shellapi.h needs the definitions of windows.h first.
#include <shellapi.h>

#include <cstdio>

#include "platform/process.h"
#include "platform/win_text.h"

namespace platform {

std::vector<std::string> programArguments(int, char**) {
  std::vector<std::string> args;
  int count = 0;
  wchar_t** wide = CommandLineToArgvW(GetCommandLineW(), &count);
  if (wide == nullptr) return args;
  for (int i = 1; i < count; ++i) args.push_back(narrow(wide[i]));
  LocalFree(wide);
  return args;
}

void prepareStandardStreams() {
  // Lines end in a bare line feed, and bytes pass through unchanged.
  _setmode(_fileno(stdin), _O_BINARY);
  _setmode(_fileno(stdout), _O_BINARY);
  _setmode(_fileno(stderr), _O_BINARY);
}

}  // namespace platform
