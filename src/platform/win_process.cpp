#include <fcntl.h>
#include <io.h>
#include <windows.h>
// shellapi.h needs the definitions of windows.h first.
#include <shellapi.h>
#include <tlhelp32.h>
// The delay-load helper's notification hook, which needs windows.h first.
#include <delayimp.h>

#include <cstdio>

#include "base/paths.h"
#include "platform/process.h"
#include "platform/win_text.h"

// From kernel32.dll, as werapi.h declares it (MinGW's werapi.h does not compile on its own).
extern "C" HRESULT WINAPI WerSetFlags(DWORD flags);

namespace platform {
namespace {

// Loads a delay-loaded DLL from System32 alone, whatever the default search.
FARPROC WINAPI loadFromSystem32(unsigned notification, PDelayLoadInfo info) {
  if (notification != dliNotePreLoadLibrary || info == nullptr) return nullptr;
  return reinterpret_cast<FARPROC>(
      LoadLibraryExA(info->szDll, nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32));
}

}  // namespace

void restrictLibrarySearch() {
  SetDefaultDllDirectories(LOAD_LIBRARY_SEARCH_SYSTEM32);
  __pfnDliNotifyHook2 = &loadFromSystem32;
}

std::vector<std::string> programArguments(int, char**) {
  std::vector<std::string> args;
  int count = 0;
  wchar_t** wide = CommandLineToArgvW(GetCommandLineW(), &count);
  if (wide == nullptr) return args;
  for (int i = 1; i < count; ++i) args.push_back(narrow(wide[i]));
  LocalFree(wide);
  return args;
}

std::vector<std::string> directoryOperandWords(const std::string& word) {
  return base::directoryWordsWindows(word);
}

bool holdsWildcard(const std::string& word) { return base::holdsWildcardWindows(word); }

bool isSystemHelpWord(const std::string& word) { return word == "/?"; }

void keepMemoryOutOfDumps() {
  // A crash that no handler catches ends the process without Windows Error Reporting, whose
  // dumps would hold the process's memory.
  SetErrorMode(GetErrorMode() | SEM_NOGPFAULTERRORBOX);
  // A fail-fast exit reaches it whatever the error mode: its report leaves out the heap.
  constexpr DWORD kNoHeap = 1;  // WER_FAULT_REPORTING_FLAG_NOHEAP
  (void)WerSetFlags(kNoHeap);
}

void prepareMemory() {}

void prepareStandardStreams() {
  // Lines end in a bare line feed, and bytes pass through unchanged.
  _setmode(_fileno(stdin), _O_BINARY);
  _setmode(_fileno(stdout), _O_BINARY);
  _setmode(_fileno(stderr), _O_BINARY);
}

namespace {

// The program file of the process that started this one ("explorer.exe"), or "" when it is
// unknown or gone: a process started after this one has only reused its ID.
std::string parentImage() {
  HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
  if (snapshot == INVALID_HANDLE_VALUE) return {};
  auto entryOf = [&](DWORD id, PROCESSENTRY32W* entry) {
    entry->dwSize = sizeof *entry;
    for (BOOL more = Process32FirstW(snapshot, entry); more;
         more = Process32NextW(snapshot, entry)) {
      if (entry->th32ProcessID == id) return true;
    }
    return false;
  };
  PROCESSENTRY32W self, parent;
  bool found = entryOf(GetCurrentProcessId(), &self) && entryOf(self.th32ParentProcessID, &parent);
  CloseHandle(snapshot);
  if (!found) return {};
  HANDLE process = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, parent.th32ProcessID);
  if (process == nullptr) return {};
  FILETIME parentStart, start, unused[3];
  bool older = GetProcessTimes(process, &parentStart, &unused[0], &unused[1], &unused[2]) &&
               GetProcessTimes(GetCurrentProcess(), &start, &unused[0], &unused[1], &unused[2]) &&
               CompareFileTime(&parentStart, &start) <= 0;
  CloseHandle(process);
  return older ? narrow(parent.szExeFile) : std::string();
}

}  // namespace

void waitForKeyInOwnConsole() {
  RunStart start;
  // A terminal, and the program that started this one from it, share the console.
  DWORD processes[2];
  start.ownConsole = GetConsoleProcessList(processes, 2) == 1;
  HWND window = GetConsoleWindow();
  start.consoleWindow = window != nullptr && IsWindowVisible(window);
  HANDLE in = GetStdHandle(STD_INPUT_HANDLE);
  DWORD mode = 0;
  start.consoleInput = in != nullptr && in != INVALID_HANDLE_VALUE &&
                       GetFileType(in) == FILE_TYPE_CHAR && GetConsoleMode(in, &mode);
  // The process list is read only for a console that could have someone at it.
  if (start.ownConsole && start.consoleWindow && start.consoleInput) {
    start.parentImage = parentImage();
  }
  if (!pausesAtEnd(start)) return;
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
