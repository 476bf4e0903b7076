// A stand-in for a DLL that someone who can write to the program's folder plants there under
// the name of a system DLL (winhttp.dll). Whichever process loads it leaves the file
// planted-dll-ran.txt beside it, naming that process's program; it exports nothing.
#include <windows.h>

#include <string>

BOOL WINAPI DllMain(HINSTANCE self, DWORD reason, LPVOID) {
  if (reason != DLL_PROCESS_ATTACH) return TRUE;
  wchar_t path[MAX_PATH], program[MAX_PATH];
  DWORD length = GetModuleFileNameW(self, path, MAX_PATH);
  if (length == 0 || length >= MAX_PATH) return TRUE;
  std::wstring marker(path, length);
  marker = marker.substr(0, marker.find_last_of(L"\\/") + 1) + L"planted-dll-ran.txt";
  DWORD programLength = GetModuleFileNameW(nullptr, program, MAX_PATH);
  HANDLE file = CreateFileW(marker.c_str(), FILE_APPEND_DATA, FILE_SHARE_READ, nullptr, OPEN_ALWAYS,
                            FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) return TRUE;
  DWORD written = 0;
  WriteFile(file, program, programLength * sizeof(wchar_t), &written, nullptr);
  CloseHandle(file);
  return TRUE;
}
