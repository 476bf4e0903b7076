#include <fcntl.h>
#include <io.h>
#include <windows.h>
// shellapi.h needs the definitions of windows.h first.
#include <shellapi.h>

#include <cstdio>

#include "platform/process.h"
#include "platform/win_text.h"

// From kernel32.dll, as werapi.h declares it (MinGW's werapi.h does not compile on its own).
extern "C" HRESULT WINAPI WerSetFlags(DWORD flags);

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

void keepMemoryOutOfDumps() {
  // A crash that no handler catches ends the process without Windows Error Reporting, whose
  // dumps would hold the process's memory.
  SetErrorMode(GetErrorMode() | SEM_NOGPFAULTERRORBOX);
  // A fail-fast exit reaches it whatever the error mode: its report leaves out the heap.
  constexpr DWORD kNoHeap = 1;  // WER_FAULT_REPORTING_FLAG_NOHEAP
  (void)WerSetFlags(kNoHeap);
}

void prepareStandardStreams() {
  // Lines end in a bare line feed, and bytes pass through unchanged.
  _setmode(_fileno(stdin), _O_BINARY);
  _setmode(_fileno(stdout), _O_BINARY);
  _setmode(_fileno(stderr), _O_BINARY);
}

void waitForKeyInOwnConsole() {
  // A terminal, and the program that started this one from it, share the console.
  DWORD processes[2];
  if (GetConsoleProcessList(processes, 2) != 1) return;
  // A console without a window on the screen (a service, a hidden task, a program started
  // with CREATE_NO_WINDOW) has nobody to press a key.
  HWND window = GetConsoleWindow();
  if (window == nullptr || !IsWindowVisible(window)) return;
  HANDLE in = GetStdHandle(STD_INPUT_HANDLE);
  DWORD mode = 0;
  if (in == nullptr || in == INVALID_HANDLE_VALUE || GetFileType(in) != FILE_TYPE_CHAR ||
      !GetConsoleMode(in, &mode)) {
    return;
  }
  static const char kLine[] = "Press any key to close this window.\n";
  DWORD written = 0;
  WriteFile(GetStdHandle(STD_ERROR_HANDLE), kLine, sizeof kLine - 1, &written, nullptr);
  // Keys pressed while the program ran do not count.
  FlushConsoleInputBuffer(in);
  INPUT_RECORD record;
  DWORD read = 0;
  while (ReadConsoleInputW(in, &record, 1, &read) && read == 1) {
    if (record.EventType == KEY_EVENT && record.Event.KeyEvent.bKeyDown) return;
  }
}

}  // namespace platform
